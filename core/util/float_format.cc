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

// "d[.ddd]e<exponent>" from the shortest round-trip digits, the exponent
// without a plus sign or leading zeros.
void append_exponent_form(std::string& out, double value) {
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const char* p = buf;
  const char* const end = res.ptr;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  while (p != end && *p != 'e') out.push_back(*p++);
  out.push_back('e');
  ++p;  // past 'e'
  if (p != end && *p == '-') out.push_back('-');
  if (p != end && (*p == '-' || *p == '+')) ++p;
  while (p + 1 < end && *p == '0') ++p;
  out.append(p, end);
}

}  // namespace

void append_float(std::string& out, double value) {
  if (append_special(out, value)) return;

  // The shortest round-trip digits in scientific form, "d[.ddd]e±XX"; the
  // exponent is then expanded into positional notation by hand.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const char* p = buf;
  const char* const end = res.ptr;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }

  char digits[32];
  size_t n = 0;
  for (; p != end && *p != 'e'; ++p)
    if (*p != '.') digits[n++] = *p;
  // `p` is at 'e', followed by the exponent's sign and digits (the buffer is
  // not terminated, so the digits are read up to `end` only).
  int exponent = 0;
  const bool negative_exponent = p[1] == '-';
  for (const char* q = p + 2; q != end; ++q) exponent = exponent * 10 + (*q - '0');
  if (negative_exponent) exponent = -exponent;
  // Strip trailing zeros (only "0" itself can carry one in shortest form).
  while (n > 1 && digits[n - 1] == '0') --n;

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
