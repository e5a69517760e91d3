// Builds a fresh database image in memory, group by group, for compaction.
//
// The result is byte for byte the image an empty in-memory database would
// hold after the same sequence of committed groups: header (minor 6), both
// superblock slots, and a log in which every group is followed by an anchor.
// Instead of rewriting a 4096-byte superblock slot after every group, the
// builder keeps both slots in memory, applies the same slot-selection rules,
// and writes the final slots once.
//
// The log of a fresh image:
//
//   | Group (each: TxnBegin, segments, TxnCommit, then an Anchor)      |
//   |------------------------------------------------------------------|
//   | per collection, ascending id: Catalog (create, version 1)        |
//   |   then Catalog (new version v) for v = 2 .. current version      |
//   | per row, in row-table order: IndexDelta (when the row has index  |
//   |   entries; more than one when they exceed one delta's bounds),   |
//   |   Record (insert under the current version)                      |
//
// Every catalog entry carries the collection's current field and index
// definitions. Transaction ids run 1, 2, ... in group order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/engine_state.h"
#include "core/pager.h"
#include "core/result.h"

namespace quill {

class ImageBuilder {
 public:
  ImageBuilder();

  // Appends one committed group holding the already framed segments, with
  // the next transaction id, followed by an anchor.
  void append_group(std::string_view framed_segments);

  // The finished image (slots written in).
  std::string finish() &&;

 private:
  void append_anchor_and_superblock();

  std::string image_;
  SuperblockSlot slot_a_;
  SuperblockSlot slot_b_;
  uint64_t last_txn_id_ = 0;
};

// The fresh image holding the collections and rows of `state` (see the log
// layout above). Every row passes the write path's checks again (validation
// under the current schema, encoding, unique indexes), so an image that
// could not be opened is never produced: the first failing row's error is
// returned.
Result<std::string> build_fresh_image(const EngineState& state);

}  // namespace quill
