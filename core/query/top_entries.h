// The first n rows of an ordered cursor query in entry order, kept in memory.
//
// An ordered cursor whose limit is at most the external sort's run size
// never needs more than `limit` entries at a time: a bounded max-heap keeps
// the best `limit` entries seen so far (the last of them on top), and each
// further candidate either displaces the top or is dropped. The order is the
// external sort's entry order (missing flag, sort-key bytes, primary-key
// bytes; negated for `Desc`), which is total because primary keys are
// unique, so the rows and their order are those the spilled runs' merge
// would give, with no file written or read.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/query/query.h"
#include "core/query/spill_run.h"
#include "core/record/packed_row.h"

namespace quill {

class TopEntries {
 public:
  // `limit` >= 1.
  TopEntries(FieldPath order_path, SortDirection direction, uint64_t limit);

  // Offers the next candidate row.
  void add(std::string_view primary_key, const RowPtr& row);
  // The kept rows in entry order; the selection is empty afterwards.
  std::vector<RowPtr> finish();

 private:
  struct Kept {
    SpillEntry entry;
    RowPtr row;
  };
  bool before(const SpillEntry& a, const SpillEntry& b) const {
    return compare_spill_entries(a, b, direction_) < 0;
  }

  FieldPath order_path_;
  SortDirection direction_;
  uint64_t limit_;
  std::vector<Kept> heap_;  // a max-heap: the last kept entry on top
  SpillEntry scratch_;      // the candidate's entry, reused
};

}  // namespace quill
