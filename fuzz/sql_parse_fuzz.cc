// Feeds arbitrary bytes to the SQL statement parser. A refusal must be a
// query error with a message; an accepted statement must be well formed
// (parameters numbered in text order, And / Or with two or more children,
// the limit within bounds) and must parse again, from its own rendering, to
// the same statement.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/query/sql/parser.h"

namespace {

using quill::PredicateKind;
using quill::sql::SqlPredicate;
using quill::sql::SqlSelect;

void check(bool condition) {
  if (!condition) std::abort();
}

std::string path_text(const quill::FieldPath& path) {
  check(!path.empty());
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) {
    check(!path[i].empty());
    out += (i ? "." : "") + path[i];
  }
  return out;
}

const char* operator_text(PredicateKind kind) {
  switch (kind) {
    case PredicateKind::Eq: return " = ?";
    case PredicateKind::Lt: return " < ?";
    case PredicateKind::Lte: return " <= ?";
    case PredicateKind::Gt: return " > ?";
    default: return " >= ?";
  }
}

// Renders `p` back to SQL, parenthesising a child only where the grammar
// needs it, and checks the parameter numbering on the way.
std::string predicate_sql(const SqlPredicate& p, size_t& next_parameter) {
  if (p.is_comparison()) {
    check(p.children.empty() && p.parameter == next_parameter++);
    return path_text(p.path) + operator_text(p.kind);
  }
  check(p.children.size() >= 2);
  std::string out;
  for (size_t i = 0; i < p.children.size(); ++i) {
    const SqlPredicate& child = p.children[i];
    const bool wrap = child.kind == p.kind ||
                      (p.kind == PredicateKind::And && child.kind == PredicateKind::Or);
    if (i > 0) out += p.kind == PredicateKind::And ? " AND " : " OR ";
    const std::string inner = predicate_sql(child, next_parameter);
    out += wrap ? "(" + inner + ")" : inner;
  }
  return out;
}

std::string select_sql(const SqlSelect& s) {
  std::string out = "SELECT ";
  if (!s.columns) {
    out += "*";
  } else {
    check(!s.columns->empty());
    for (size_t i = 0; i < s.columns->size(); ++i)
      out += (i ? ", " : "") + path_text((*s.columns)[i]);
  }
  check(!s.collection.empty());
  out += " FROM " + s.collection;
  size_t parameters = 0;
  if (s.filter) out += " WHERE " + predicate_sql(*s.filter, parameters);
  check(parameters == s.parameter_count);
  if (s.order)
    out += " ORDER BY " + path_text(s.order->path) +
           (s.order->direction == quill::SortDirection::Desc ? " DESC" : " ASC");
  if (s.limit) {
    check(*s.limit <= quill::kMaxQueryLimit);
    out += " LIMIT " + std::to_string(*s.limit);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  quill::Result<SqlSelect> parsed = quill::sql::parse_select(input);
  if (!parsed.ok()) {
    check(parsed.error().category() == quill::ErrorCategory::Query);
    check(!parsed.error().text().empty());
    return 0;
  }
  const std::string rendered = select_sql(parsed.value());
  quill::Result<SqlSelect> again = quill::sql::parse_select(rendered);
  check(again.ok());
  check(select_sql(again.value()) == rendered);
  return 0;
}
