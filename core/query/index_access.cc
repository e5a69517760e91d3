/*
 * Picks at most one index access for a query filter and works out what remains to be checked on
 * the rows that access yields. choose_index_access dispatches on the predicate kind. An equality
 * goes to lookup_for, an Or gets nothing, an And goes to access_for_and, which recurses into each
 * child before falling back to range_candidate, and the other kinds go straight to
 * range_candidate. range_candidate gathers comparisons and tries range_on_index on each index in
 * definition order, folding bounds through fold_into. The chosen access records the predicate it
 * answers, and residual_filter removes that predicate from the filter by structural equality.
 */
#include "core/query/index_access.h"

#include <utility>

namespace quill {

namespace {

// Only the four ordering comparisons with an Int64 or String value can bound a range. Eq and any
// other value tag return false here, so a Uint64, Float64 or Timestamp comparison never narrows an
// index range.
bool sets_bound(const Predicate& p) {
  switch (p.kind) {
    case PredicateKind::Lt:
    case PredicateKind::Lte:
    case PredicateKind::Gt:
    case PredicateKind::Gte:
      return p.value.tag() == TypeTag::Int64 || p.value.tag() == TypeTag::String;
    default:
      return false;
  }
}

// Folds a comparison into one bound. A lower bound keeps the greatest value,
// an upper bound the least; on equal values an exclusive bound replaces an
// inclusive one. Returns whether the bound answers the comparison (it set
// the bound or the bound implies it); a value that does not compare with the
// bound leaves it as it is and is not answered.
bool fold_into(std::optional<KeyBound>& bound, const ScalarValue& value, bool inclusive,
               bool lower) {
  // The first comparison on a side seeds the bound and is always counted as answered.
  if (!bound) {
    bound = KeyBound{value, inclusive};
    return true;
  }
  // Example for an exclusive lower bound of 18. A later >= 18 compares Equal, but the bound is not
  // inclusive, so the bound stays and the >= 18 still counts as answered. A later > 20 compares
  // Greater and replaces the bound. A String value against an Int64 bound gives Incomparable and
  // stays unanswered.
  const Ordering o = compare(value, bound->value);
  if (o == Ordering::Incomparable) return false;
  const Ordering tighter = lower ? Ordering::Greater : Ordering::Less;
  if (o == tighter || (o == Ordering::Equal && bound->inclusive && !inclusive))
    bound = KeyBound{value, inclusive};
  return true;
}

// The bounds the comparisons in `comparisons` on `index`'s path give, and
// which of them the bounds answer.
std::optional<IndexAccess> range_on_index(const IndexDef& index,
                                          const std::vector<const Predicate*>& comparisons) {
  IndexAccess access;
  access.kind = IndexAccess::Kind::Range;
  access.index = &index;
  std::vector<const Predicate*> consumed;
  for (const Predicate* p : comparisons) {
    // Eq children reach this loop but sets_bound rejects them. An equality on the indexed path
    // therefore never joins the range and is left for the residual.
    if (!p->is_comparison() || !(p->path == index.path) || !sets_bound(*p)) continue;
    const bool lower = p->kind == PredicateKind::Gt || p->kind == PredicateKind::Gte;
    const bool inclusive = p->kind == PredicateKind::Gte || p->kind == PredicateKind::Lte;
    if (fold_into(lower ? access.lower : access.upper, p->value, inclusive, lower))
      consumed.push_back(p);
  }
  // No comparison on this index's path produced a bounding value, so the caller moves on to the
  // next index.
  if (!access.lower && !access.upper) return std::nullopt;
  // consumed has at least one entry here, because setting a bound always records its comparison. A
  // single entry is answered as itself so that residual_filter can match it against a direct child
  // of an And.
  if (consumed.size() == 1) {
    access.answered = *consumed.front();
  } else {
    std::vector<Predicate> children;
    children.reserve(consumed.size());
    for (const Predicate* p : consumed) children.push_back(*p);
    access.answered = Predicate::all_of(std::move(children));
  }
  return access;
}

std::optional<IndexAccess> lookup_for(const std::vector<IndexDef>& indexes, const Predicate& eq) {
  for (const IndexDef& index : indexes) {
    if (!(index.path == eq.path)) continue;
    IndexAccess access;
    access.kind = IndexAccess::Kind::Lookup;
    access.index = &index;
    access.key = eq.value;
    access.answered = eq;
    return access;
  }
  return std::nullopt;
}

std::optional<IndexAccess> access_for_and(const std::vector<IndexDef>& indexes,
                                          const Predicate& conjunction) {
  std::optional<IndexAccess> unique_lookup;
  std::optional<IndexAccess> non_unique_lookup;
  for (const Predicate& child : conjunction.children) {
    // Recurses per child. An Or child yields nothing and an And child is planned as a whole. Only
    // a Lookup result is kept, so a child whose own access is a range plays no part here.
    std::optional<IndexAccess> access = choose_index_access(indexes, child);
    if (!access || access->kind != IndexAccess::Kind::Lookup) continue;
    if (access->index->kind == IndexKind::Unique)
      unique_lookup = std::move(access);  // the last one wins
    else if (!non_unique_lookup)
      non_unique_lookup = std::move(access);  // the first one wins
  }
  // Priority is any unique lookup, then a range over the direct comparison children, then the
  // first non-unique lookup. With no children every branch is empty and the result is nothing.
  if (unique_lookup) return unique_lookup;
  if (std::optional<IndexAccess> range = range_candidate(indexes, conjunction)) return range;
  return non_unique_lookup;
}

}  // namespace

std::optional<IndexAccess> range_candidate(const std::vector<IndexDef>& indexes,
                                           const Predicate& predicate) {
  std::vector<const Predicate*> comparisons;
  // Only direct comparison children of an And are gathered; nested And or Or children contribute
  // no bounds.
  if (predicate.kind == PredicateKind::And) {
    for (const Predicate& child : predicate.children)
      if (child.is_comparison()) comparisons.push_back(&child);
  } else if (predicate.is_comparison()) {
    comparisons.push_back(&predicate);
  }
  // Indexes are tried in definition order, and the first one whose path yields a bound wins, even
  // if a later index could answer more comparisons.
  for (const IndexDef& index : indexes)
    if (std::optional<IndexAccess> access = range_on_index(index, comparisons)) return access;
  return std::nullopt;
}

std::optional<IndexAccess> choose_index_access(const std::vector<IndexDef>& indexes,
                                               const Predicate& predicate) {
  switch (predicate.kind) {
    case PredicateKind::Eq:
      return lookup_for(indexes, predicate);
    case PredicateKind::Or:
      return std::nullopt;
    case PredicateKind::And:
      return access_for_and(indexes, predicate);
    default:
      return range_candidate(indexes, predicate);
  }
}

std::optional<Predicate> residual_filter(const Predicate& filter, const Predicate& answered) {
  // Matching goes through same_predicate, so a NaN equality never equals itself and stays in the
  // residual.
  if (same_predicate(filter, answered)) return std::nullopt;
  if (filter.kind != PredicateKind::And) return filter;
  std::vector<Predicate> rest;
  // Only direct children are compared, and every child equal to answered is dropped, duplicates
  // included. An answered predicate that sits only inside a nested child matches no direct child,
  // so every direct child stays.
  for (const Predicate& child : filter.children)
    if (!same_predicate(child, answered)) rest.push_back(child);
  // Collapses the remainder: nothing when every child was answered, the lone child unwrapped, and
  // otherwise a new And in child order.
  if (rest.empty()) return std::nullopt;
  if (rest.size() == 1) return std::move(rest.front());
  return Predicate::all_of(std::move(rest));
}

}  // namespace quill
