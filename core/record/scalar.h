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

// The byte-wise total order key: tag byte, then an order-preserving body.
std::string sort_key(const ScalarValue& v);
void append_sort_key(const ScalarValue& v, std::string& out);

}  // namespace quill
