// Read execution: runs a query against an engine state.
//
// Candidate rows come from the plan (a scan of the collection, an index
// lookup or an index range), pass the filter or residual filter, and are
// then ordered and limited. Results share the stored rows (`RowPtr`): no row
// is copied, and rows that fail the filter are never touched beyond the
// filter's reads.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine_state.h"
#include "core/query/query.h"
#include "core/result.h"

namespace quill {

// The materialising executor: every result row, ordered and limited.
// Fails with the limit's `Query` error, `UnknownCollection`, or
// `IndexRowMissing` when an index names a row the table does not hold (no
// partial result).
Result<std::vector<RowPtr>> execute_query(const EngineState& state, const QuerySpec& spec);

// The row `primary_key` names, or `IndexRowMissing` naming `index_name` and
// the collection.
Result<RowPtr> fetch_by_primary_key(const EngineState& state, uint32_t collection_id,
                                    std::string_view primary_key, std::string_view index_name);

// The row cut down to `fields`, in order: a missing value is left out, a
// longer path builds nested objects, and objects reached by two paths merge
// member by member.
Row project_row(const Row& row, const std::vector<FieldPath>& fields);
Row project_row(const PackedRow& row, const std::vector<FieldPath>& fields);

// Where the external sort of an ordered cursor query spills its runs.
struct SpillOptions {
  // The folder for the spill file; empty means the platform's temporary
  // directory.
  std::string directory;
};

// The cursor executor: yields the result rows one at a time. An ordered
// cursor sorts externally (runs of at most 2048 entries and 64 MiB spilled to
// a private temporary file, merged on the way out); the spill file is removed
// as soon as it is open, so nothing is left behind whatever happens. With a
// limit of at most 2048 rows the best entries are selected in memory in the
// same order, and no file is made. The
// input is read at the first `next`; an error ends the cursor, and every
// later `next` returns it again.
class QueryCursor {
 public:
  virtual ~QueryCursor() = default;
  // The next row; nothing at the end.
  virtual Result<std::optional<RowPtr>> next() = 0;
};

// Opens a cursor over its own copy of `state` (copying a state is cheap and
// shares every row), so the cursor stays valid whatever happens to the
// handle afterwards.
Result<std::unique_ptr<QueryCursor>> open_query_cursor(const EngineState& state, QuerySpec spec,
                                                      const SpillOptions& spill = {});

}  // namespace quill
