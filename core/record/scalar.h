// Primitive values.
//
// A `ScalarValue` is one primitive value. Its variant index is its type tag,
// the byte stored in record payloads:
//   0 Bool, 1 Int64, 2 Uint64, 3 Float64, 4 String, 5 Bytes, 6 Uuid, 7 Timestamp.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace quill {

enum class TypeTag : uint8_t {
  Bool = 0,
  Int64 = 1,
  Uint64 = 2,
  Float64 = 3,
  String = 4,
  Bytes = 5,
  Uuid = 6,
  Timestamp = 7,
  Optional = 8,
  List = 9,
  Object = 10,
  Enum = 11,
};

inline bool is_primitive(TypeTag tag) { return static_cast<uint8_t>(tag) <= 7; }

// Raw bytes (distinct from String, which holds UTF-8 text).
struct Bytes {
  std::string data;
  friend bool operator==(const Bytes&, const Bytes&) = default;
};

// Exactly 16 bytes in their written order.
struct Uuid {
  std::array<uint8_t, 16> bytes{};
  friend bool operator==(const Uuid&, const Uuid&) = default;
};

// Signed microseconds since the Unix epoch, UTC.
struct Timestamp {
  int64_t micros = 0;
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

// Alternative order is the type tag order.
using ScalarVariant =
    std::variant<bool, int64_t, uint64_t, double, std::string, Bytes, Uuid, Timestamp>;

class ScalarValue {
 public:
  ScalarValue() : v_(false) {}
  template <class T,
            class = std::enable_if_t<std::is_constructible_v<ScalarVariant, T&&> &&
                                     !std::is_same_v<std::decay_t<T>, ScalarValue>>>
  ScalarValue(T&& v) : v_(std::forward<T>(v)) {}  // NOLINT

  static ScalarValue boolean(bool b) { return ScalarValue(ScalarVariant(std::in_place_index<0>, b)); }
  static ScalarValue int64(int64_t i) { return ScalarValue(ScalarVariant(std::in_place_index<1>, i)); }
  static ScalarValue uint64(uint64_t u) { return ScalarValue(ScalarVariant(std::in_place_index<2>, u)); }
  static ScalarValue float64(double f) { return ScalarValue(ScalarVariant(std::in_place_index<3>, f)); }
  static ScalarValue string(std::string s) {
    return ScalarValue(ScalarVariant(std::in_place_index<4>, std::move(s)));
  }
  static ScalarValue bytes(std::string b) {
    return ScalarValue(ScalarVariant(std::in_place_index<5>, Bytes{std::move(b)}));
  }
  static ScalarValue uuid(std::array<uint8_t, 16> b) {
    return ScalarValue(ScalarVariant(std::in_place_index<6>, Uuid{b}));
  }
  static ScalarValue timestamp(int64_t micros) {
    return ScalarValue(ScalarVariant(std::in_place_index<7>, Timestamp{micros}));
  }

  TypeTag tag() const { return static_cast<TypeTag>(v_.index()); }
  const ScalarVariant& variant() const { return v_; }
  ScalarVariant& variant() { return v_; }

  // Structural equality (same variant, same bits for floats); not `compare`.
  friend bool operator==(const ScalarValue& a, const ScalarValue& b);

 private:
  explicit ScalarValue(ScalarVariant v) : v_(std::move(v)) {}
  ScalarVariant v_;
};

enum class Ordering : uint8_t { Less, Equal, Greater, Incomparable };

// The partial order used by predicates: different variants and NaN are
// Incomparable; -0.0 equals +0.0.
Ordering compare(const ScalarValue& a, const ScalarValue& b);

namespace scalar_order {
template <class T>
Ordering order_of(const T& a, const T& b) {
  if (a < b) return Ordering::Less;
  if (b < a) return Ordering::Greater;
  return Ordering::Equal;
}
inline Ordering order_bytes(std::string_view a, std::string_view b) {
  const int c = a.compare(b);  // char_traits<char>::compare is unsigned-byte memcmp
  return c < 0 ? Ordering::Less : (c > 0 ? Ordering::Greater : Ordering::Equal);
}
}  // namespace scalar_order

// `compare` over two variants whose first eight alternatives are the scalar
// kinds in tag order: a `ScalarVariant`, or the variant of a row value (so a
// stored value compares in place, without being copied out). Alternatives
// past the eighth (Null, List, Object) are Incomparable.
template <class X, class Y>
Ordering compare_scalar_variants(const X& x, const Y& y) {
  using scalar_order::order_bytes;
  using scalar_order::order_of;
  if (x.index() != y.index()) return Ordering::Incomparable;
  switch (x.index()) {
    case 0:
      return order_of(std::get<0>(x), std::get<0>(y));
    case 1:
      return order_of(std::get<1>(x), std::get<1>(y));
    case 2:
      return order_of(std::get<2>(x), std::get<2>(y));
    case 3: {
      const double p = std::get<3>(x);
      const double q = std::get<3>(y);
      if (p != p || q != q) return Ordering::Incomparable;  // NaN
      return order_of(p, q);  // -0.0 == +0.0 under IEEE comparison
    }
    case 4:
      return order_bytes(std::get<4>(x), std::get<4>(y));
    case 5:
      return order_bytes(std::get<5>(x).data, std::get<5>(y).data);
    case 6: {
      const auto& a = std::get<6>(x).bytes;
      const auto& b = std::get<6>(y).bytes;
      return order_bytes(std::string_view(reinterpret_cast<const char*>(a.data()), a.size()),
                         std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
    }
    case 7:
      return order_of(std::get<7>(x).micros, std::get<7>(y).micros);
    default:
      return Ordering::Incomparable;
  }
}

// The byte-wise total order key: tag byte, then an order-preserving body.
std::string sort_key(const ScalarValue& v);
void append_sort_key(const ScalarValue& v, std::string& out);

}  // namespace quill
