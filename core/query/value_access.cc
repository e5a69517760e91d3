#include "core/query/value_access.h"

#include <optional>
#include <string_view>

namespace quill {

Ordering compare_stored(const RowValue& value, const ScalarValue& other) {
  // The first eight alternatives of both variants are the same types in the
  // same order.
  return compare_scalar_variants(value.variant(), other.variant());
}

bool append_stored_sort_key(const RowValue* value, std::string& out) {
  if (!value || !value->is_scalar()) return false;
  // Texts and byte strings are the tag followed by their bytes; they are
  // written straight from the row. Every other scalar is small and goes
  // through the one encoder.
  switch (value->tag()) {
    case static_cast<uint8_t>(TypeTag::String):
      out.push_back(static_cast<char>(TypeTag::String));
      out += std::get<std::string>(value->variant());
      return true;
    case static_cast<uint8_t>(TypeTag::Bytes):
      out.push_back(static_cast<char>(TypeTag::Bytes));
      out += std::get<Bytes>(value->variant()).data;
      return true;
    default: {
      const std::optional<ScalarValue> scalar = as_scalar(*value);
      append_sort_key(*scalar, out);
      return true;
    }
  }
}

Ordering compare_stored(const PackedValue& value, const ScalarValue& other) {
  if (!value || !value.is_scalar()) return Ordering::Incomparable;
  return compare_scalar_variants(value.scalar(), other.variant());
}

bool append_stored_sort_key(const PackedValue& value, std::string& out) {
  if (!value || !value.is_scalar()) return false;
  const ScalarRef scalar = value.scalar();
  switch (scalar.index()) {
    case static_cast<uint8_t>(TypeTag::String):
      out.push_back(static_cast<char>(TypeTag::String));
      out += std::get<std::string_view>(scalar);
      return true;
    case static_cast<uint8_t>(TypeTag::Bytes):
      out.push_back(static_cast<char>(TypeTag::Bytes));
      out += std::get<BytesRef>(scalar).data;
      return true;
    default:
      append_sort_key(to_scalar(scalar), out);
      return true;
  }
}

}  // namespace quill
