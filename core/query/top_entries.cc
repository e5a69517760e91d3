/*
 * Selects the best `limit` rows of an ordered scan with a bounded max-heap ordered by `before`.
 * Until the heap is full, every candidate is pushed. After that, a candidate replaces the top only
 * when it comes before it, and is otherwise dropped. `finish` sorts the heap into entry order and
 * moves the rows out.
 */
#include "core/query/top_entries.h"

#include <algorithm>
#include <utility>

#include "core/query/value_access.h"

namespace quill {

TopEntries::TopEntries(FieldPath order_path, SortDirection direction, uint64_t limit)
    : order_path_(std::move(order_path)), direction_(direction), limit_(limit) {
  heap_.reserve(static_cast<size_t>(limit));
}

void TopEntries::add(std::string_view primary_key, const RowPtr& row) {
  scratch_.sort_key.clear();
  // Present values get missing = 0 and absent or non-scalar ones get 1, so in ascending order rows
  // with a sort key come before rows without one.
  scratch_.missing =
      append_stored_sort_key(value_at_path(*row, order_path_), scratch_.sort_key) ? 0 : 1;
  auto later = [this](const Kept& a, const Kept& b) { return before(a.entry, b.entry); };
  // When full, the candidate is compared with the top by hand in the same order as `before`, so a
  // dropped candidate costs no primary-key copy and no heap work.
  if (heap_.size() == limit_) {
    // Only the primary key is left to compare when the sort keys tie, so
    // it is copied only for a candidate that is kept.
    SpillEntry& top = heap_.front().entry;
    const int by_value = [&] {
      if (scratch_.missing != top.missing) return scratch_.missing < top.missing ? -1 : 1;
      const int c = scratch_.sort_key.compare(top.sort_key);
      return c != 0 ? c : primary_key.compare(top.primary_key);
    }();
    const int c = direction_ == SortDirection::Desc ? -by_value : by_value;
    // A result of zero or more means the candidate comes at or after the last kept entry, so it
    // cannot be among the best `limit` and is dropped.
    if (c >= 0) return;
    // pop_heap moves the top to the back, where its slot is overwritten in place; the push_heap
    // below restores the heap.
    std::pop_heap(heap_.begin(), heap_.end(), later);
    Kept& slot = heap_.back();
    // The swap hands the evicted entry's key buffer to scratch_, so the next call reuses its
    // capacity.
    std::swap(slot.entry.sort_key, scratch_.sort_key);
    slot.entry.missing = scratch_.missing;
    slot.entry.primary_key.assign(primary_key);
    slot.row = row;
  } else {
    Kept kept;
    kept.entry.missing = scratch_.missing;
    kept.entry.sort_key = std::move(scratch_.sort_key);
    scratch_.sort_key = std::string();
    kept.entry.primary_key.assign(primary_key);
    kept.row = row;
    heap_.push_back(std::move(kept));
  }
  std::push_heap(heap_.begin(), heap_.end(), later);
}

std::vector<RowPtr> TopEntries::finish() {
  // sort_heap with the heap's own comparator leaves the entries ascending under `before`, first in
  // entry order first.
  std::sort_heap(heap_.begin(), heap_.end(),
                 [this](const Kept& a, const Kept& b) { return before(a.entry, b.entry); });
  std::vector<RowPtr> rows;
  rows.reserve(heap_.size());
  for (Kept& kept : heap_) rows.push_back(std::move(kept.row));
  heap_.clear();
  return rows;
}

}  // namespace quill
