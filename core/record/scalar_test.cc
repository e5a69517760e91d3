/*
 * Tests ScalarValue's comparison, sort key and equality. compare is checked against a table of
 * pairs in both argument orders. The sort key is checked byte for byte, for float order including
 * NaNs of either sign, for grouping by tag, and against compare on random pairs drawn from a fixed
 * seed. Helpers build doubles from raw bits, show keys as spaced upper-case hex so expectations
 * are readable, and build Uuids that differ only in their first and last bytes.
 */
#include "core/record/scalar.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace quill {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Copies the bit pattern into a double, so tests can name exact NaN payloads and subnormals.
double from_bits(uint64_t bits) {
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

// Shows each byte as two upper-case hex digits separated by spaces, so {0x00, 0xFF} gives '00 FF';
// reading through unsigned char keeps bytes above 0x7F from going negative in the shifts.
std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Only the first and last of the 16 bytes are set, which is enough to show that an earlier byte
// outranks a later one.
ScalarValue uuid_with(uint8_t first, uint8_t last) {
  std::array<uint8_t, 16> b{};
  b[0] = first;
  b[15] = last;
  return ScalarValue::uuid(b);
}

// Turns an Ordering into text so a failed EXPECT_STREQ prints a readable name; the final return
// covers values outside the enum.
const char* name(Ordering o) {
  switch (o) {
    case Ordering::Less: return "Less";
    case Ordering::Equal: return "Equal";
    case Ordering::Greater: return "Greater";
    case Ordering::Incomparable: return "Incomparable";
  }
  return "?";
}

// The expected result with the arguments swapped: Less and Greater trade places, while Equal and
// Incomparable stay.
Ordering reversed(Ordering o) {
  if (o == Ordering::Less) return Ordering::Greater;
  if (o == Ordering::Greater) return Ordering::Less;
  return o;
}

struct CompareCase {
  const char* label;
  ScalarValue a;
  ScalarValue b;
  Ordering expected;
};

// Each case is checked as given and swapped, so every row also tests that the order is
// antisymmetric.
TEST(ScalarCompare, FollowsThePartialOrderBothWays) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  using S = ScalarValue;
  // Different kinds never compare, even with equal numbers; NaN is Incomparable with anything,
  // itself and infinities included; -0.0 equals +0.0; strings and bytes compare as unsigned bytes,
  // so a prefix is less and a name starting with byte 0xC3 is above 'z'.
  const std::vector<CompareCase> cases = {
      {"int64 vs uint64", S::int64(1), S::uint64(1), Ordering::Incomparable},
      {"int64 vs float64", S::int64(5), S::float64(5.0), Ordering::Incomparable},
      {"int64 vs timestamp", S::int64(5), S::timestamp(5), Ordering::Incomparable},
      {"string vs bytes", S::string("a"), S::bytes("a"), Ordering::Incomparable},
      {"bool", S::boolean(false), S::boolean(true), Ordering::Less},
      {"int64 signed", S::int64(-1), S::int64(0), Ordering::Less},
      {"int64 extremes", S::int64(INT64_MIN), S::int64(INT64_MAX), Ordering::Less},
      {"uint64 unsigned", S::uint64(1), S::uint64(UINT64_MAX), Ordering::Less},
      {"float64", S::float64(-2.5), S::float64(1e-300), Ordering::Less},
      {"float64 infinities", S::float64(-kInf), S::float64(kInf), Ordering::Less},
      {"zeros equal", S::float64(-0.0), S::float64(0.0), Ordering::Equal},
      {"nan vs nan", S::float64(nan), S::float64(nan), Ordering::Incomparable},
      {"nan vs number", S::float64(nan), S::float64(1.0), Ordering::Incomparable},
      {"nan vs infinity", S::float64(kInf), S::float64(-nan), Ordering::Incomparable},
      {"string prefix", S::string("ab"), S::string("abc"), Ordering::Less},
      {"empty string", S::string(""), S::string("a"), Ordering::Less},
      {"string equal", S::string("abc"), S::string("abc"), Ordering::Equal},
      {"string code points", S::string("z"), S::string("\xC3\xA9"), Ordering::Less},
      {"bytes unsigned", S::bytes(std::string("\x01", 1)), S::bytes("\xFF"),
       Ordering::Less},
      {"bytes prefix with zero", S::bytes(std::string("a", 1)),
       S::bytes(std::string("a\0", 2)), Ordering::Less},
      {"uuid first byte", uuid_with(0x01, 0xFF), uuid_with(0x80, 0x00), Ordering::Less},
      {"uuid last byte", uuid_with(0x80, 0x01), uuid_with(0x80, 0x02), Ordering::Less},
      {"uuid equal", uuid_with(7, 7), uuid_with(7, 7), Ordering::Equal},
      {"timestamp", S::timestamp(-5), S::timestamp(3), Ordering::Less},
  };
  for (const CompareCase& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_STREQ(name(compare(c.a, c.b)), name(c.expected));
    EXPECT_STREQ(name(compare(c.b, c.a)), name(reversed(c.expected)));
  }
}

