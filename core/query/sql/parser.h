// The SQL subset the read-only DB-API cursor accepts: one SELECT over one
// collection, whose comparisons take every value from a "?" parameter.
//
//   statement   SELECT projection FROM identifier [WHERE or_expr]
//               [ORDER BY path [ASC | DESC]] [LIMIT integer]
//   projection  "*" | path ("," path)*
//   path        identifier ("." identifier)*
//   or_expr     and_expr (OR and_expr)*
//   and_expr    primary (AND primary)*
//   primary     "(" or_expr ")" | path operator "?"
//   operator    "=" | "<" | "<=" | ">" | ">="
//
// Keywords are identifiers compared without regard to ASCII case and are
// not reserved (a column may be called "order"). A literal value in a
// comparison is refused, so no value ever travels inside the text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/query/query.h"
#include "core/record/row_value.h"
#include "core/result.h"

namespace quill::sql {

// A WHERE clause: a comparison of the value at `path` with the parameter at
// `parameter` (kind Eq, Lt, Lte, Gt or Gte), or an And / Or of two or more
// children in the order written.
struct SqlPredicate {
  PredicateKind kind = PredicateKind::And;
  FieldPath path;                      // comparisons only
  size_t parameter = 0;                // comparisons only: index among the "?"s
  std::vector<SqlPredicate> children;  // And and Or only

  bool is_comparison() const { return kind <= PredicateKind::Gte; }
};

struct SqlSelect {
  std::optional<std::vector<FieldPath>> columns;  // nothing for "*"
  std::string collection;                         // as written
  std::optional<SqlPredicate> filter;
  std::optional<OrderTerm> order;
  std::optional<uint64_t> limit;  // at most kMaxQueryLimit
  size_t parameter_count = 0;     // the "?"s of the statement
};

// Parentheses nested deeper than this are refused, so that no statement can
// exhaust the stack of the parser or of the code that walks its filter.
inline constexpr uint32_t kMaxSqlNesting = 512;

// Parses one statement. Every failure is a query error naming the first
// thing that does not fit, in the order the parser meets them (the
// tokeniser's errors first): "expected keyword select", "expected '*' or
// column list after SELECT", "expected identifier", "expected predicate",
// "expected ')'", "expected comparison operator", "expected parameter '?'",
// "expected one of '=', '<', '<=', '>', '>='", "expected integer after
// LIMIT", "LIMIT must be an integer", "LIMIT n exceeds maximum 1048576",
// "trailing tokens after SQL statement", "query filter nesting depth n
// exceeds maximum 512".
Result<SqlSelect> parse_select(std::string_view text);

}  // namespace quill::sql
