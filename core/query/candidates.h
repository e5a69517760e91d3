// Producing the candidate rows of a plan: a scan of the collection in
// primary-key byte order, an index lookup or an index range, each row
// passing the plan's filter or residual filter. Rows are visited in place
// (shared, never copied), and production stops as soon as the visitor says
// so.
#pragma once

#include <functional>
#include <string_view>

#include "core/catalog/catalog.h"
#include "core/engine_state.h"
#include "core/query/planner.h"
#include "core/result.h"

namespace quill {

// Receives (primary-key bytes, row); returns false to stop production.
using CandidateVisitor = std::function<bool(std::string_view primary_key, const RowPtr& row)>;

// Visits the candidate rows of `plan` over `collection` in production order.
// An index entry naming a row the table lacks fails with `IndexRowMissing`
// (rows visited before it have been visited). An index lookup yields only
// rows whose indexed value equals the key under the value order, so an
// equality with NaN, or with a value of another kind than the field's,
// matches no row as it matches none in a scan.
Status produce_candidates(const EngineState& state, const CollectionInfo& collection,
                          const QueryPlan& plan, const CandidateVisitor& visit);

// Whether `plan` can produce its rows in the order of a sort on
// `order_path` (sort key, then primary-key bytes, both negated for `Desc`):
// an index range on that very path whose keys are walked in value order.
// Then `produce_in_order` gives them so, and its first n rows are the first
// n of the sorted result.
bool walks_in_order(const EngineState& state, const CollectionInfo& collection,
                    const QueryPlan& plan, const FieldPath& order_path);

// The candidate rows of such a plan in `direction`'s order.
Status produce_in_order(const EngineState& state, const CollectionInfo& collection,
                        const QueryPlan& plan, SortDirection direction,
                        const CandidateVisitor& visit);

// The name an `IndexRowMissing` of this plan carries: the index of an index
// plan, else the collection's primary field (empty when it has none).
std::string_view plan_source_name(const CollectionInfo& collection, const QueryPlan& plan);

}  // namespace quill
