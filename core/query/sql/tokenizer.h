// The tokens of a SQL statement.
//
// A token is a kind plus the byte range of its text in the statement (no
// copy); an integer token also carries its value. Between tokens every
// Unicode White_Space code point is skipped. The text must be well-formed
// UTF-8.
//
//   identifier  [A-Za-z_][A-Za-z0-9_]*        kept as written
//   integer     [0-9]+                        an unsigned 64-bit value
//   symbols     * , . ( ) ? = < <= > >=       "<=" and ">=" read greedily
//
// The whole statement is tokenised before parsing starts, so a character
// that starts no token is reported before any grammar error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace quill::sql {

enum class TokenKind : uint8_t {
  Identifier,
  Integer,
  Star,
  Comma,
  Dot,
  LeftParen,
  RightParen,
  Parameter,  // "?"
  Eq,
  Lt,
  Lte,
  Gt,
  Gte,
  End,
};

struct Token {
  TokenKind kind = TokenKind::End;
  size_t offset = 0;   // byte offset of the token's text in the statement
  size_t length = 0;   // byte length of that text
  uint64_t value = 0;  // Integer only
};

// The tokens of `text`, always ending with one `End` token. Fails with a
// query error: "unsupported character in SQL: 'c'" for a character that
// starts no token, "invalid integer literal" for a digit run above 2^64-1,
// "invalid UTF-8 in SQL at byte N" for a malformed byte sequence.
Result<std::vector<Token>> tokenize(std::string_view text);

// `cp` between single quotes, with \' \\ \n \r \t \0 escapes and other
// control or invisible formatting characters written as \u{hex}.
std::string render_sql_char(char32_t cp);

}  // namespace quill::sql
