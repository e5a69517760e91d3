// Choosing an index access for a filter, and the residual filter left to
// evaluate on the rows the access yields.
#pragma once

#include <optional>
#include <vector>

#include "core/index.h"
#include "core/query/query.h"
#include "core/record/field_type.h"

namespace quill {

// One way to answer (part of) a filter through one index.
struct IndexAccess {
  enum class Kind : uint8_t { Lookup, Range };
  Kind kind = Kind::Lookup;
  const IndexDef* index = nullptr;
  ScalarValue key;               // Lookup
  std::optional<KeyBound> lower;  // Range
  std::optional<KeyBound> upper;  // Range
  // What the access answers: the matched equality (Lookup), or the
  // comparisons the bounds answer (Range; one comparison, or an `And` of
  // several in child order).
  Predicate answered;
};

// The index access for `predicate` under the collection's indexes
// (definition order), if any:
//   Eq   the first index on its path gives a lookup;
//   Or   never;
//   Lt, Lte, Gt, Gte   the range candidate;
//   And  a unique lookup of a child (the last one), else the range candidate
//        of its direct comparisons, else a non-unique lookup of a child (the
//        first one).
std::optional<IndexAccess> choose_index_access(const std::vector<IndexDef>& indexes,
                                               const Predicate& predicate);

// The range candidate of a comparison, or of the direct comparison children
// of an `And`: the first index (definition order) on whose path an Int64 or
// String Lt/Lte/Gt/Gte value sets a bound. Only the comparisons the bounds
// answer are consumed: those that set a bound or were absorbed by one (a
// value of another kind than the bound, an equality or a value kind that
// sets no bound stays for the residual filter).
std::optional<IndexAccess> range_candidate(const std::vector<IndexDef>& indexes,
                                           const Predicate& predicate);

// The part of `filter` left to check once `answered` is answered by an
// index: nothing when the filter is `answered`; for an `And`, its children
// other than `answered` (nothing, the one child, or an `And` of them);
// otherwise the whole filter.
std::optional<Predicate> residual_filter(const Predicate& filter, const Predicate& answered);

}  // namespace quill
