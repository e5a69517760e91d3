/*
 * Parser tests render each parsed statement as one line of text and compare it with the expected
 * shape. The error table checks that every failure is a query error, both with and without its
 * "query error: " prefix. The nesting tests probe the parenthesis limit with an exactly-at-limit
 * input, wide sibling groups, alternating AND/OR levels and inputs one or many levels over.
 */
#include "core/query/sql/parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quill::sql {
namespace {

// Every kind is named in the switch. The trailing "?" is returned only for a value outside the
// listed enumerators.
std::string kind_name(PredicateKind kind) {
  switch (kind) {
    case PredicateKind::Eq: return "Eq";
    case PredicateKind::Lt: return "Lt";
    case PredicateKind::Lte: return "Lte";
    case PredicateKind::Gt: return "Gt";
    case PredicateKind::Gte: return "Gte";
    case PredicateKind::And: return "And";
    case PredicateKind::Or: return "Or";
  }
  return "?";
}

// Comparisons render as Kind(path,?index) and And/Or as Kind(children) in order. a = ? renders as
// Eq(a,?0).
std::string predicate_text(const SqlPredicate& p) {
  if (p.is_comparison())
    return kind_name(p.kind) + "(" + p.path.joined() + ",?" + std::to_string(p.parameter) + ")";
  std::string out = kind_name(p.kind) + "(";
  for (size_t i = 0; i < p.children.size(); ++i) {
    if (i > 0) out += ",";
    out += predicate_text(p.children[i]);
  }
  return out + ")";
}

// One line per parsed statement, so each case reads as its expected shape.
std::string select_text(const SqlSelect& s) {
  // Fields appear in a fixed order. Absent clauses are omitted, but the parameter count is always
  // printed.
  std::string out = "cols=";
  if (!s.columns) {
    out += "*";
  } else {
    out += "[";
    for (size_t i = 0; i < s.columns->size(); ++i) {
      if (i > 0) out += ",";
      // Segments joined by "|" so that a path and its dotted rendering differ.
      const auto& segments = (*s.columns)[i].segments();
      // The first segment gets no separator, so the columns ["a"] and ["address","city"] render as
      // a and address|city.
      for (size_t k = 0; k < segments.size(); ++k) out += (k ? "|" : "") + segments[k];
    }
    out += "]";
  }
  out += " from=" + s.collection;
  if (s.filter) out += " where=" + predicate_text(*s.filter);
  if (s.order)
    out += " order=" + s.order->path.joined() +
           (s.order->direction == SortDirection::Desc ? " desc" : " asc");
  if (s.limit) out += " limit=" + std::to_string(*s.limit);
  out += " params=" + std::to_string(s.parameter_count);
  return out;
}

struct ParseCase {
  std::string sql;
  std::string expected;
};

TEST(SqlParserTest, GrammarForms) {
  // Cases cover every optional clause, mixed-case keywords with the collection name kept as
  // written, keywords used as names, symbols with no surrounding spaces, and leading zeros in
  // LIMIT.
  const std::vector<ParseCase> cases = {
      {"select * from users", "cols=* from=users params=0"},
      {"SELECT name, address.city FROM users WHERE age >= ? AND (role = ? OR role = ?) "
       "ORDER BY age DESC LIMIT 10",
       "cols=[name,address|city] from=users where=And(Gte(age,?0),Or(Eq(role,?1),Eq(role,?2))) "
       "order=age desc limit=10 params=3"},
      {"Select a FROM Users wHeRe a = ?", "cols=[a] from=Users where=Eq(a,?0) params=1"},
      {"SELECT * FROM t WHERE a < ? AND b <= ? AND c > ? AND d >= ?",
       "cols=* from=t where=And(Lt(a,?0),Lte(b,?1),Gt(c,?2),Gte(d,?3)) params=4"},
      // AND binds tighter than OR.
      {"SELECT * FROM t WHERE a = ? OR b = ? AND c = ? OR d = ?",
       "cols=* from=t where=Or(Eq(a,?0),And(Eq(b,?1),Eq(c,?2)),Eq(d,?3)) params=4"},
      {"SELECT * FROM t WHERE (a = ? OR b = ?) AND c = ?",
       "cols=* from=t where=And(Or(Eq(a,?0),Eq(b,?1)),Eq(c,?2)) params=3"},
      {"SELECT * FROM t WHERE ((a = ?))", "cols=* from=t where=Eq(a,?0) params=1"},
      {"SELECT * FROM t WHERE a.b.c=?", "cols=* from=t where=Eq(a.b.c,?0) params=1"},
      {"SELECT * FROM t ORDER BY a", "cols=* from=t order=a asc params=0"},
      {"SELECT * FROM t order by a.b asc", "cols=* from=t order=a.b asc params=0"},
      {"SELECT * FROM t ORDER BY a LIMIT 0", "cols=* from=t order=a asc limit=0 params=0"},
      {"SELECT * FROM t LIMIT 1048576", "cols=* from=t limit=1048576 params=0"},
      {"SELECT * FROM t LIMIT 0000000000000000000000000007", "cols=* from=t limit=7 params=0"},
      // Keywords are not reserved.
      {"SELECT order, limit FROM from WHERE where = ? ORDER BY select",
       "cols=[order,limit] from=from where=Eq(where,?0) order=select asc params=1"},
      {"SELECT _a1, B_2 FROM _t", "cols=[_a1,B_2] from=_t params=0"},
      // White space: none needed around symbols, any Unicode White_Space skipped.
      {"SELECT*FROM t WHERE(a<=?)", "cols=* from=t where=Lte(a,?0) params=1"},
      {"SELECT*FROM t WHERE a>=?AND b<?OR c>?",
       "cols=* from=t where=Or(And(Gte(a,?0),Lt(b,?1)),Gt(c,?2)) params=3"},
      {"SELECT * FROM t ORDER BY a limit 5", "cols=* from=t order=a asc limit=5 params=0"},
      {"\t\n\v\f\r SELECT\xc2\xa0*\xe2\x80\x83" "FROM\xe3\x80\x80t\xc2\x85",
       "cols=* from=t params=0"},
  };
  // ASSERT stops the test at the first statement that fails to parse and shows the parser's
  // message alongside it.
  for (const ParseCase& c : cases) {
    Result<SqlSelect> parsed = parse_select(c.sql);
    ASSERT_TRUE(parsed.ok()) << c.sql << ": " << parsed.error().message();
    EXPECT_EQ(select_text(*parsed), c.expected) << c.sql;
  }
}

TEST(SqlParserTest, ErrorsInTheOrderTheParserMeetsThem) {
  // Tokenizer errors are listed first, then grammar errors. Several inputs hold faults of both
  // kinds to show which one is reported.
  const std::vector<ParseCase> cases = {
      // Tokenising: the whole text is read before the grammar.
      {"SELECT * FROM t;", "unsupported character in SQL: ';'"},
      {"SELECT * FROM t WHERE a = 5;", "unsupported character in SQL: ';'"},
      {"FROM 'x'", "unsupported character in SQL: '\\''"},
      {"SELECT \\", "unsupported character in SQL: '\\\\'"},
      {"SELECT \"a\"", "unsupported character in SQL: '\"'"},
      {std::string("SELECT \0", 8), "unsupported character in SQL: '\\0'"},
      {"SELECT \x01", "unsupported character in SQL: '\\u{1}'"},
      {"SELECT \xc2\x9f", "unsupported character in SQL: '\\u{9f}'"},
      {"SELECT \xe2\x80\x8b", "unsupported character in SQL: '\\u{200b}'"},
      {"SELECT \xc3\xa9", "unsupported character in SQL: '\xc3\xa9'"},
      {"SELECT \xf0\x9f\x98\x80", "unsupported character in SQL: '\xf0\x9f\x98\x80'"},
      {"SELECT * FROM t LIMIT 18446744073709551616", "invalid integer literal"},
      {"x 99999999999999999999 ;", "invalid integer literal"},
      {"SELECT \xff", "invalid UTF-8 in SQL at byte 7"},
      {"SELECT \xc0\x80", "invalid UTF-8 in SQL at byte 7"},       // overlong
      {"SELECT \xed\xa0\x80", "invalid UTF-8 in SQL at byte 7"},   // surrogate
      {"SELECT \xf4\x90\x80\x80", "invalid UTF-8 in SQL at byte 7"},  // above U+10FFFF
      {"SELECT \xe2\x80", "invalid UTF-8 in SQL at byte 7"},       // cut short
      // Grammar.
      {"", "expected keyword select"},
      {" \t\n\xe2\x80\xa8 ", "expected keyword select"},
      {"UPDATE t", "expected keyword select"},
      {"SELECT", "expected '*' or column list after SELECT"},
      {"SELECT 5 FROM t", "expected '*' or column list after SELECT"},
      {"SELECT , a FROM t", "expected '*' or column list after SELECT"},
      {"SELECT a, FROM t", "expected keyword from"},
      {"SELECT a.", "expected identifier"},
      {"SELECT a.* FROM t", "expected identifier"},
      {"SELECT a,, b FROM t", "expected identifier"},
      {"SELECT * t", "expected keyword from"},
      {"SELECT * FROM", "expected identifier"},
      {"SELECT * FROM 7", "expected identifier"},
      {"SELECT * FROM t WHERE", "expected predicate"},
      {"SELECT * FROM t WHERE ? = a", "expected predicate"},
      {"SELECT * FROM t WHERE a = ? AND", "expected predicate"},
      {"SELECT * FROM t WHERE a = ? OR ORDER BY a", "expected parameter '?'"},
      {"SELECT * FROM t WHERE (a = ?", "expected ')'"},
      {"SELECT * FROM t WHERE (a = ? b = ?)", "expected ')'"},
      {"SELECT * FROM t WHERE a", "expected comparison operator"},
      {"SELECT * FROM t WHERE a.b", "expected comparison operator"},
      {"SELECT * FROM t WHERE a.", "expected identifier"},
      {"SELECT * FROM t WHERE a = 5", "expected parameter '?'"},
      {"SELECT * FROM t WHERE a = b", "expected parameter '?'"},
      {"SELECT * FROM t WHERE a =", "expected parameter '?'"},
      {"SELECT * FROM t WHERE a ?", "expected parameter '?'"},
      // The parameter is checked before the operator itself.
      {"SELECT * FROM t WHERE a , 5", "expected parameter '?'"},
      {"SELECT * FROM t WHERE a , ?", "expected one of '=', '<', '<=', '>', '>='"},
      {"SELECT * FROM t WHERE a ? ?", "expected one of '=', '<', '<=', '>', '>='"},
      {"SELECT * FROM t WHERE a like ?", "expected one of '=', '<', '<=', '>', '>='"},
      {"SELECT * FROM t WHERE a < = ?", "expected parameter '?'"},
      {"SELECT * FROM t ORDER age", "expected keyword by"},
      {"SELECT * FROM t ORDER", "expected keyword by"},
      {"SELECT * FROM t ORDER BY", "expected identifier"},
      {"SELECT * FROM t ORDER BY (a)", "expected identifier"},
      {"SELECT * FROM t LIMIT", "expected integer after LIMIT"},
      {"SELECT * FROM t LIMIT ?", "expected integer after LIMIT"},
      {"SELECT * FROM t LIMIT ten", "LIMIT must be an integer"},
      {"SELECT * FROM t LIMIT 1048577", "LIMIT 1048577 exceeds maximum 1048576"},
      {"SELECT * FROM t LIMIT 18446744073709551615",
       "LIMIT 18446744073709551615 exceeds maximum 1048576"},
      {"SELECT * FROM t x", "trailing tokens after SQL statement"},
      {"SELECT * FROM t.u", "trailing tokens after SQL statement"},
      {"SELECT * FROM t ORDER BY a DESC ASC", "trailing tokens after SQL statement"},
      {"SELECT * FROM t LIMIT 1 WHERE a = ?", "trailing tokens after SQL statement"},
      {"SELECT * FROM t LIMIT 1 LIMIT 2", "trailing tokens after SQL statement"},
      {"SELECT * FROM t ORDER BY a WHERE a = ?", "trailing tokens after SQL statement"},
      {"SELECT * FROM t WHERE a = ? WHERE b = ?", "trailing tokens after SQL statement"},
      {"SELECT * FROM t WHERE a = ?)", "trailing tokens after SQL statement"},
  };
  // text() must be the bare message and message() the same text with the category prefix, so both
  // accessors are pinned for every case.
  for (const ParseCase& c : cases) {
    Result<SqlSelect> parsed = parse_select(c.sql);
    ASSERT_FALSE(parsed.ok()) << c.sql;
    EXPECT_EQ(parsed.error().category(), ErrorCategory::Query) << c.sql;
    EXPECT_EQ(parsed.error().text(), c.expected) << c.sql;
    EXPECT_EQ(parsed.error().message(), "query error: " + c.expected) << c.sql;
  }
}

// Wraps `inner` in `levels` matching pairs, so nested(2, "x") is "((x))".
std::string nested(int levels, const std::string& inner) {
  return std::string(static_cast<size_t>(levels), '(') + inner +
         std::string(static_cast<size_t>(levels), ')');
}

TEST(SqlParserTest, NestingIsBoundedAt512Parentheses) {
  // Exactly 512 pairs is the deepest accepted input, and the redundant parentheses leave a plain
  // Eq.
  Result<SqlSelect> deepest = parse_select("SELECT * FROM t WHERE " + nested(512, "a = ?"));
  ASSERT_TRUE(deepest.ok()) << deepest.error().message();
  EXPECT_EQ(select_text(*deepest), "cols=* from=t where=Eq(a,?0) params=1");

  // Depth counts open parentheses, not every one seen: siblings do not add up.
  std::string siblings = "SELECT * FROM t WHERE " + nested(300, "a = ?");
  // Four groups of 300 parentheses add up to 1200 in all but never more than 300 open at once.
  for (int i = 0; i < 3; ++i) siblings += " AND " + nested(300, "b = ?");
  EXPECT_TRUE(parse_select(siblings).ok());

  // Alternating AND / OR under each level builds a deep tree, still accepted.
  std::string alternating = "a = ?";
  // Each pass wraps the previous text in one more pair. After 512 passes the innermost comparison
  // sits 512 deep, which is still within the limit.
  for (int i = 0; i < 512; ++i)
    alternating = "b = ? " + std::string(i % 2 ? "AND" : "OR") + " (" + alternating + ")";
  EXPECT_TRUE(parse_select("SELECT * FROM t WHERE " + alternating).ok());

  // All three inputs fail at the 513th open parenthesis, so the reported depth is 513 however many
  // follow. This holds even for text that never closes or reaches a comparison.
  for (const std::string& too_deep :
       {nested(513, "a = ?"), nested(100000, "a = ?"), std::string(1000000, '(')}) {
    Result<SqlSelect> refused = parse_select("SELECT * FROM t WHERE " + too_deep);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(),
              "query error: query filter nesting depth 513 exceeds maximum 512");
  }
}

}  // namespace
}  // namespace quill::sql
