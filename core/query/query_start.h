// The checks every query runs before planning.
#pragma once

#include "core/catalog/catalog.h"
#include "core/engine_state.h"
#include "core/query/query.h"
#include "core/result.h"

namespace quill {

// The `Query` error "query limit {} exceeds maximum 1048576" for a limit
// above `kMaxQueryLimit`, then `UnknownCollection`; else the collection.
Result<const CollectionInfo*> start_query(const EngineState& state, const QuerySpec& spec);

}  // namespace quill
