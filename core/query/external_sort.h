// The external sort of an ordered cursor: entries are buffered, written as
// sorted runs to a spill store, and merged back in entry order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/image/segment.h"
#include "core/query/spill_file.h"
#include "core/query/spill_run.h"
#include "core/result.h"

namespace quill {

// Entries held in memory before a run is written.
inline constexpr size_t kRunEntries = 2048;

class ExternalSorter {
 public:
  // `max_run_bytes`: the largest run payload (a segment's largest payload).
  ExternalSorter(SpillStore store, SortDirection direction,
                 uint64_t max_run_bytes = kMaxSegmentPayload);

  // Buffers one entry. The buffer is written as a run when it holds
  // `kRunEntries` entries, and before an entry that would take the run past
  // `max_run_bytes`.
  Status add(SpillEntry entry);
  // Writes the last run and reads the head entry of every run.
  Status finish();
  // The smallest entry not yet taken, or nothing when every run is done.
  // Valid until the next call.
  const SpillEntry* peek() const;
  // Drops the smallest entry and reads the next one of its run.
  Status advance();

  size_t run_count() const { return runs_.size(); }

 private:
  Status write_run();
  bool comes_after(size_t a, size_t b) const;

  SpillStore store_;
  SortDirection direction_;
  uint64_t max_run_bytes_;
  std::vector<SpillEntry> buffer_;
  uint64_t buffer_bytes_ = 0;
  std::vector<SpillRun> runs_;
  std::vector<SpillRunReader> readers_;
  std::vector<SpillEntry> heads_;  // the current head entry of each run
  std::vector<size_t> heap_;       // runs with a head, the smallest head on top
};

}  // namespace quill
