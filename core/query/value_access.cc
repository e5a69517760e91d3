#include "core/query/value_access.h"

#include <cmath>
#include <cstring>
#include <optional>
#include <string_view>

namespace quill {

namespace {

template <class T>
Ordering order_of(const T& a, const T& b) {
  if (a < b) return Ordering::Less;
  if (b < a) return Ordering::Greater;
  return Ordering::Equal;
}

Ordering order_bytes(std::string_view a, std::string_view b) {
  const int c = a.compare(b);
  return c < 0 ? Ordering::Less : (c > 0 ? Ordering::Greater : Ordering::Equal);
}

}  // namespace

Ordering compare_stored(const RowValue& value, const ScalarValue& other) {
  // The first eight alternatives of both variants are the same types in the
  // same order, so equal indexes mean equal kinds.
  const RowVariant& x = value.variant();
  const ScalarVariant& y = other.variant();
  if (x.index() != y.index()) return Ordering::Incomparable;
  switch (other.tag()) {
    case TypeTag::Bool:
      return order_of(std::get<bool>(x), std::get<bool>(y));
    case TypeTag::Int64:
      return order_of(std::get<int64_t>(x), std::get<int64_t>(y));
    case TypeTag::Uint64:
      return order_of(std::get<uint64_t>(x), std::get<uint64_t>(y));
    case TypeTag::Float64: {
      const double p = std::get<double>(x);
      const double q = std::get<double>(y);
      if (std::isnan(p) || std::isnan(q)) return Ordering::Incomparable;
      return order_of(p, q);
    }
    case TypeTag::String:
      return order_bytes(std::get<std::string>(x), std::get<std::string>(y));
    case TypeTag::Bytes:
      return order_bytes(std::get<Bytes>(x).data, std::get<Bytes>(y).data);
    case TypeTag::Uuid: {
      const int c = std::memcmp(std::get<Uuid>(x).bytes.data(), std::get<Uuid>(y).bytes.data(), 16);
      return c < 0 ? Ordering::Less : (c > 0 ? Ordering::Greater : Ordering::Equal);
    }
    case TypeTag::Timestamp:
      return order_of(std::get<Timestamp>(x).micros, std::get<Timestamp>(y).micros);
    default:
      return Ordering::Incomparable;
  }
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

}  // namespace quill
