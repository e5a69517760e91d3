// The database image: header, superblock slots and log together (see
// image_layout.h for the map). This header gathers the image's structures and
// the operations that span more than one of them: the anchor written with
// every superblock update, initialising a new image, and raising an old
// image's format minor.
//
// Anchor payload (the payload of an Anchor segment, 18 bytes):
//
//   | Offset | Width | Field      | Value                                   |
//   |--------|-------|------------|-----------------------------------------|
//   | 0      | 2     | version    | 0                                       |
//   | 2      | 8     | own offset | offset of the segment carrying it       |
//   | 10     | 8     | constant   | 50; written, never interpreted          |
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/image/file_header.h"
#include "core/image/image_layout.h"
#include "core/result.h"
#include "core/image/segment.h"
#include "core/storage.h"
#include "core/image/superblock.h"

namespace quill {

inline constexpr uint64_t kAnchorPayloadSize = 18;
inline constexpr uint64_t kAnchorConstant = 50;
// Length of a new image: the log start plus one anchor segment.
inline constexpr uint64_t kEmptyImageSize = kLogStart + kSegmentHeaderSize + kAnchorPayloadSize;  // 8274

struct AnchorPayload {
  uint64_t own_offset = 0;
  uint64_t constant = 0;
};

std::string encode_anchor_payload(uint64_t own_offset);
// Fewer than 18 bytes: TruncatedHeader (got, 18); version other than 0:
// UnsupportedVersion (0, version). The values are not interpreted.
Result<AnchorPayload> decode_anchor_payload(std::string_view bytes);

struct CheckpointPointer {
  uint64_t offset = 0;
  uint32_t payload_length = 0;
};

// Records the log's new end after a group write or a checkpoint:
//   1. c = max(store length, log_start);
//   2. appends an anchor segment at c whose payload names c;
//   3. reads both slots; the target is the slot that is not current
//      (superblock_write_target);
//   4. the new slot continues the current one with generation + 1
//      (saturating), keeping its checkpoint and reserved byte; when no slot
//      can be selected it starts over at generation 1 with no checkpoint;
//   5. `new_checkpoint`, when given, replaces the checkpoint pointer;
//   6. the anchor is c, length 18;
//   7. writes the slot as version 1 and syncs.
// Returns the slot written.
Result<SuperblockSlot> write_anchor_and_superblock(ByteStore& store, uint64_t log_start,
                                                   std::optional<CheckpointPointer> new_checkpoint);

// Appends `segments` (whole segments built with encode_segment, their framing
// checked as append_encoded checks it) followed by the anchor segment that
// names its own offset, with one write, then updates the superblock as
// write_anchor_and_superblock does (steps 3 to 7, one sync). The image ends
// up byte for byte as after append_encoded and write_anchor_and_superblock,
// with one write fewer.
Result<SuperblockSlot> append_with_anchor(ByteStore& store, uint64_t log_start,
                                          std::string segments);

// Turns an empty store into a new minor-6 image of 8274 bytes: header, slot A
// at generation 1, slot B at generation 0, then one anchor and slot B at
// generation 2, synced. The store must be empty.
Status initialize_empty_image(ByteStore& store);

// Turns a legacy header-only image (exactly 32 bytes, minor 2) into a minor-3
// image laid out like a new one. A header that does not decode fails with its
// error; any other length or minor fails with UnsupportedVersion (0, minor).
Status reinitialize_minor2_image(ByteStore& store);

// Whether the image holds nothing beyond a file header that decodes (at a
// minor other than 2, which has its own rule above): at most 8224 bytes, and
// every byte after the header zero. A database killed while an older build
// laid out its new image in place can be left so; nothing was ever
// committed in it.
Result<bool> holds_only_a_header(const ByteStore& store);

// Lays out such an image anew as an empty minor-6 image, in place. Each
// write keeps the image either blank after its header or a whole empty
// image, so an interrupted call leaves an image this call accepts again.
Status reinitialize_header_only_image(ByteStore& store);

// Raises the header's format minor; `minor` is the handle's copy. Each step
// reads and decodes the header, rewrites it with only the minor changed,
// syncs and then updates `minor`:
//   to 4 when minor < 4;  to 5 when minor <= 4;  to 6 when minor <= 5.
// `target` 6 runs the three steps in turn (before a group write or a
// checkpoint); `target` 5 runs the step to 5 alone (before a row operation
// prepares its payload); `target` 4 runs the step to 4. A step whose
// condition is false touches nothing; an error stops the sequence, leaving
// the header at the last completed step.
Status raise_format_minor(ByteStore& store, uint16_t& minor, uint16_t target);

}  // namespace quill
