// The cursor executor. Without an order, rows come in production order; with
// one, an external sort spills sorted runs of (missing flag, sort key,
// primary key) entries to a private file and merges them on the way out,
// fetching each row again by its primary key. An ordered query whose limit
// fits in one run keeps its best entries in memory instead and writes no
// file; when its plan is an index range on the order field, the index walk
// itself gives the order and stops at the limit.
#include <memory>
#include <utility>

#include "core/query/candidates.h"
#include "core/query/execute.h"
#include "core/query/planner.h"
#include "core/query/query_start.h"
#include "core/query/external_sort.h"
#include "core/query/top_entries.h"
#include "core/query/value_access.h"

namespace quill {

namespace {

// What every cursor keeps: its own copy of the state (which shares every
// row) and the plan.
struct CursorSource {
  EngineState state;
  std::shared_ptr<const CollectionInfo> collection;
  QueryPlan plan;
  std::optional<uint64_t> limit;
};

// A cursor that gathers its whole result (rows shared, not copied) at the
// first `next` and hands it out one row at a time.
class GatheringCursor : public QueryCursor {
 public:
  Result<std::optional<RowPtr>> next() final {
    if (failure_) return *failure_;
    if (!gathered_) {
      gathered_ = true;
      Status status = gather(rows_);
      if (!status.ok()) {
        failure_ = std::move(status).error();
        rows_.clear();
        return *failure_;
      }
    }
    if (position_ == rows_.size()) return std::optional<RowPtr>();
    return std::optional<RowPtr>(std::move(rows_[position_++]));
  }

 protected:
  virtual Status gather(std::vector<RowPtr>& rows) = 0;

 private:
  std::optional<EngineError> failure_;  // returned again by every later call
  bool gathered_ = false;
  std::vector<RowPtr> rows_;
  size_t position_ = 0;
};

// Rows in production order; production stops at the limit.
class ProductionOrderCursor final : public GatheringCursor {
 public:
  explicit ProductionOrderCursor(CursorSource source) : source_(std::move(source)) {}

 private:
  Status gather(std::vector<RowPtr>& rows) override {
    const std::optional<uint64_t> limit = source_.limit;
    if (limit && *limit == 0) return ok_status();
    return produce_candidates(source_.state, *source_.collection, source_.plan,
                              [&](std::string_view, const RowPtr& row) {
                                rows.push_back(row);
                                return !limit || rows.size() < *limit;
                              });
  }

  CursorSource source_;
};

// An ordered cursor with a limit of at most one run's entries: the best
// `limit` candidates are selected in memory, in the order the external
// sort's merge gives.
class TopEntriesCursor final : public GatheringCursor {
 public:
  TopEntriesCursor(CursorSource source, OrderTerm order)
      : source_(std::move(source)), order_(std::move(order)) {}

 private:
  Status gather(std::vector<RowPtr>& rows) override {
    const uint64_t limit = *source_.limit;
    if (limit == 0) return ok_status();
    if (walks_in_order(source_.state, *source_.collection, source_.plan, order_.path)) {
      // The walk already gives the sorted order: its first rows are the
      // result, and it stops there.
      return produce_in_order(source_.state, *source_.collection, source_.plan, order_.direction,
                              [&](std::string_view, const RowPtr& row) {
                                rows.push_back(row);
                                return rows.size() < limit;
                              });
    }
    TopEntries top(order_.path, order_.direction, limit);
    QS_TRY(produce_candidates(source_.state, *source_.collection, source_.plan,
                              [&](std::string_view primary_key, const RowPtr& row) {
                                top.add(primary_key, row);
                                return true;
                              }));
    rows = top.finish();
    return ok_status();
  }

  CursorSource source_;
  OrderTerm order_;
};

class ExternalSortCursor final : public QueryCursor {
 public:
  ExternalSortCursor(CursorSource source, OrderTerm order, SpillOptions spill)
      : source_(std::move(source)), order_(std::move(order)), spill_options_(std::move(spill)) {}

  Result<std::optional<RowPtr>> next() override {
    if (failure_) return *failure_;
    Result<std::optional<RowPtr>> row = step();
    if (!row.ok()) failure_ = row.error();
    return row;
  }

 private:
  Result<std::optional<RowPtr>> step() {
    if (!sorter_) {
      sorter_.emplace(SpillStore::create(spill_options_), order_.direction);
      // All input is read, and every run written, before the first row.
      if (!source_.limit || *source_.limit > 0) QS_TRY(spill_input());
      QS_TRY(sorter_->finish());
    }
    const SpillEntry* head = sorter_->peek();
    if (!head || (source_.limit && yielded_ == *source_.limit)) return std::optional<RowPtr>();
    QS_ASSIGN_OR_RETURN(RowPtr row,
                        fetch_by_primary_key(source_.state, source_.collection->id,
                                             head->primary_key,
                                             plan_source_name(*source_.collection, source_.plan)));
    QS_TRY(sorter_->advance());
    ++yielded_;
    return std::optional<RowPtr>(std::move(row));
  }

  Status spill_input() {
    std::optional<EngineError> failure;
    QS_TRY(produce_candidates(
        source_.state, *source_.collection, source_.plan,
        [&](std::string_view primary_key, const RowPtr& row) {
          SpillEntry entry;
          entry.missing =
              append_stored_sort_key(value_at_path(*row, order_.path), entry.sort_key) ? 0 : 1;
          entry.primary_key = std::string(primary_key);
          Status added = sorter_->add(std::move(entry));
          if (added.ok()) return true;
          failure = std::move(added).error();
          return false;
        }));
    if (failure) return std::move(*failure);
    return ok_status();
  }

  CursorSource source_;
  OrderTerm order_;
  SpillOptions spill_options_;
  std::optional<ExternalSorter> sorter_;
  std::optional<EngineError> failure_;  // returned again by every later call
  uint64_t yielded_ = 0;
};

}  // namespace

Result<std::unique_ptr<QueryCursor>> open_query_cursor(const EngineState& state, QuerySpec spec,
                                                      const SpillOptions& spill) {
  QS_ASSIGN_OR_RETURN(const CollectionInfo* collection, start_query(state, spec));
  CursorSource source{state, state.catalog->collections().at(collection->id),
                      plan_query(collection->current().indexes, spec), spec.limit};
  if (spec.order && spec.limit && *spec.limit <= kRunEntries)
    return std::unique_ptr<QueryCursor>(
        std::make_unique<TopEntriesCursor>(std::move(source), std::move(*spec.order)));
  if (spec.order)
    return std::unique_ptr<QueryCursor>(
        std::make_unique<ExternalSortCursor>(std::move(source), std::move(*spec.order), spill));
  return std::unique_ptr<QueryCursor>(std::make_unique<ProductionOrderCursor>(std::move(source)));
}

}  // namespace quill
