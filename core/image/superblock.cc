/*
 * Encodes, decodes and chooses between the two superblock slots. encode_superblock writes version
 * 1, while decode_superblock also reads version 0, whose checksum sits earlier and which has no
 * checkpoint fields. read_superblock_slots pairs each slot's full decode with a peek that skips
 * the checksum; select_current_superblock uses the peek of a slot that fails to decode to refuse a
 * fall-back when that slot claims a newer generation, and superblock_write_target picks the slot
 * the next update overwrites.
 */
#include "core/image/superblock.h"

#include <cstring>

#include "core/util/bytes.h"
#include "core/util/crc32c.h"

namespace quill {
namespace {

constexpr char kSuperblockMagic[4] = {'T', 'S', 'B', '0'};

// Checksum position and covered length per version.
constexpr size_t kV0ChecksumAt = 32;
constexpr size_t kV1ChecksumAt = 48;

// Keeps no view of `bytes`: the decoded slot and the peek hold plain integers, so the caller may
// reuse the buffer.
SlotReading read_slot(std::string_view bytes) {
  return SlotReading{decode_superblock(bytes), peek_superblock(bytes)};
}

}  // namespace

std::string encode_superblock(const SuperblockSlot& slot) {
  // Starts all zero, so padding and every byte past the checksum stay zero.
  std::string out(kSuperblockSize, '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  std::memcpy(p, kSuperblockMagic, 4);
  store_u16(p + 4, kSuperblockVersion);
  store_u64(p + 8, slot.generation);
  store_u64(p + 16, slot.anchor_offset);
  store_u32(p + 24, slot.anchor_payload_length);
  p[28] = slot.reserved;
  store_u64(p + 36, slot.checkpoint_offset);
  store_u32(p + 44, slot.checkpoint_payload_length);
  store_u32(p + kV1ChecksumAt, crc32c(p, kV1ChecksumAt));
  return out;
}

Result<SuperblockSlot> decode_superblock(std::string_view bytes) {
  if (bytes.size() < kSuperblockSize) return EngineError::truncated_superblock(bytes.size(), kSuperblockSize);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  if (std::memcmp(p, kSuperblockMagic, 4) != 0) return EngineError::bad_superblock_magic({p[0], p[1], p[2], p[3]});
  const uint16_t version = load_u16(p + 4);
  if (version > kSuperblockVersion) return EngineError::unsupported_version(0, version);
  // The reserved byte is checked before the checksum, so a nonzero byte reports UnsupportedVersion
  // even when the checksum is also wrong.
  if (p[28] != 0) return EngineError::unsupported_version(0, p[28]);
  // Example: a version 0 slot keeps its checksum at 32 over bytes 0..32, and bytes 36..48 are
  // neither covered nor read.
  const size_t checksum_at = version == 0 ? kV0ChecksumAt : kV1ChecksumAt;
  if (load_u32(p + checksum_at) != crc32c(p, checksum_at)) return EngineError::bad_superblock_checksum();

  SuperblockSlot slot;
  slot.generation = load_u64(p + 8);
  slot.anchor_offset = load_u64(p + 16);
  slot.anchor_payload_length = load_u32(p + 24);
  slot.reserved = p[28];
  // A version 0 slot leaves both checkpoint fields at 0.
  if (version >= 1) {
    slot.checkpoint_offset = load_u64(p + 36);
    slot.checkpoint_payload_length = load_u32(p + 44);
  }
  return slot;
}

SuperblockPeek peek_superblock(std::string_view bytes) {
  // Neither the reserved byte nor the checksum is checked here, so a torn slot can still report
  // its generation.
  if (bytes.size() < kSuperblockSize) return {};
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  if (std::memcmp(p, kSuperblockMagic, 4) != 0 || load_u16(p + 4) > kSuperblockVersion) return {};
  return SuperblockPeek{true, load_u64(p + 8)};
}

Result<SuperblockSlots> read_superblock_slots(const ByteStore& store) {
  std::string buf(kSuperblockSize, '\0');
  // Slot A is decoded before the buffer is reused for slot B; a failed read of either returns at
  // once.
  QS_TRY(store.read_at(kSlotAOffset, buf.data(), buf.size()));
  SlotReading a = read_slot(buf);
  QS_TRY(store.read_at(kSlotBOffset, buf.data(), buf.size()));
  return SuperblockSlots{std::move(a), read_slot(buf)};
}

Result<CurrentSuperblock> select_current_superblock(const SuperblockSlots& slots) {
  const bool a_ok = slots.a.decoded.ok();
  const bool b_ok = slots.b.decoded.ok();
  if (a_ok && b_ok) {
    const SuperblockSlot& a = slots.a.decoded.value();
    const SuperblockSlot& b = slots.b.decoded.value();
    if (b.generation > a.generation) return CurrentSuperblock{SlotPosition::B, b};
    return CurrentSuperblock{SlotPosition::A, a};
  }
  if (a_ok) {
    const SuperblockSlot& a = slots.a.decoded.value();
    // Example: A decodes at generation 5 and B fails its checksum but peeks generation 6: an error
    // rather than a quiet return of A.
    if (slots.b.peek.usable && slots.b.peek.generation > a.generation)
      return EngineError::bad_superblock_checksum();
    return CurrentSuperblock{SlotPosition::A, a};
  }
  if (b_ok) {
    const SuperblockSlot& b = slots.b.decoded.value();
    if (slots.a.peek.usable && slots.a.peek.generation > b.generation)
      return EngineError::bad_superblock_checksum();
    return CurrentSuperblock{SlotPosition::B, b};
  }
  return EngineError::bad_superblock_checksum();
}

SlotPosition superblock_write_target(const SuperblockSlots& slots) {
  // Example: A and B both at 7 makes A current on the tie, so B is written; A at 7 and B at 8
  // writes A.
  if (!slots.b.decoded.ok()) return SlotPosition::B;
  if (slots.a.decoded.ok() && slots.a.decoded.value().generation >= slots.b.decoded.value().generation)
    return SlotPosition::B;
  return SlotPosition::A;
}

Result<SuperblockSlot> read_current_superblock(const ByteStore& store) {
  QS_ASSIGN_OR_RETURN(const SuperblockSlots slots, read_superblock_slots(store));
  // The position is dropped; only the chosen slot's fields are returned.
  QS_ASSIGN_OR_RETURN(CurrentSuperblock current, select_current_superblock(slots));
  return current.slot;
}

}  // namespace quill