// Fixes the exact key bytes: the tag, then 8 big-endian bytes with the sign bit flipped for signed
// numbers, or text and bytes as they are with no length, so an empty string is the tag alone.
// int64(-1) is all ones and becomes 7F FF ..., just below 0's 80 00 ....
TEST(ScalarSortKey, IsByteExact) {
  std::array<uint8_t, 16> uuid{};
  for (int i = 0; i < 16; ++i) uuid[i] = static_cast<uint8_t>(0xA0 + i);
  const std::vector<std::pair<ScalarValue, std::string>> cases = {
      {ScalarValue::boolean(false), "00 00"},
      {ScalarValue::boolean(true), "00 01"},
      {ScalarValue::int64(-1), "01 7F FF FF FF FF FF FF FF"},
      {ScalarValue::int64(0), "01 80 00 00 00 00 00 00 00"},
      {ScalarValue::int64(INT64_MIN), "01 00 00 00 00 00 00 00 00"},
      {ScalarValue::uint64(0x0102), "02 00 00 00 00 00 00 01 02"},
      {ScalarValue::float64(0.0), "03 80 00 00 00 00 00 00 00"},
      {ScalarValue::float64(-0.0), "03 80 00 00 00 00 00 00 00"},
      {ScalarValue::float64(1.0), "03 BF F0 00 00 00 00 00 00"},
      {ScalarValue::float64(-1.0), "03 40 0F FF FF FF FF FF FF"},
      {ScalarValue::string(""), "04"},
      {ScalarValue::string("a"), "04 61"},
      {ScalarValue::bytes(std::string("\x00\xFF", 2)), "05 00 FF"},
      {ScalarValue::uuid(uuid), "06 A0 A1 A2 A3 A4 A5 A6 A7 A8 A9 AA AB AC AD AE AF"},
      {ScalarValue::timestamp(-1), "07 7F FF FF FF FF FF FF FF"},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(hex(sort_key(value)), expected);

  // append_sort_key adds to existing content instead of replacing it, so the leading 'x' (0x78)
  // stays.
  std::string out = "x";
  append_sort_key(ScalarValue::boolean(true), out);
  EXPECT_EQ(hex(out), "78 00 01");
}

// Spans the float range in ascending key order: the NaN with the sign bit set sits below -inf, the
// NaNs without it above +inf, subnormals right next to zero.
TEST(ScalarSortKey, OrdersFloatsIncludingSignedNans) {
  // Ascending; -0.0 and +0.0 share a key.
  const std::vector<double> ascending = {
      from_bits(0xFFF8000000000000ULL),  // NaN, sign bit set
      -kInf,
      -1e300,
      -1.0,
      -from_bits(1),  // smallest negative subnormal
      -0.0,
      0.0,
      from_bits(1),
      1.0,
      kInf,
      from_bits(0x7FF8000000000000ULL),  // NaN, sign bit clear
      from_bits(0x7FFFFFFFFFFFFFFFULL),  // NaN with the largest payload
  };
  for (size_t i = 0; i + 1 < ascending.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string a = sort_key(ScalarValue::float64(ascending[i]));
    const std::string b = sort_key(ScalarValue::float64(ascending[i + 1]));
    // Only the -0.0 and +0.0 pair compares equal as doubles, so it is the one step that expects
    // equal keys.
    if (ascending[i] == 0.0 && ascending[i + 1] == 0.0) {
      EXPECT_EQ(a, b);
    } else {
      EXPECT_LT(a, b);
    }
  }
}

// The float bounds reach the extremes of the key body: all-ones bits are negative and invert to
// all zeros, the smallest body, while 0x7FFF... gains the sign bit and becomes all ones, the
// largest.
TEST(ScalarSortKey, OrdersVariantsByTag) {
  // For each variant, its largest value sorts before the next variant's
  // smallest one.
  std::array<uint8_t, 16> ones;
  ones.fill(0xFF);
  const std::vector<std::pair<ScalarValue, ScalarValue>> smallest_and_largest = {
      {ScalarValue::boolean(false), ScalarValue::boolean(true)},
      {ScalarValue::int64(INT64_MIN), ScalarValue::int64(INT64_MAX)},
      {ScalarValue::uint64(0), ScalarValue::uint64(UINT64_MAX)},
      {ScalarValue::float64(from_bits(0xFFFFFFFFFFFFFFFFULL)),
       ScalarValue::float64(from_bits(0x7FFFFFFFFFFFFFFFULL))},
      {ScalarValue::string(""), ScalarValue::string("\xF4\x8F\xBF\xBF\xF4\x8F\xBF\xBF")},
      {ScalarValue::bytes(""), ScalarValue::bytes(std::string(40, '\xFF'))},
      {ScalarValue::uuid({}), ScalarValue::uuid(ones)},
      {ScalarValue::timestamp(INT64_MIN), ScalarValue::timestamp(INT64_MAX)},
  };
  for (size_t i = 0; i + 1 < smallest_and_largest.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_LT(sort_key(smallest_and_largest[i].second),
              sort_key(smallest_and_largest[i + 1].first));
  }
}

// Draws from small domains so that equal values and shared prefixes are
// common.
ScalarValue random_scalar(std::mt19937_64& rng) {
  auto pick = [&](uint64_t n) { return rng() % n; };
  const std::vector<std::string> texts = {"", "a", "ab", "abc", "b", "\xC3\xA9", "\xC3\xA9t", "z"};
  switch (pick(8)) {
    case 0: return ScalarValue::boolean(pick(2) == 1);
    case 1: {
      const int64_t picks[] = {INT64_MIN, -2, -1, 0, 1, 2, INT64_MAX};
      return ScalarValue::int64(picks[pick(7)]);
    }
    case 2: {
      const uint64_t picks[] = {0, 1, 2, 1ULL << 63, UINT64_MAX};
      return ScalarValue::uint64(picks[pick(5)]);
    }
    case 3: {
      const double picks[] = {-kInf, -1.5, -0.0, 0.0, from_bits(1), 1.5, kInf,
                              std::numeric_limits<double>::quiet_NaN()};
      // One draw in four takes a random bit pattern, which reaches NaN payloads, subnormals and
      // large magnitudes that the fixed picks miss.
      return ScalarValue::float64(pick(4) == 0 ? from_bits(rng()) : picks[pick(8)]);
    }
    case 4: return ScalarValue::string(texts[pick(texts.size())]);
    // Bytes reuse the text list and sometimes add one zero byte, so pairs where one value is a
    // prefix of the other come up often.
    case 5: return ScalarValue::bytes(texts[pick(texts.size())] + std::string(pick(2), '\0'));
    // The first byte is 0x00, 0x7F or 0xFE and the last is 0 or 1, giving six Uuids and many equal
    // pairs.
    case 6: return uuid_with(static_cast<uint8_t>(pick(3) * 0x7F), static_cast<uint8_t>(pick(2)));
    // Timestamps fall between -2 and 2.
    default: return ScalarValue::timestamp(static_cast<int64_t>(pick(5)) - 2);
  }
}

// Whenever compare gives an order, comparing the two keys' bytes must give the same one;
// Incomparable pairs of different kinds or with a NaN are skipped, since the key orders them
// anyway.
TEST(ScalarSortKey, AgreesWithCompareWheneverComparable) {
  // A fixed seed gives the same draws on every run, and the trace prints it with any failure.
  const uint64_t seed = 0x5CA1AB1E;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  int comparable = 0;
  for (int i = 0; i < 20000; ++i) {
    const ScalarValue a = random_scalar(rng);
    const ScalarValue b = random_scalar(rng);
    const Ordering o = compare(a, b);
    if (o == Ordering::Incomparable) continue;
    ++comparable;
    const int c = sort_key(a).compare(sort_key(b));
    const Ordering by_key = c < 0 ? Ordering::Less : (c > 0 ? Ordering::Greater : Ordering::Equal);
    ASSERT_STREQ(name(by_key), name(o)) << "iteration " << i;
  }
  // Two draws share a kind one time in eight, about 2,500 of 20,000 pairs, so more than 1,000
  // comparable pairs remain even after NaN pairs drop out.
  EXPECT_GT(comparable, 1000);  // the generator must actually exercise the property
}

// The counterpart of compare's rules: structurally, NaN equals itself and -0.0 differs from +0.0,
// and equal payloads under different tags are unequal.
TEST(ScalarEquality, IsStructuralWithFloatBits) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(ScalarValue::float64(nan), ScalarValue::float64(nan));
  EXPECT_NE(ScalarValue::float64(-0.0), ScalarValue::float64(0.0));
  EXPECT_NE(ScalarValue::int64(1), ScalarValue::timestamp(1));
  EXPECT_EQ(ScalarValue::string("x"), ScalarValue::string("x"));
}

}  // namespace
}  // namespace quill
