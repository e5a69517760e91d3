/*
 * Implements equality, the predicate comparison and the byte-wise sort key for ScalarValue.
 * Equality checks the variant index and, for doubles, the raw bits; compare defers to
 * compare_scalar_variants. The sort key writes the tag byte and then a body whose unsigned byte
 * order follows the value order, so keys group by kind first.
 */
#include "core/record/scalar.h"

#include <cmath>
#include <cstring>

namespace quill {

namespace {

uint64_t f64_bits(double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return bits;
}

void append_be64(std::string& out, uint64_t v) {
  char b[8];
  // Writes the most significant byte first, so comparing keys byte by byte compares the numbers:
  // 0x0102 becomes 00 00 00 00 00 00 01 02.
  for (int i = 0; i < 8; ++i) b[i] = static_cast<char>(v >> (56 - 8 * i));
  out.append(b, 8);
}

}  // namespace

bool operator==(const ScalarValue& a, const ScalarValue& b) {
  if (a.v_.index() != b.v_.index()) return false;
  if (a.tag() == TypeTag::Float64)
    return f64_bits(std::get<double>(a.v_)) == f64_bits(std::get<double>(b.v_));
  return a.v_ == b.v_;
}

Ordering compare(const ScalarValue& a, const ScalarValue& b) {
  return compare_scalar_variants(a.variant(), b.variant());
}

void append_sort_key(const ScalarValue& v, std::string& out) {
  out.push_back(static_cast<char>(v.tag()));
  const ScalarVariant& x = v.variant();
  switch (v.tag()) {
    case TypeTag::Bool:
      out.push_back(std::get<bool>(x) ? 1 : 0);
      break;
    case TypeTag::Int64:
      append_be64(out, static_cast<uint64_t>(std::get<int64_t>(x)) ^ (1ULL << 63));
      break;
    case TypeTag::Uint64:
      append_be64(out, std::get<uint64_t>(x));
      break;
    case TypeTag::Float64: {
      double d = std::get<double>(x);
      if (d == 0.0) d = 0.0;  // -0.0 sorts as +0.0
      uint64_t bits = f64_bits(d);
      // Negative doubles have every bit inverted and the rest only the sign bit flipped: 1.0
      // (3FF0...) becomes BF F0 00..., and -1.0 (BFF0...) becomes 40 0F FF..., so unsigned byte
      // order matches numeric order.
      bits = (bits >> 63) ? ~bits : (bits ^ (1ULL << 63));
      append_be64(out, bits);
      break;
    }
    case TypeTag::String:
      out += std::get<std::string>(x);
      break;
    case TypeTag::Bytes:
      out += std::get<Bytes>(x).data;
      break;
    case TypeTag::Uuid:
      out.append(reinterpret_cast<const char*>(std::get<Uuid>(x).bytes.data()), 16);
      break;
    case TypeTag::Timestamp:
      append_be64(out, static_cast<uint64_t>(std::get<Timestamp>(x).micros) ^ (1ULL << 63));
      break;
    default:
      break;
  }
}

std::string sort_key(const ScalarValue& v) {
  std::string out;
  append_sort_key(v, out);
  return out;
}

}  // namespace quill
