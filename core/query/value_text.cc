/*
 * Builds the explain texts of scalar values, field paths and predicate trees by appending to a
 * caller's string. A scalar is its kind name followed by a payload in parentheses. A path is a
 * list of quoted names. A predicate is either a comparison with its path and value or an And/Or
 * over its children, and it is rendered recursively.
 */
#include "core/query/value_text.h"

#include "core/error.h"
#include "core/util/float_format.h"

namespace quill {

namespace {

// Indexed by the tag's number, so entry i names tag i; only the eight scalar tags have names here.
constexpr const char* kValueNames[] = {"Bool",  "Int64", "Uint64", "Float64",
                                       "String", "Bytes", "Uuid",   "Timestamp"};

// Indexed by the predicate kind of a comparison, so the comparison kinds are numbered 0 to 4 in
// this order.
constexpr const char* kComparisonNames[] = {"Eq", "Lt", "Lte", "Gt", "Gte"};

// Decimal byte values separated by ", ": for example, the bytes 1, 2, 255 become "[1, 2, 255]",
// and no bytes give "[]".
void append_byte_list(std::string& out, const unsigned char* bytes, size_t n) {
  out.push_back('[');
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += ", ";
    // The cast makes each byte print as a number, not a character, and makes bytes above 127 print
    // as 128..255 rather than negative.
    out += std::to_string(static_cast<unsigned>(bytes[i]));
  }
  out.push_back(']');
}

}  // namespace

void append_value_text(std::string& out, const ScalarValue& value) {
  out += kValueNames[static_cast<size_t>(value.tag())];
  out.push_back('(');
  const ScalarVariant& v = value.variant();
  switch (value.tag()) {
    case TypeTag::Bool:
      out += std::get<bool>(v) ? "true" : "false";
      break;
    case TypeTag::Int64:
      out += std::to_string(std::get<int64_t>(v));
      break;
    case TypeTag::Uint64:
      out += std::to_string(std::get<uint64_t>(v));
      break;
    case TypeTag::Float64:
      // The shared float formatter always shows a point or an exponent, for example "1.0" or
      // "1e-5".
      append_float_literal(out, std::get<double>(v));
      break;
    case TypeTag::String:
      out += render_quoted(std::get<std::string>(v));
      break;
    case TypeTag::Bytes: {
      const std::string& data = std::get<Bytes>(v).data;
      append_byte_list(out, reinterpret_cast<const unsigned char*>(data.data()), data.size());
      break;
    }
    case TypeTag::Uuid:
      // A Uuid is always 16 bytes and is printed in full as a byte list.
      append_byte_list(out, std::get<Uuid>(v).bytes.data(), 16);
      break;
    case TypeTag::Timestamp:
      // Only the raw microsecond count is printed, with no date formatting.
      out += std::to_string(std::get<Timestamp>(v).micros);
      break;
    default:
      break;
  }
  out.push_back(')');
}

void append_path_text(std::string& out, const FieldPath& path) {
  out += "FieldPath([";
  for (size_t i = 0; i < path.size(); ++i) {
    if (i > 0) out += ", ";
    out += render_quoted(path[i]);
  }
  out += "])";
}

void append_predicate_text(std::string& out, const Predicate& predicate) {
  if (predicate.is_comparison()) {
    out += kComparisonNames[static_cast<size_t>(predicate.kind)];
    out += " { path: ";
    append_path_text(out, predicate.path);
    out += ", value: ";
    append_value_text(out, predicate.value);
    out += " }";
    return;
  }
  // Any non-comparison predicate that is not And is printed as Or; an empty child list gives
  // "Or([])".
  out += predicate.kind == PredicateKind::And ? "And([" : "Or([";
  for (size_t i = 0; i < predicate.children.size(); ++i) {
    if (i > 0) out += ", ";
    append_predicate_text(out, predicate.children[i]);
  }
  out += "])";
}

}  // namespace quill
