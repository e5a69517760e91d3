/*
 * Checks the explain texts against exact strings. It covers the shortest float form with its
 * point-or-exponent rule, each scalar kind with its escapes and extreme values, and a path plus a
 * nested And/Or predicate that includes an empty Or.
 */
#include "core/query/value_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/util/float_format.h"

namespace quill {
namespace {

std::string float_text(double v) {
  std::string out;
  append_float_literal(out, v);
  return out;
}

std::string value_text(const ScalarValue& v) {
  std::string out;
  append_value_text(out, v);
  return out;
}

TEST(ValueTextTest, Float64IsShortestWithPointOrExponent) {
  struct Case {
    double value;
    const char* text;
  };
  // Integral values below 1e16 keep a decimal point ("1e15" prints in full, with ".0"), while 1e16
  // and above switch to an exponent. Small values switch below 0.0001: 0.0001 stays decimal, but
  // 0.00009999 becomes "9.999e-5".
  const std::vector<Case> cases = {
      {1.0, "1.0"},
      {-3.0, "-3.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {1.5, "1.5"},
      {0.0001, "0.0001"},
      {0.00009999, "9.999e-5"},
      {1e-5, "1e-5"},
      {1.5e-7, "1.5e-7"},
      {-2.5e-10, "-2.5e-10"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e16"},
      {-1e16, "-1e16"},
      {1.25e16, "1.25e16"},
      {1e100, "1e100"},
      {123456.789, "123456.789"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  // Streaming the expected text labels a failing case in the test output.
  for (const Case& c : cases) EXPECT_EQ(float_text(c.value), c.text) << c.text;
}

TEST(ValueTextTest, EveryValueKind) {
  std::array<uint8_t, 16> uuid{};
  // The UUID bytes are 0, 16, 32 … 240, so each position is recognisable in the printed list.
  for (size_t i = 0; i < 16; ++i) uuid[i] = static_cast<uint8_t>(i * 16);
  EXPECT_EQ(value_text(ScalarValue::boolean(true)), "Bool(true)");
  EXPECT_EQ(value_text(ScalarValue::boolean(false)), "Bool(false)");
  EXPECT_EQ(value_text(ScalarValue::int64(-3)), "Int64(-3)");
  // The most negative Int64 must print in full, including its sign.
  EXPECT_EQ(value_text(ScalarValue::int64(std::numeric_limits<int64_t>::min())),
            "Int64(-9223372036854775808)");
  EXPECT_EQ(value_text(ScalarValue::uint64(18446744073709551615ULL)),
            "Uint64(18446744073709551615)");
  EXPECT_EQ(value_text(ScalarValue::float64(2.0)), "Float64(2.0)");
  EXPECT_EQ(value_text(ScalarValue::string("abc")), "String(\"abc\")");
  EXPECT_EQ(value_text(ScalarValue::string(std::string("q\"b\\n\nr\rt\tz\0c\x01\x7f\xc2\x85", 17))),
            "String(\"q\\\"b\\\\n\\nr\\rt\\tz\\0c\\u{1}\\u{7f}\\u{85}\")");
  // Printable non-ASCII UTF-8 such as é is copied through unescaped.
  EXPECT_EQ(value_text(ScalarValue::string("h\xc3\xa9")), "String(\"h\xc3\xa9\")");
  EXPECT_EQ(value_text(ScalarValue::bytes(std::string("\x01\x02\xff", 3))), "Bytes([1, 2, 255])");
  EXPECT_EQ(value_text(ScalarValue::bytes("")), "Bytes([])");
  EXPECT_EQ(value_text(ScalarValue::uuid(uuid)),
            "Uuid([0, 16, 32, 48, 64, 80, 96, 112, 128, 144, 160, 176, 192, 208, 224, 240])");
  EXPECT_EQ(value_text(ScalarValue::timestamp(-5)), "Timestamp(-5)");
}

TEST(ValueTextTest, PathsAndPredicates) {
  std::string out;
  // A quote inside a path name is escaped like a string value's quote.
  append_path_text(out, FieldPath({"address", "ci\"ty"}));
  EXPECT_EQ(out, "FieldPath([\"address\", \"ci\\\"ty\"])");

  const Predicate p = Predicate::all_of(
      {Predicate::comparison(PredicateKind::Eq, FieldPath::single("a"), ScalarValue::int64(1)),
       Predicate::any_of({Predicate::comparison(PredicateKind::Lt, FieldPath::single("b"),
                                                ScalarValue::string("x")),
                          Predicate::comparison(PredicateKind::Lte, FieldPath::single("c"),
                                                ScalarValue::float64(1e-5))}),
       Predicate::comparison(PredicateKind::Gt, FieldPath::single("d"), ScalarValue::boolean(true)),
       Predicate::comparison(PredicateKind::Gte, FieldPath::single("e"), ScalarValue::uint64(0)),
       Predicate::any_of({})});
  out.clear();
  append_predicate_text(out, p);
  EXPECT_EQ(out,
            "And([Eq { path: FieldPath([\"a\"]), value: Int64(1) }, "
            "Or([Lt { path: FieldPath([\"b\"]), value: String(\"x\") }, "
            "Lte { path: FieldPath([\"c\"]), value: Float64(1e-5) }]), "
            "Gt { path: FieldPath([\"d\"]), value: Bool(true) }, "
            "Gte { path: FieldPath([\"e\"]), value: Uint64(0) }, Or([])])");
}

}  // namespace
}  // namespace quill
