#include "core/util/float_format.h"

#include <charconv>
#include <cmath>

namespace quill {

namespace {

// Writes "NaN", "inf" or "-inf" and returns true for those values.
bool append_special(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return true;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return true;
  }
  return false;
}

// The shortest round-trip decimal digits of a finite `value`: its sign,
// its significant digits (no point, no trailing zeros but for "0" itself)
// and the power of ten of the first digit.
struct Digits {
  bool negative = false;
  char digits[32];
  size_t count = 0;
  int exponent = 0;
};

Digits shortest_digits(double value) {
  // std::to_chars writes "d[.ddd]e±XX"; the buffer is not terminated, so
  // every read stops at `end`.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const char* p = buf;
  const char* const end = res.ptr;
  Digits d;
  if (*p == '-') {
    d.negative = true;
    ++p;
  }
  for (; p != end && *p != 'e'; ++p)
    if (*p != '.') d.digits[d.count++] = *p;
  const bool negative_exponent = p[1] == '-';
  for (const char* q = p + 2; q != end; ++q) d.exponent = d.exponent * 10 + (*q - '0');
  if (negative_exponent) d.exponent = -d.exponent;
  while (d.count > 1 && d.digits[d.count - 1] == '0') --d.count;
  return d;
}

// "d[.ddd]e<exponent>", the exponent without a plus sign or leading zeros.
void append_exponent_form(std::string& out, double value) {
  const Digits d = shortest_digits(value);
  if (d.negative) out.push_back('-');
  out.push_back(d.digits[0]);
  if (d.count > 1) {
    out.push_back('.');
    out.append(d.digits + 1, d.count - 1);
  }
  out.push_back('e');
  out += std::to_string(d.exponent);
}

}  // namespace

void append_float(std::string& out, double value) {
  if (append_special(out, value)) return;

  // The shortest round-trip digits, placed around the decimal point by hand.
  const Digits d = shortest_digits(value);
  if (d.negative) out.push_back('-');
  const char* digits = d.digits;
  const size_t n = d.count;
  const int exponent = d.exponent;

  // The decimal point sits after `point` digits (negative: leading zeros).
  const long point = static_cast<long>(exponent) + 1;
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out.append(digits, n);
  } else if (static_cast<size_t>(point) >= n) {
    out.append(digits, n);
    out.append(static_cast<size_t>(point) - n, '0');
  } else {
    out.append(digits, static_cast<size_t>(point));
    out.push_back('.');
    out.append(digits + point, n - static_cast<size_t>(point));
  }
}

void append_float_literal(std::string& out, double value) {
  if (append_special(out, value)) return;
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

std::string format_float(double value) {
  std::string out;
  append_float(out, value);
  return out;
}

}  // namespace quill
