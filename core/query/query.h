// The query model: a filter predicate over a row's scalars, one optional
// ordering term and an optional limit, for one collection.
//
// A comparison holds for a row when the row has a scalar at the path and
// `compare` (record/scalar.h) gives the wanted ordering against the value; a
// missing value, a Null, a list, an object or an Incomparable pair makes
// every comparison false. `And` holds when every child holds (an empty list
// holds), `Or` when some child holds (an empty list does not).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/record/packed_row.h"
#include "core/record/row_value.h"
#include "core/record/scalar.h"

namespace quill {

enum class PredicateKind : uint8_t { Eq, Lt, Lte, Gt, Gte, And, Or };

struct Predicate {
  PredicateKind kind = PredicateKind::And;
  FieldPath path;                   // comparisons only
  ScalarValue value;                // comparisons only
  std::vector<Predicate> children;  // And and Or only

  static Predicate comparison(PredicateKind kind, FieldPath path, ScalarValue value);
  static Predicate all_of(std::vector<Predicate> children);
  static Predicate any_of(std::vector<Predicate> children);

  bool is_comparison() const { return kind <= PredicateKind::Gte; }
};

// Whether `predicate` holds for `row`.
bool predicate_holds(const Predicate& predicate, const Row& row);
bool predicate_holds(const Predicate& predicate, const PackedRow& row);

// Planner equality: same kind, equal paths, values of the same kind with
// equal content (Float64 by IEEE equality, so NaN never equals NaN and -0.0
// equals +0.0), child lists equal element by element.
bool same_predicate(const Predicate& a, const Predicate& b);

enum class SortDirection : uint8_t { Asc, Desc };

struct OrderTerm {
  FieldPath path;
  SortDirection direction = SortDirection::Asc;
};

// The largest limit a query may carry.
inline constexpr uint64_t kMaxQueryLimit = 1048576;

struct QuerySpec {
  uint32_t collection_id = 0;
  std::optional<Predicate> filter;
  std::optional<OrderTerm> order;
  std::optional<uint64_t> limit;
};

}  // namespace quill
