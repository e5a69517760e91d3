// Builds a fresh database image in memory, group by group, for compaction.
//
// The result is byte for byte the image an empty in-memory database would
// hold after the same sequence of committed groups: header (minor 6), both
// superblock slots, and a log in which every group is followed by an anchor.
// Instead of rewriting a 4096-byte superblock slot after every group, the
// builder keeps both slots in memory, applies the same slot-selection rules,
// and writes the final slots once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/pager.h"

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

}  // namespace quill
