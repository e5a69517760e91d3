// Decimal rendering of numbers inside messages.
//
// A Float64 is written as the shortest decimal text that reads back as the
// same double, in plain positional notation (never an exponent), with no
// fractional part when the value is integral:
//   3.0 -> "3", 0.1 -> "0.1", 1e21 -> "1000000000000000000000",
//   1e-7 -> "0.0000001", -0.0 -> "-0", inf -> "inf", -inf -> "-inf", NaN -> "NaN".
#pragma once

#include <string>

namespace quill {

// Appends the rendering of `value` to `out`.
void append_float(std::string& out, double value);

// The rendering of `value` as a new string.
std::string format_float(double value);

// The literal form of `value` that query plans show: the shortest decimal
// text that reads back as `value`, with at least one digit after the point
// ("1.0"), in exponent form below 1e-4 and from 1e16 on in magnitude ("1e16",
// "1.5e-7"); zero is "0.0" or "-0.0"; "NaN", "inf", "-inf" for the special
// values.
void append_float_literal(std::string& out, double value);

}  // namespace quill
