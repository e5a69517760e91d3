/*
 * Turns a query spec into one of three plans, a collection scan, an index lookup or an index range
 * lookup. choose_index_access picks the access and residual_filter keeps what is left.
 * explain_query validates the spec through start_query before planning and rendering.
 */
#include "core/query/planner.h"

#include <utility>

#include "core/query/index_access.h"
#include "core/query/query_start.h"

namespace quill {

QueryPlan plan_query(const std::vector<IndexDef>& indexes, const QuerySpec& spec) {
  // Without a filter there is nothing for an index to answer, so the scan carries no filter.
  if (!spec.filter) return CollectionScanPlan{std::nullopt, spec.limit, spec.order};
  std::optional<IndexAccess> access = choose_index_access(indexes, *spec.filter);
  if (!access) return CollectionScanPlan{spec.filter, spec.limit, spec.order};
  std::optional<Predicate> residual = residual_filter(*spec.filter, access->answered);
  if (access->kind == IndexAccess::Kind::Lookup)
    return IndexLookupPlan{access->index->name, access->index->kind, std::move(access->key),
                           std::move(residual), spec.limit, spec.order};
  return IndexRangeLookupPlan{access->index->name, access->index->kind, std::move(access->lower),
                              std::move(access->upper), std::move(residual), spec.limit,
                              spec.order};
}

Result<std::string> explain_query(const EngineState& state, const QuerySpec& spec) {
  QS_ASSIGN_OR_RETURN(const CollectionInfo* collection, start_query(state, spec));
  return render_plan(plan_query(collection->current().indexes, spec));
}

}  // namespace quill
