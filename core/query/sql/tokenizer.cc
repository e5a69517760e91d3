/*
 * Splits SQL text into tokens in one pass, classifying ASCII bytes through a compile-time table.
 * Letters and underscore start identifiers, digits start overflow-checked integers, nine symbols
 * form one- or two-byte tokens, and ASCII spaces are skipped. Any other byte is decoded as UTF-8
 * and accepted only when it is Unicode whitespace. Every result ends with an End token at the
 * text's length, which the parser relies on.
 */
#include "core/query/sql/tokenizer.h"

#include <array>

#include "core/util/unicode_space.h"

namespace quill::sql {
namespace {

enum class CharClass : uint8_t { Other, Space, Letter, Digit, Symbol };

// Entries not set here keep the value-initialised first enumerator, Other.
constexpr std::array<CharClass, 128> make_ascii_classes() {
  std::array<CharClass, 128> classes{};
  for (char c : {'\t', '\n', '\v', '\f', '\r', ' '})
    classes[static_cast<size_t>(c)] = CharClass::Space;
  for (int c = 'a'; c <= 'z'; ++c) classes[static_cast<size_t>(c)] = CharClass::Letter;
  for (int c = 'A'; c <= 'Z'; ++c) classes[static_cast<size_t>(c)] = CharClass::Letter;
  classes[static_cast<size_t>('_')] = CharClass::Letter;
  for (int c = '0'; c <= '9'; ++c) classes[static_cast<size_t>(c)] = CharClass::Digit;
  for (char c : {'*', ',', '.', '(', ')', '?', '=', '<', '>'})
    classes[static_cast<size_t>(c)] = CharClass::Symbol;
  return classes;
}

constexpr std::array<CharClass, 128> kAsciiClasses = make_ascii_classes();

// Every byte from 0x80 up is Other, which sends it to UTF-8 decoding.
CharClass ascii_class(unsigned char c) { return c < 0x80 ? kAsciiClasses[c] : CharClass::Other; }

// Digits may continue an identifier but never start one, because a leading digit is dispatched to
// the integer branch. "9a" gives Integer 9 followed by Identifier a.
bool is_identifier_char(unsigned char c) {
  const CharClass cls = ascii_class(c);
  return cls == CharClass::Letter || cls == CharClass::Digit;
}

// Decodes the code point at `p` (with `n` bytes available, n >= 1). Returns
// its length, or 0 when the bytes there are not well-formed UTF-8 (overlong
// forms, surrogates and values above U+10FFFF included).
size_t decode_code_point(const unsigned char* p, size_t n, char32_t& cp) {
  const unsigned char lead = p[0];
  if (lead < 0x80) {
    cp = lead;
    return 1;
  }
  size_t len = 0;
  char32_t min = 0;
  // Lead bytes 0xC0, 0xC1 and 0xF5 upward are left out of these ranges, so they fall through to
  // the failing branch.
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
    cp = lead & 0x1F;
    min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    cp = lead & 0x0F;
    min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    cp = lead & 0x07;
    min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text fails here before any continuation byte is read.
  if (n < len) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((p[k] & 0xC0) != 0x80) return 0;
    // Each continuation byte must have the form 10xxxxxx and adds six bits below the lead byte's
    // bits.
    cp = (cp << 6) | (p[k] & 0x3F);
  }
  // A value below the minimum for its length is an overlong form. The three-byte form of any value
  // under 0x800 is refused here, just like surrogates and values past 0x10FFFF.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Characters that print as nothing, which a message shows escaped.
bool is_invisible_format(char32_t cp) {
  return cp == 0xAD || cp == 0x61C || cp == 0x180E || (cp >= 0x200B && cp <= 0x200F) ||
         (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x2064) ||
         (cp >= 0x2066 && cp <= 0x206F) || cp == 0xFEFF;
}

// Encodes by magnitude, 1 to 4 bytes. In this file it only receives code points that
// decode_code_point accepted.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

EngineError unsupported_character(char32_t cp) {
  return EngineError::query("unsupported character in SQL: " + render_sql_char(cp));
}

// The symbol token at `p` (at least one byte available, `n` in all).
Token symbol_at(const unsigned char* p, size_t n, size_t offset) {
  Token token;
  token.offset = offset;
  token.length = 1;
  // The second byte is examined only when it exists, so a '<' or '>' at the end of the text
  // becomes Lt or Gt.
  const bool then_eq = n > 1 && p[1] == '=';
  switch (p[0]) {
    case '*': token.kind = TokenKind::Star; break;
    case ',': token.kind = TokenKind::Comma; break;
    case '.': token.kind = TokenKind::Dot; break;
    case '(': token.kind = TokenKind::LeftParen; break;
    case ')': token.kind = TokenKind::RightParen; break;
    case '?': token.kind = TokenKind::Parameter; break;
    case '=': token.kind = TokenKind::Eq; break;
    case '<':
      token.kind = then_eq ? TokenKind::Lte : TokenKind::Lt;
      token.length = then_eq ? 2 : 1;
      break;
    // Only the nine Symbol bytes reach this function, and eight are cased above, so the default
    // can only be '>'.
    default:  // '>'
      token.kind = then_eq ? TokenKind::Gte : TokenKind::Gt;
      token.length = then_eq ? 2 : 1;
      break;
  }
  return token;
}

}  // namespace

std::string render_sql_char(char32_t cp) {
  std::string out = "'";
  switch (cp) {
    case '\'': out += "\\'"; break;
    case '\\': out += "\\\\"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    case 0: out += "\\0"; break;
    default:
      if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || is_invisible_format(cp)) {
        static constexpr char kHex[] = "0123456789abcdef";
        out += "\\u{";
        bool started = false;
        for (int shift = 20; shift >= 0; shift -= 4) {
          const unsigned nibble = (cp >> shift) & 0xF;
          if (nibble != 0 || started || shift == 0) {
            out.push_back(kHex[nibble]);
            started = true;
          }
        }
        out.push_back('}');
      } else {
        append_utf8(out, cp);
      }
  }
  out.push_back('\'');
  return out;
}

