// Superblock slots: two 4096-byte slots at 32 (A) and 4128 (B). The slot with
// the larger generation is current; each update writes the other slot, so a
// torn slot write leaves the current one intact.
//
// Version 1 (written; read):
//
//   | Offset | Width | Field                     | Notes                              |
//   |--------|-------|---------------------------|------------------------------------|
//   | 0      | 4     | magic                     | "TSB0"                             |
//   | 4      | 2     | version                   | 1                                  |
//   | 6      | 2     | padding                   | zero                               |
//   | 8      | 8     | generation                | larger = current                   |
//   | 16     | 8     | anchor offset             | most recent anchor segment, or 0   |
//   | 24     | 4     | anchor payload length     | 18 when an anchor is recorded      |
//   | 28     | 1     | reserved                  | must be 0; copied on write         |
//   | 29     | 7     | padding                   | zero                               |
//   | 36     | 8     | checkpoint offset         | checkpoint segment, 0 = none       |
//   | 44     | 4     | checkpoint payload length | 0 = none                           |
//   | 48     | 4     | checksum                  | CRC-32C of bytes 0..48             |
//   | 52     | 4044  | padding                   | zero                               |
//
// Version 0 (read only): the same bytes 0..29, the checksum at 32..36 over
// bytes 0..32, and no checkpoint fields (read as 0).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/image/image_layout.h"
#include "core/result.h"
#include "core/storage.h"

namespace quill {

inline constexpr uint16_t kSuperblockVersion = 1;

struct SuperblockSlot {
  uint64_t generation = 0;
  uint64_t anchor_offset = 0;
  uint64_t checkpoint_offset = 0;
  uint32_t anchor_payload_length = 0;
  uint32_t checkpoint_payload_length = 0;
  uint8_t reserved = 0;

  bool operator==(const SuperblockSlot&) const = default;
};

// The 4096 bytes of `slot` as a version-1 slot.
std::string encode_superblock(const SuperblockSlot& slot);

// Checks, in this order: at least 4096 bytes (TruncatedSuperblock), the magic
// (BadSuperblockMagic), version at most 1 (UnsupportedVersion (0, version)),
// reserved byte 0 (UnsupportedVersion (0, byte)), the checksum
// (BadSuperblockChecksum).
Result<SuperblockSlot> decode_superblock(std::string_view bytes);

// A slot read without trusting its checksum: usable when the bytes are at
// least 4096 long, the magic matches and the version is at most 1.
struct SuperblockPeek {
  bool usable = false;
  uint64_t generation = 0;
};
SuperblockPeek peek_superblock(std::string_view bytes);

enum class SlotPosition : uint8_t { A, B };

inline uint64_t slot_offset(SlotPosition position) {
  return position == SlotPosition::A ? kSlotAOffset : kSlotBOffset;
}

// Both slots, each decoded and peeked.
struct SlotReading {
  Result<SuperblockSlot> decoded;
  SuperblockPeek peek;
};
struct SuperblockSlots {
  SlotReading a;
  SlotReading b;
};

// Reads 4096 bytes at 32 and at 4128; a read error is returned unchanged.
Result<SuperblockSlots> read_superblock_slots(const ByteStore& store);

struct CurrentSuperblock {
  SlotPosition position;
  SuperblockSlot slot;
};

// The current slot:
//   1. both decode: the larger generation, slot A on a tie;
//   2. only A decodes: A, unless B peeks usable with a larger generation;
//   3. only B decodes: B, unless A peeks usable with a larger generation;
//   4. neither decodes: BadSuperblockChecksum.
// A damaged slot that claims to be newer is an error (BadSuperblockChecksum),
// never a silent fall-back to the older slot.
Result<CurrentSuperblock> select_current_superblock(const SuperblockSlots& slots);

// The slot the next update writes: B when B does not decode, or when A
// decodes with a generation at least B's; otherwise A.
SlotPosition superblock_write_target(const SuperblockSlots& slots);

// Reads both slots and selects the current one.
Result<SuperblockSlot> read_current_superblock(const ByteStore& store);

}  // namespace quill
