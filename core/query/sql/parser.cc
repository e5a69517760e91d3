// A recursive-descent parser: one function per grammar rule, each failing at
// the first token that cannot fit with that rule's own message.
#include "core/query/sql/parser.h"

#include <utility>

#include "core/query/sql/tokenizer.h"

namespace quill::sql {
namespace {

// Folds only A–Z, so `lower_keyword` must already be lower case. Any other byte, including
// non-ASCII, has to match exactly.
bool equals_ignoring_ascii_case(std::string_view text, std::string_view lower_keyword) {
  if (text.size() != lower_keyword.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_keyword[i]) return false;
  }
  return true;
}

// Any token other than the five comparison symbols gives nothing, which comparison() turns into
// its operator error.
std::optional<PredicateKind> comparison_kind(TokenKind kind) {
  switch (kind) {
    case TokenKind::Eq: return PredicateKind::Eq;
    case TokenKind::Lt: return PredicateKind::Lt;
    case TokenKind::Lte: return PredicateKind::Lte;
    case TokenKind::Gt: return PredicateKind::Gt;
    case TokenKind::Gte: return PredicateKind::Gte;
    default: return std::nullopt;
  }
}

// A single cursor moves forward over the token vector. Each rule inspects current(), advances past
// what it accepts and returns at the first misfit, with no backtracking.
class Parser {
 public:
  Parser(std::string_view text, std::vector<Token> tokens)
      : text_(text), tokens_(std::move(tokens)) {}

  // WHERE, ORDER and LIMIT are tried once each in that fixed order. A clause out of order or
  // repeated is left unread and fails the trailing-token check.
  Result<SqlSelect> statement() {
    SqlSelect select;
    QS_TRY(expect_keyword("select"));
    QS_TRY(projection(select));
    QS_TRY(expect_keyword("from"));
    // The collection is a single identifier. A dot after it stays unread, so "FROM t.u" fails as
    // trailing tokens.
    if (current().kind != TokenKind::Identifier) return error("expected identifier");
    select.collection = std::string(text_of(current()));
    advance();
    if (at_keyword("where")) {
      advance();
      QS_ASSIGN_OR_RETURN(select.filter, or_expression());
    }
    if (at_keyword("order")) {
      advance();
      QS_ASSIGN_OR_RETURN(select.order, order_clause());
    }
    if (at_keyword("limit")) {
      advance();
      QS_ASSIGN_OR_RETURN(select.limit, limit_clause());
    }
    if (current().kind != TokenKind::End) return error("trailing tokens after SQL statement");
    // parameters_ counts every "?" that comparison() consumed. They are numbered from 0 in text
    // order.
    select.parameter_count = parameters_;
    return select;
  }

 private:
  // projection: "*" | path ("," path)*
  Status projection(SqlSelect& select) {
    if (current().kind == TokenKind::Star) {
      advance();
      return ok_status();
    }
    // This check comes before path() so that a leading comma or number gets the SELECT-specific
    // message instead of "expected identifier".
    if (current().kind != TokenKind::Identifier)
      return error("expected '*' or column list after SELECT");
    std::vector<FieldPath> columns;
    QS_ASSIGN_OR_RETURN(FieldPath first, path());
    columns.push_back(std::move(first));
    // Each comma must be followed by a path. "a,, b" therefore fails inside path() with "expected
    // identifier".
    while (current().kind == TokenKind::Comma) {
      advance();
      QS_ASSIGN_OR_RETURN(FieldPath next, path());
      columns.push_back(std::move(next));
    }
    select.columns = std::move(columns);
    return ok_status();
  }

  // path: identifier ("." identifier)*
  Result<FieldPath> path() {
    std::vector<std::string> segments;
    // The loop continues only while a dot follows an identifier. A trailing dot makes the next
    // pass fail with "expected identifier".
    while (true) {
      if (current().kind != TokenKind::Identifier) return error("expected identifier");
      segments.emplace_back(text_of(current()));
      advance();
      if (current().kind != TokenKind::Dot) break;
      advance();
    }
    return FieldPath(std::move(segments));
  }

  // or_expr: and_expr (OR and_expr)*
  Result<SqlPredicate> or_expression() {
    // Because OR chains are built over AND chains, AND binds tighter. "a=? OR b=? AND c=?" becomes
    // Or(a, And(b, c)).
    return chain("or", PredicateKind::Or, &Parser::and_expression);
  }

  // and_expr: primary (AND primary)*
  Result<SqlPredicate> and_expression() {
    return chain("and", PredicateKind::And, &Parser::primary);
  }

  // Operands joined by `keyword`: one operand stays as it is, two or more
  // become one node of `kind` holding them all in order.
  Result<SqlPredicate> chain(std::string_view keyword, PredicateKind kind,
                             Result<SqlPredicate> (Parser::*operand)()) {
    // Operands are collected into one flat node rather than nested pairs. Four ANDed comparisons
    // give a single And with four children.
    QS_ASSIGN_OR_RETURN(SqlPredicate first, (this->*operand)());
    if (!at_keyword(keyword)) return first;
    SqlPredicate node;
    node.kind = kind;
    node.children.push_back(std::move(first));
    while (at_keyword(keyword)) {
      advance();
      QS_ASSIGN_OR_RETURN(SqlPredicate next, (this->*operand)());
      node.children.push_back(std::move(next));
    }
    return node;
  }

