// Evaluation and planner equality of predicates.
#include <cmath>
#include <cstring>
#include <utility>

#include "core/query/query.h"
#include "core/query/value_access.h"

namespace quill {

// Builds a leaf: children stay empty, while And and Or are built through all_of and any_of.
Predicate Predicate::comparison(PredicateKind kind, FieldPath path, ScalarValue value) {
  Predicate p;
  p.kind = kind;
  p.path = std::move(path);
  p.value = std::move(value);
  return p;
}

// Children keep the given order, which both evaluation and same_predicate follow.
Predicate Predicate::all_of(std::vector<Predicate> children) {
  Predicate p;
  p.kind = PredicateKind::And;
  p.children = std::move(children);
  return p;
}

Predicate Predicate::any_of(std::vector<Predicate> children) {
  Predicate p;
  p.kind = PredicateKind::Or;
  p.children = std::move(children);
  return p;
}

namespace {

// The stored value at the predicate's path compared with its value;
// Incomparable when the row holds no value there.
Ordering compare_at(const Row& row, const Predicate& predicate) {
  const RowValue* stored = value_at_path(row, predicate.path);
  if (!stored) return Ordering::Incomparable;
  return compare_stored(*stored, predicate.value);
}

Ordering compare_at(const PackedRow& row, const Predicate& predicate) {
  return compare_stored(value_at_path(row, predicate.path), predicate.value);
}

template <class AnyRow>
bool holds(const Predicate& predicate, const AnyRow& row) {
  switch (predicate.kind) {
    // An empty And holds and an empty Or does not, from each loop's fall-through result. Both
    // loops stop at the first child that decides the outcome.
    case PredicateKind::And:
      for (const Predicate& child : predicate.children)
        if (!holds(child, row)) return false;
      return true;
    case PredicateKind::Or:
      for (const Predicate& child : predicate.children)
        if (holds(child, row)) return true;
      return false;
    default:
      break;
  }
  // Reached only for leaf kinds. An Incomparable ordering matches none of the cases below, so
  // every comparison, Eq included, is false for it.
  const Ordering o = compare_at(row, predicate);
  switch (predicate.kind) {
    case PredicateKind::Eq:
      return o == Ordering::Equal;
    case PredicateKind::Lt:
      return o == Ordering::Less;
    case PredicateKind::Lte:
      return o == Ordering::Less || o == Ordering::Equal;
    case PredicateKind::Gt:
      return o == Ordering::Greater;
    case PredicateKind::Gte:
      return o == Ordering::Greater || o == Ordering::Equal;
    default:
      return false;
  }
}

}  // namespace

// Both row forms share the holds template and differ only in which compare_at overload it picks.
bool predicate_holds(const Predicate& predicate, const Row& row) { return holds(predicate, row); }

bool predicate_holds(const Predicate& predicate, const PackedRow& row) {
  return holds(predicate, row);
}

namespace {

// Same kind and equal content; Float64 by IEEE equality.
bool same_value(const ScalarValue& a, const ScalarValue& b) {
  // The tag check comes first, so Int64 1 and Uint64 1 differ. Float64 uses ==, so -0.0 matches
  // 0.0 and NaN matches nothing, itself included.
  if (a.tag() != b.tag()) return false;
  if (a.tag() == TypeTag::Float64)
    return std::get<double>(a.variant()) == std::get<double>(b.variant());
  return a == b;
}

}  // namespace

// Structural equality used by residual_filter. Leaves compare by path and value, And and Or by
// their children pairwise in order. So And(a, b) differs from And(b, a) and from And(a, b, b).
bool same_predicate(const Predicate& a, const Predicate& b) {
  if (a.kind != b.kind) return false;
  if (a.is_comparison()) return a.path == b.path && same_value(a.value, b.value);
  if (a.children.size() != b.children.size()) return false;
  for (size_t i = 0; i < a.children.size(); ++i)
    if (!same_predicate(a.children[i], b.children[i])) return false;
  return true;
}

}  // namespace quill