Result<std::vector<Token>> tokenize(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  std::vector<Token> tokens;
  size_t i = 0;
  while (i < n) {
    switch (ascii_class(p[i])) {
      case CharClass::Space:
        ++i;
        break;
      case CharClass::Letter: {
        const size_t start = i;
        while (i < n && is_identifier_char(p[i])) ++i;
        // The Token fields are kind, offset, length and value. The value is only meaningful for
        // integers.
        tokens.push_back(Token{TokenKind::Identifier, start, i - start, 0});
        break;
      }
      case CharClass::Digit: {
        const size_t start = i;
        uint64_t value = 0;
        bool overflow = false;
        // The loop keeps going after an overflow, but the error below is returned before any token
        // is pushed.
        for (; i < n && ascii_class(p[i]) == CharClass::Digit; ++i) {
          const uint64_t digit = p[i] - '0';
          // The test is value*10 + digit > UINT64_MAX rearranged to avoid the overflow itself.
          // 18446744073709551615 passes, while 18446744073709551616 trips it on the last digit.
          if (value > (UINT64_MAX - digit) / 10) overflow = true;
          value = value * 10 + digit;
        }
        if (overflow) return EngineError::query("invalid integer literal");
        tokens.push_back(Token{TokenKind::Integer, start, i - start, value});
        break;
      }
      case CharClass::Symbol: {
        const Token token = symbol_at(p + i, n - i, i);
        i += token.length;
        tokens.push_back(token);
        break;
      }
      case CharClass::Other: {
        char32_t cp = 0;
        const size_t len = decode_code_point(p + i, n - i, cp);
        if (len == 0)
          return EngineError::query("invalid UTF-8 in SQL at byte " + std::to_string(i));
        // A well-formed character that is not whitespace is rejected and shown through
        // render_sql_char.
        if (!is_unicode_whitespace(cp)) return unsupported_character(cp);
        i += len;
        break;
      }
    }
  }
  // The End token sits at offset n with length 0, so even empty input yields one token for the
  // parser's cursor.
  tokens.push_back(Token{TokenKind::End, n, 0, 0});
  return tokens;
}

}  // namespace quill::sql