  // primary: "(" or_expr ")" | path operator "?"
  Result<SqlPredicate> primary() {
    if (current().kind == TokenKind::LeftParen) {
      advance();
      // The counter rises before the check, so the 513th open parenthesis reports depth 513. An
      // error abandons the whole parse, so the counter is never unwound on failure.
      if (++depth_ > kMaxSqlNesting)
        return error("query filter nesting depth " + std::to_string(depth_) +
                     " exceeds maximum " + std::to_string(kMaxSqlNesting));
      QS_ASSIGN_OR_RETURN(SqlPredicate inner, or_expression());
      if (current().kind != TokenKind::RightParen) return error("expected ')'");
      advance();
      // The decrement waits until the matching ')' is consumed, so depth_ counts only enclosing
      // parentheses. Sibling groups each return to the same level.
      --depth_;
      return inner;
    }
    if (current().kind != TokenKind::Identifier) return error("expected predicate");
    return comparison();
  }

  Result<SqlPredicate> comparison() {
    SqlPredicate node;
    QS_ASSIGN_OR_RETURN(node.path, path());
    const Token& op = current();
    // An operator at the very end gets its own message. Below it, the token after the operator is
    // read, which End being last keeps in bounds.
    if (op.kind == TokenKind::End) return error("expected comparison operator");
    // The End token is last, so the operator position has a successor.
    if (tokens_[position_ + 1].kind != TokenKind::Parameter)
      return error("expected parameter '?'");
    // Because the "?" is checked before the operator kind, "a , 5" reports the missing parameter
    // while "a , ?" reports the bad operator.
    const std::optional<PredicateKind> kind = comparison_kind(op.kind);
    if (!kind) return error("expected one of '=', '<', '<=', '>', '>='");
    node.kind = *kind;
    // Indexes are assigned in the order comparisons are parsed, which is their order in the text.
    node.parameter = parameters_++;
    // The first advance steps past the operator and the second past the "?".
    advance();
    advance();
    return node;
  }

  // After ORDER: BY path [ASC | DESC]. Any other word ends the clause.
  Result<OrderTerm> order_clause() {
    QS_TRY(expect_keyword("by"));
    OrderTerm order;
    QS_ASSIGN_OR_RETURN(order.path, path());
    // The direction word is optional and defaults to ascending. Any other following word is left
    // for statement() to judge.
    if (at_keyword("desc")) {
      order.direction = SortDirection::Desc;
      advance();
    } else if (at_keyword("asc")) {
      advance();
    }
    return order;
  }

  // After LIMIT: the row count.
  Result<uint64_t> limit_clause() {
    const Token& count = current();
    // A word after LIMIT gets a distinct message. Every other non-integer, including "?" and the
    // end of input, gets the generic one.
    if (count.kind == TokenKind::Identifier) return error("LIMIT must be an integer");
    if (count.kind != TokenKind::Integer) return error("expected integer after LIMIT");
    // The tokenizer has already refused values that overflow uint64_t, so only the configured
    // maximum is checked here. The tests accept 1048576 and refuse 1048577.
    if (count.value > kMaxQueryLimit)
      return error("LIMIT " + std::to_string(count.value) + " exceeds maximum " +
                   std::to_string(kMaxQueryLimit));
    advance();
    return count.value;
  }

  Status expect_keyword(std::string_view lower_keyword) {
    if (!at_keyword(lower_keyword))
      return error("expected keyword " + std::string(lower_keyword));
    advance();
    return ok_status();
  }

  // Keywords are recognised only where a rule asks for one. Elsewhere the same words pass through
  // as ordinary identifiers.
  bool at_keyword(std::string_view lower_keyword) const {
    return current().kind == TokenKind::Identifier &&
           equals_ignoring_ascii_case(text_of(current()), lower_keyword);
  }

  const Token& current() const { return tokens_[position_]; }
  // The cursor never moves past the final End token, so current() stays in bounds however often
  // the rules advance at the end of input.
  void advance() {
    if (position_ + 1 < tokens_.size()) ++position_;
  }
  std::string_view text_of(const Token& token) const {
    // The returned views point into the caller's text, which therefore must outlive the parser.
    return text_.substr(token.offset, token.length);
  }
  static EngineError error(std::string message) { return EngineError::query(std::move(message)); }

  std::string_view text_;
  std::vector<Token> tokens_;  // ends with End
  size_t position_ = 0;
  size_t parameters_ = 0;
  uint32_t depth_ = 0;  // parentheses open around the current position
};

}  // namespace

// The whole text is tokenized first, so a bad character or integer is reported before any grammar
// error.
Result<SqlSelect> parse_select(std::string_view text) {
  QS_ASSIGN_OR_RETURN(std::vector<Token> tokens, tokenize(text));
  Parser parser(text, std::move(tokens));
  return parser.statement();
}

}  // namespace quill::sql
