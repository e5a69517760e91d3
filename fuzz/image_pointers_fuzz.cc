// Builds images whose superblock slots and segments carry correct checksums
// around fuzzed contents, so the readers behind the checksums are reached:
// slot selection between two decodable slots, the anchor and checkpoint
// pointers a slot holds, anchor payloads, checkpoint loading from a pointer,
// and tail recovery over framed segments of every kind.
//
// Input:
//   byte 0                 format minor (3..6) of the header
//   2 x (1 + 44) bytes     slot A, then slot B: a mode byte, then bytes
//                          4..48 of the slot (version, generation, pointers)
//   then segments          [kind: 1 byte][length: 2 bytes LE][payload]
//
// Slot mode bits: 0 leaves the checksum as given (otherwise it is computed
// for the slot's version); 1 points the anchor at a segment; 2 points the
// checkpoint at a segment; 3 sets the checkpoint length to that segment's
// payload length. A pointed-at segment is chosen by the pointer's value
// modulo the segment count. A segment kind byte with the top bit set appends
// its bytes unframed (a torn tail); otherwise the kind is 1 + byte % 9.
//
// What must hold: the slot the next update writes is never the current one;
// a decoded anchor payload survives a round trip; a strict open that
// succeeds means an auto-truncate open succeeds with the same rows and cuts
// nothing; the image an auto-truncate open leaves opens strictly into the
// same state; every opened database reads back completely and takes a
// checkpoint that reopens with every row.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/mod.h"
#include "core/pager.h"
#include "core/testing/fuzz_checks.h"
#include "core/util/bytes.h"
#include "core/util/crc32c.h"

using namespace quill;

namespace {

constexpr size_t kSlotInputSize = 1 + 44;

void require(bool condition) {
  if (!condition) std::abort();
}

struct FramedLog {
  std::string bytes;
  std::vector<SegmentInfo> segments;  // offsets within the image
};

FramedLog frame_segments(const uint8_t* data, size_t size) {
  FramedLog log;
  size_t i = 0;
  while (i + 3 <= size) {
    const uint8_t kind = data[i];
    const size_t length = static_cast<size_t>(data[i + 1] | (data[i + 2] << 8));
    i += 3;
    const size_t n = std::min(length, size - i);
    const std::string_view payload(reinterpret_cast<const char*>(data + i), n);
    i += n;
    const uint64_t offset = kLogStart + log.bytes.size();
    if (kind & 0x80) {
      log.bytes.append(payload);
      continue;
    }
    const auto segment_kind = static_cast<SegmentKind>(1 + kind % 9);
    encode_segment(segment_kind, payload, log.bytes);
    log.segments.push_back(SegmentInfo{offset, n, crc32c(payload), segment_kind});
  }
  return log;
}

// Slot bytes from a mode byte and 44 bytes of fields.
std::string build_slot(const uint8_t* in, const FramedLog& log) {
  std::string slot(kSuperblockSize, '\0');
  auto* p = reinterpret_cast<unsigned char*>(slot.data());
  std::memcpy(p, "TSB0", 4);
  std::memcpy(p + 4, in + 1, 44);
  const uint8_t mode = in[0];
  const auto& segments = log.segments;
  if (!segments.empty()) {
    if (mode & 2) store_u64(p + 16, segments[load_u64(p + 16) % segments.size()].offset);
    if (mode & 4) {
      const SegmentInfo& target = segments[load_u64(p + 36) % segments.size()];
      store_u64(p + 36, target.offset);
      if (mode & 8) store_u32(p + 44, static_cast<uint32_t>(target.payload_length));
    }
  }
  if (!(mode & 1)) {
    const size_t checksum_at = load_u16(p + 4) == 0 ? 32 : 48;
    store_u32(p + checksum_at, crc32c(p, checksum_at));
  }
  return slot;
}

void check_slots(const VecStore& store) {
  auto slots = read_superblock_slots(store);
  require(slots.ok());
  auto current = select_current_superblock(*slots);
  if (!current.ok()) return;
  require(superblock_write_target(*slots) != current->position);

  const SuperblockSlot& slot = current->slot;
  if (slot.anchor_offset == 0) return;
  auto header = read_segment_header(store, slot.anchor_offset);
  if (!header.ok() || header->kind != SegmentKind::Anchor) return;
  auto payload = read_segment_payload(store, *header);
  if (!payload.ok()) return;
  auto anchor = decode_anchor_payload(*payload);
  if (!anchor.ok()) return;
  auto again = decode_anchor_payload(encode_anchor_payload(anchor->own_offset));
  require(again.ok() && again->own_offset == anchor->own_offset && again->constant == kAnchorConstant);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 + 2 * kSlotInputSize) return 0;
  const uint16_t minor = static_cast<uint16_t>(3 + data[0] % 4);
  const uint8_t* slot_a = data + 1;
  const uint8_t* slot_b = slot_a + kSlotInputSize;
  const size_t log_at = 1 + 2 * kSlotInputSize;
  const FramedLog log = frame_segments(data + log_at, size - log_at);

  std::string image = encode_header(minor);
  image += build_slot(slot_a, log);
  image += build_slot(slot_b, log);
  image += log.bytes;

  check_slots(VecStore(image));

  auto strict = Database::open_store(std::make_unique<VecStore>(image), RecoveryMode::Strict);
  auto db = Database::open_store(std::make_unique<VecStore>(image), RecoveryMode::AutoTruncate);
  if (strict.ok()) {
    require(db.ok());
    require((*db)->recovery_info().truncated_bytes == 0);
    fuzz::check_same_state(**strict, **db);
  }
  if (!db.ok()) return 0;
  fuzz::check_strict_reopen(**db);
  const size_t rows = fuzz::check_reads_everything(**db);
  fuzz::check_checkpoint_reopens(**db, rows);
  return 0;
}
