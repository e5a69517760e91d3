/*
 * Sorts entries that may not fit in memory. add buffers entries and writes each full buffer as a
 * sorted run into the spill store, and finish writes the last run and reads the first entry of
 * every run. peek and advance then merge the runs through a heap of run indices, ordered by each
 * run's current head. The calls must come as adds, then finish, then peek and advance, because
 * only finish fills heads_ and heap_.
 */
#include "core/query/external_sort.h"

#include <algorithm>
#include <string>
#include <utility>

namespace quill {

ExternalSorter::ExternalSorter(SpillStore store, SortDirection direction, uint64_t max_run_bytes)
    : store_(std::move(store)), direction_(direction), max_run_bytes_(max_run_bytes) {
  buffer_.reserve(kRunEntries);
}

Status ExternalSorter::add(SpillEntry entry) {
  const uint64_t size = spill_entry_size(entry);
  // The size check is skipped on an empty buffer, so a single entry larger than max_run_bytes
  // still forms a run of its own.
  if (!buffer_.empty() && buffer_bytes_ + size > max_run_bytes_) QS_TRY(write_run());
  buffer_.push_back(std::move(entry));
  buffer_bytes_ += size;
  if (buffer_.size() == kRunEntries) QS_TRY(write_run());
  return ok_status();
}

Status ExternalSorter::write_run() {
  std::sort(buffer_.begin(), buffer_.end(), [this](const SpillEntry& a, const SpillEntry& b) {
    return compare_spill_entries(a, b, direction_) < 0;
  });
  std::string payload;
  payload.reserve(static_cast<size_t>(buffer_bytes_));
  for (const SpillEntry& entry : buffer_) append_spill_entry(entry, payload);
  buffer_.clear();
  buffer_bytes_ = 0;
  QS_ASSIGN_OR_RETURN(SpillRun run, store_.append_run(payload));
  runs_.push_back(run);
  return ok_status();
}

// Used as the ordering for the std heap functions, which keep the greatest element on top. With
// "comes after" as that ordering, the top is the run whose head comes first in the sort direction.
bool ExternalSorter::comes_after(size_t a, size_t b) const {
  return compare_spill_entries(heads_[a], heads_[b], direction_) > 0;
}

Status ExternalSorter::finish() {
  if (!buffer_.empty()) QS_TRY(write_run());
  buffer_.shrink_to_fit();
  readers_.reserve(runs_.size());
  heads_.resize(runs_.size());
  for (size_t i = 0; i < runs_.size(); ++i) {
    QS_ASSIGN_OR_RETURN(SpillRunReader reader, store_.open_run(runs_[i]));
    readers_.push_back(std::move(reader));
    QS_ASSIGN_OR_RETURN(const bool has_head, readers_[i].next(heads_[i]));
    if (has_head) heap_.push_back(i);
  }
  std::make_heap(heap_.begin(), heap_.end(), [this](size_t a, size_t b) { return comes_after(a, b); });
  return ok_status();
}

const SpillEntry* ExternalSorter::peek() const {
  return heap_.empty() ? nullptr : &heads_[heap_.front()];
}

Status ExternalSorter::advance() {
  if (heap_.empty()) return ok_status();
  auto later = [this](size_t a, size_t b) { return comes_after(a, b); };
  std::pop_heap(heap_.begin(), heap_.end(), later);
  const size_t run = heap_.back();
  heap_.pop_back();
  // The run's next entry replaces its head in place. A run with no entries left leaves the heap
  // for good.
  QS_ASSIGN_OR_RETURN(const bool more, readers_[run].next(heads_[run]));
  if (more) {
    heap_.push_back(run);
    std::push_heap(heap_.begin(), heap_.end(), later);
  }
  return ok_status();
}

}  // namespace quill
