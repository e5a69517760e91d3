#include "core/query/value_text.h"

#include <charconv>
#include <cmath>

#include "core/error.h"
#include "core/util/float_format.h"

namespace quill {

namespace {

constexpr const char* kValueNames[] = {"Bool",  "Int64", "Uint64", "Float64",
                                       "String", "Bytes", "Uuid",   "Timestamp"};

constexpr const char* kComparisonNames[] = {"Eq", "Lt", "Lte", "Gt", "Gte"};

void append_byte_list(std::string& out, const unsigned char* bytes, size_t n) {
  out.push_back('[');
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(static_cast<unsigned>(bytes[i]));
  }
  out.push_back(']');
}

// "d[.ddd]e<exponent>" from the shortest round-trip digits.
void append_exponent_form(std::string& out, double value) {
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const char* p = buf;
  const char* const end = res.ptr;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  // Mantissa as written ("1.5" or "1"), then the exponent without a plus sign
  // or leading zeros.
  while (p != end && *p != 'e') out.push_back(*p++);
  out.push_back('e');
  ++p;  // past 'e'
  if (p != end && *p == '-') out.push_back('-');
  if (p != end && (*p == '-' || *p == '+')) ++p;
  while (p + 1 < end && *p == '0') ++p;
  out.append(p, end);
}

}  // namespace

void append_float64_text(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return;
  }
  if (value == 0.0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  const double magnitude = std::fabs(value);
  if (magnitude < 1e-4 || magnitude >= 1e16) {
    append_exponent_form(out, value);
    return;
  }
  const size_t start = out.size();
  append_float(out, value);  // positional, no fraction when integral
  if (out.find('.', start) == std::string::npos) out += ".0";
}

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
      append_float64_text(out, std::get<double>(v));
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
      append_byte_list(out, std::get<Uuid>(v).bytes.data(), 16);
      break;
    case TypeTag::Timestamp:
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
  out += predicate.kind == PredicateKind::And ? "And([" : "Or([";
  for (size_t i = 0; i < predicate.children.size(); ++i) {
    if (i > 0) out += ", ";
    append_predicate_text(out, predicate.children[i]);
  }
  out += "])";
}

}  // namespace quill
