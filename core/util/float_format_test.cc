/*
 * Tests format_float and append_float against a table of fixed values, including zeros, extremes
 * and the special values. It also tests them against random double bit patterns, checking that
 * each result reads back bit for bit and never uses an exponent.
 */
#include "core/util/float_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace quill {
namespace {

TEST(FloatFormat, WritesShortestPositionalText) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double value;
    std::string text;
  } cases[] = {
      {3.0, "3"},
      {0.0, "0"},
      {-0.0, "-0"},
      {0.1, "0.1"},
      {-2.25, "-2.25"},
      {123456.789, "123456.789"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e21, "1000000000000000000000"},
      {1e16, "10000000000000000"},
      {9007199254740993.0, "9007199254740992"},
      {1e-7, "0.0000001"},
      {-1.5e-5, "-0.000015"},
      {1e300, "1" + std::string(300, '0')},
      {5e-324, "0." + std::string(323, '0') + "5"},
      {std::numeric_limits<double>::max(), "17976931348623157" + std::string(292, '0')},
      {inf, "inf"},
      {-inf, "-inf"},
      {std::nan(""), "NaN"},
  };
  // Streaming the expected text into the failure message names which case failed.
  for (const auto& c : cases) EXPECT_EQ(format_float(c.value), c.text) << c.text;
}

TEST(FloatFormat, AppendsToExistingText) {
  std::string out = "value ";
  append_float(out, 2.5);
  EXPECT_EQ(out, "value 2.5");
}

// Random bit patterns: every finite double reads back exactly, is never
// written with an exponent, and an integral one has no fractional part.
TEST(FloatFormat, RandomValuesReadBackExactly) {
  // A fixed seed makes every run draw the same values, and failures print it so they can be
  // reproduced.
  const uint64_t seed = 0x5eed1234;
  std::mt19937_64 rng(seed);
  for (int i = 0; i < 20000; ++i) {
    const uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    // Infinities and NaN are skipped here; the fixed table covers them.
    if (!std::isfinite(v)) continue;
    const std::string text = format_float(v);
    ASSERT_EQ(text.find_first_of("eE"), std::string::npos) << text << " seed " << seed;
    const double back = std::strtod(text.c_str(), nullptr);
    uint64_t back_bits;
    std::memcpy(&back_bits, &back, sizeof back);
    // Comparing bit patterns rather than doubles also tells -0 from 0.
    ASSERT_EQ(back_bits, bits) << text << " seed " << seed;
    // An integral value equals its own truncation, so its text must have no point.
    if (std::trunc(v) == v) {
      ASSERT_EQ(text.find('.'), std::string::npos) << text;
    }
  }
}

}  // namespace
}  // namespace quill
