// The handle's query operations: each runs against the state reads use (the
// open transaction's working state, else the committed state, else the
// attached handle's published snapshot).
#include "core/db/mod.h"
#include "core/query/planner.h"

namespace quill {

Result<std::vector<RowPtr>> Database::query(const QuerySpec& spec) const {
  QS_ASSIGN_OR_RETURN(StateView v, view());
  return execute_query(v.state(), spec);
}

Result<std::string> Database::explain(const QuerySpec& spec) const {
  QS_ASSIGN_OR_RETURN(StateView v, view());
  return explain_query(v.state(), spec);
}

Result<std::unique_ptr<QueryCursor>> Database::open_cursor(QuerySpec spec,
                                                           const SpillOptions& spill) const {
  QS_ASSIGN_OR_RETURN(StateView v, view());
  return open_query_cursor(v.state(), std::move(spec), spill);
}

}  // namespace quill
