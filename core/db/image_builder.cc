#include "core/db/image_builder.h"

#include <limits>

#include "core/checkpoint.h"

namespace quill {

ImageBuilder::ImageBuilder() {
  image_ = encode_header(kCurrentFormatMinor);
  image_.resize(kLogStart, '\0');
  slot_a_.generation = 1;
  slot_b_.generation = 0;
  append_anchor_and_superblock();
}

void ImageBuilder::append_anchor_and_superblock() {
  const uint64_t anchor_offset = image_.size();
  encode_segment(SegmentKind::Anchor, encode_anchor_payload(anchor_offset), image_);
  // Both slots always decode here: the current one has the larger
  // generation (A on a tie) and the other one is overwritten.
  const SuperblockSlot& current = slot_b_.generation > slot_a_.generation ? slot_b_ : slot_a_;
  SuperblockSlot next = current;
  if (next.generation != std::numeric_limits<uint64_t>::max()) ++next.generation;
  next.anchor_offset = anchor_offset;
  next.anchor_payload_length = static_cast<uint32_t>(kAnchorPayloadSize);
  SuperblockSlot& target = slot_a_.generation >= slot_b_.generation ? slot_b_ : slot_a_;
  target = next;
}

void ImageBuilder::append_group(std::string_view framed_segments) {
  const uint64_t txn_id = ++last_txn_id_;
  encode_segment(SegmentKind::TxnBegin, encode_txn_marker(txn_id), image_);
  image_.append(framed_segments);
  encode_segment(SegmentKind::TxnCommit, encode_txn_marker(txn_id), image_);
  append_anchor_and_superblock();
}

std::string ImageBuilder::finish() && {
  const std::string a = encode_superblock(slot_a_);
  const std::string b = encode_superblock(slot_b_);
  image_.replace(kSlotAOffset, kSuperblockSize, a);
  image_.replace(kSlotBOffset, kSuperblockSize, b);
  return std::move(image_);
}

}  // namespace quill
