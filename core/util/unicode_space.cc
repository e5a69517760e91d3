#include "core/util/unicode_space.h"

#include <cstddef>

namespace quill {

namespace {

// Decodes the code point of at most three bytes starting at `p` (every
// White_Space code point is below U+10000). Returns its length in bytes, or 0
// when the bytes are not a well-formed sequence of one to three bytes.
size_t decode_bmp(const unsigned char* p, size_t n, char32_t& cp) {
  if (n == 0) return 0;
  const unsigned char c = p[0];
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  auto is_cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) {
    if (n < 2 || !is_cont(p[1])) return 0;
    cp = (static_cast<char32_t>(c & 0x1F) << 6) | (p[1] & 0x3F);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3 || !is_cont(p[1]) || !is_cont(p[2])) return 0;
    cp = (static_cast<char32_t>(c & 0x0F) << 12) | (static_cast<char32_t>(p[1] & 0x3F) << 6) |
         (p[2] & 0x3F);
    if (cp < 0x800) return 0;  // overlong
    return 3;
  }
  return 0;
}

// Length of the white-space code point that starts at `p`, or 0.
size_t leading_space_len(const unsigned char* p, size_t n) {
  char32_t cp = 0;
  const size_t len = decode_bmp(p, n, cp);
  return len != 0 && is_unicode_whitespace(cp) ? len : 0;
}

// Length of the white-space code point that ends at `end`, or 0. A
// continuation byte is never ASCII and a lead byte is never a continuation
// byte, so at most one candidate length can decode to exactly `len` bytes.
size_t trailing_space_len(const unsigned char* begin, const unsigned char* end) {
  const size_t avail = static_cast<size_t>(end - begin);
  for (size_t len = 1; len <= 3 && len <= avail; ++len) {
    char32_t cp = 0;
    if (decode_bmp(end - len, len, cp) == len) return is_unicode_whitespace(cp) ? len : 0;
  }
  return 0;
}

}  // namespace

bool is_unicode_whitespace(char32_t cp) {
  if (cp >= 0x09 && cp <= 0x0D) return true;
  if (cp >= 0x2000 && cp <= 0x200A) return true;
  switch (cp) {
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return false;
  }
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = begin + text.size();
  while (begin < end) {
    const size_t len = leading_space_len(begin, static_cast<size_t>(end - begin));
    if (len == 0) break;
    begin += len;
  }
  while (begin < end) {
    const size_t len = trailing_space_len(begin, end);
    if (len == 0) break;
    end -= len;
  }
  return std::string_view(reinterpret_cast<const char*>(begin), static_cast<size_t>(end - begin));
}

}  // namespace quill
