/*
 * Rejects a limit above kMaxQueryLimit before looking up the collection, so an oversized limit on
 * an unknown collection reports the limit error.
 */
#include "core/query/query_start.h"

#include <string>

namespace quill {

Result<const CollectionInfo*> start_query(const EngineState& state, const QuerySpec& spec) {
  if (spec.limit && *spec.limit > kMaxQueryLimit)
    return EngineError::query("query limit " + std::to_string(*spec.limit) + " exceeds maximum " +
                              std::to_string(kMaxQueryLimit));
  const CollectionInfo* collection = state.catalog->collection(spec.collection_id);
  if (!collection) return EngineError::unknown_collection(spec.collection_id);
  return collection;
}

}  // namespace quill
