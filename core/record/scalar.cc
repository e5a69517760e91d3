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
  for (int i = 0; i < 8; ++i) b[i] = static_cast<char>(v >> (56 - 8 * i));
  out.append(b, 8);
}

template <class T>
Ordering order_of(const T& a, const T& b) {
  if (a < b) return Ordering::Less;
  if (b < a) return Ordering::Greater;
  return Ordering::Equal;
}

Ordering order_bytes(std::string_view a, std::string_view b) {
  const int c = a.compare(b);  // char_traits<char>::compare is unsigned-byte memcmp
  return c < 0 ? Ordering::Less : (c > 0 ? Ordering::Greater : Ordering::Equal);
}

}  // namespace

bool operator==(const ScalarValue& a, const ScalarValue& b) {
  if (a.v_.index() != b.v_.index()) return false;
  if (a.tag() == TypeTag::Float64)
    return f64_bits(std::get<double>(a.v_)) == f64_bits(std::get<double>(b.v_));
  return a.v_ == b.v_;
}

Ordering compare(const ScalarValue& a, const ScalarValue& b) {
  if (a.tag() != b.tag()) return Ordering::Incomparable;
  const ScalarVariant& x = a.variant();
  const ScalarVariant& y = b.variant();
  switch (a.tag()) {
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
      return order_of(p, q);  // -0.0 == +0.0 under IEEE comparison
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
