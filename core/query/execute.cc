// The materialising executor.
#include "core/query/execute.h"

#include <utility>

#include "core/query/candidates.h"
#include "core/query/planner.h"
#include "core/query/query_start.h"
#include "core/query/row_order.h"
#include "core/query/value_access.h"

namespace quill {

namespace {

std::optional<FieldPath> primary_path(const CollectionInfo& collection) {
  if (!collection.primary_field) return std::nullopt;
  return FieldPath::single(*collection.primary_field);
}

}  // namespace

Result<std::vector<RowPtr>> execute_query(const EngineState& state, const QuerySpec& spec) {
  QS_ASSIGN_OR_RETURN(const CollectionInfo* collection, start_query(state, spec));
  if (spec.limit && *spec.limit == 0) return std::vector<RowPtr>();
  const QueryPlan plan = plan_query(collection->current().indexes, spec);

  if (spec.order) {
    OrderedRows ordered(*spec.order, primary_path(*collection), spec.limit);
    if (spec.limit && walks_in_order(state, *collection, plan, spec.order->path)) {
      // Rows come in value order, but rows of equal value come in
      // primary-key byte order, not in the primary-key value order that
      // breaks ties here. So once `limit` rows are in, production goes on
      // through the rows that tie with the last of them and stops at the
      // first value past it; the ordering then picks among them.
      const FieldPath& path = spec.order->path;
      uint64_t taken = 0;
      std::string boundary;
      std::string key;
      QS_TRY(produce_in_order(state, *collection, plan, spec.order->direction,
                              [&](std::string_view, const RowPtr& row) {
        if (taken >= *spec.limit) {
          key.clear();
          append_stored_sort_key(value_at_path(*row, path), key);
          if (key != boundary) return false;
        }
        ordered.add(row);
        if (++taken == *spec.limit) append_stored_sort_key(value_at_path(*row, path), boundary);
        return true;
      }));
      return ordered.finish();
    }
    QS_TRY(produce_candidates(state, *collection, plan, [&](std::string_view, const RowPtr& row) {
      ordered.add(row);
      return true;
    }));
    return ordered.finish();
  }

  // Without an order the first `limit` rows in production order are the
  // result, so production stops once it has them.
  std::vector<RowPtr> rows;
  QS_TRY(produce_candidates(state, *collection, plan, [&](std::string_view, const RowPtr& row) {
    rows.push_back(row);
    return !spec.limit || rows.size() < *spec.limit;
  }));
  return rows;
}

Result<RowPtr> fetch_by_primary_key(const EngineState& state, uint32_t collection_id,
                                    std::string_view primary_key, std::string_view index_name) {
  RowPtr row = state.rows.find_ptr(collection_id, primary_key);
  if (!row) return EngineError::index_row_missing(std::string(index_name), collection_id);
  return row;
}

}  // namespace quill
