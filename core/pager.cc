/*
 * Builds and updates the image around its log. A new image gets a header, two superblock slots and
 * a first anchor. Each log append or checkpoint ends with an anchor segment that names its own
 * offset, then a superblock slot naming that anchor, written into the slot that is not current and
 * synced. Format-minor raises patch only the header's minor field, one synced step at a time, and
 * move the caller's copy of the minor only after each step's sync.
 */
#include "core/pager.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/util/bytes.h"

namespace quill {
namespace {

constexpr uint16_t kAnchorVersion = 0;

// Writes header (at `minor`), an 8224-byte skeleton with both slots, and the
// first anchor. Slot A starts at generation 1 and slot B at 0, so the anchor
// update lands in B at generation 2.
Status lay_out_new_image(ByteStore& store, uint16_t minor) {
  QS_TRY(store.write_at(0, encode_header(minor)));
  // Writing the byte just before kLogStart sizes the store to kLogStart before any slot is
  // written.
  QS_TRY(store.write_at(kLogStart - 1, std::string_view("\0", 1)));
  SuperblockSlot a;
  a.generation = 1;
  QS_TRY(store.write_at(kSlotAOffset, encode_superblock(a)));
  QS_TRY(store.write_at(kSlotBOffset, encode_superblock(SuperblockSlot{})));
  // A at generation 1 beats B at 0, so this update targets B at generation 2. The store is
  // kLogStart long, so the anchor lands at 8224 and the image ends at kEmptyImageSize (8274).
  QS_TRY(write_anchor_and_superblock(store, kLogStart, std::nullopt));
  // This sync follows the one inside the superblock update, so a new layout issues two syncs in
  // all.
  return store.sync();
}

// One raise step: rewrite the stored header with only the minor changed.
Status rewrite_minor(ByteStore& store, uint16_t& minor, uint16_t new_minor) {
  char bytes[kFileHeaderSize];
  QS_TRY(store.read_at(0, bytes, sizeof bytes));
  // The header is decoded before anything is written, so an image with a bad magic or unsupported
  // version is left untouched and its decode error is returned.
  QS_TRY(decode_header(std::string_view(bytes, sizeof bytes)));
  // Offset 6 holds the minor; bytes 0..6 and 8..32 go back exactly as read.
  store_u16(reinterpret_cast<unsigned char*>(bytes) + 6, new_minor);
  QS_TRY(store.write_at(0, std::string_view(bytes, sizeof bytes)));
  QS_TRY(store.sync());
  // The caller's minor moves only after the sync succeeded; a failed write or sync leaves it at
  // the old value.
  minor = new_minor;
  return ok_status();
}

// Each step decides from the caller's copy of the minor, not from the stored header.
Status raise_to_4(ByteStore& store, uint16_t& minor) {
  return minor < 4 ? rewrite_minor(store, minor, 4) : ok_status();
}
Status raise_to_5(ByteStore& store, uint16_t& minor) {
  return minor <= 4 ? rewrite_minor(store, minor, 5) : ok_status();
}
Status raise_to_6(ByteStore& store, uint16_t& minor) {
  return minor <= 5 ? rewrite_minor(store, minor, 6) : ok_status();
}

// Steps 3 to 7 of write_anchor_and_superblock, for the anchor at
// `anchor_offset`: writes the slot that is not current and syncs.
Result<SuperblockSlot> write_superblock_naming(ByteStore& store, uint64_t anchor_offset,
                                               std::optional<CheckpointPointer> new_checkpoint) {
  QS_ASSIGN_OR_RETURN(const SuperblockSlots slots, read_superblock_slots(store));
  const SlotPosition target = superblock_write_target(slots);
  const Result<CurrentSuperblock> current = select_current_superblock(slots);

  SuperblockSlot next;  // a failed selection starts over: generation 1, no checkpoint
  next.generation = 1;
  if (current.ok()) {
    const SuperblockSlot& cur = current.value().slot;
    // The generation goes up by one, e.g. current 2 gives 3. At UINT64_MAX it stays put instead of
    // wrapping to 0, which would make the new slot lose selection to the old one.
    next.generation = cur.generation == std::numeric_limits<uint64_t>::max() ? cur.generation : cur.generation + 1;
    next.checkpoint_offset = cur.checkpoint_offset;
    next.checkpoint_payload_length = cur.checkpoint_payload_length;
    next.reserved = cur.reserved;
  }
  // A new checkpoint replaces both checkpoint fields. Otherwise the current slot's pointer is
  // kept, or none after a failed selection.
  if (new_checkpoint) {
    next.checkpoint_offset = new_checkpoint->offset;
    next.checkpoint_payload_length = new_checkpoint->payload_length;
  }
  next.anchor_offset = anchor_offset;
  next.anchor_payload_length = static_cast<uint32_t>(kAnchorPayloadSize);

  // Only the target slot is written, so the current slot stays as it was until this write and the
  // sync below.
  QS_TRY(store.write_at(slot_offset(target), encode_superblock(next)));
  QS_TRY(store.sync());
  return next;
}

}  // namespace

std::string encode_anchor_payload(uint64_t own_offset) {
  std::string out(kAnchorPayloadSize, '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  store_u16(p, kAnchorVersion);
  store_u64(p + 2, own_offset);
  store_u64(p + 10, kAnchorConstant);
  return out;
}

Result<AnchorPayload> decode_anchor_payload(std::string_view bytes) {
  // The length is checked before any field is loaded; bytes past the 18th are ignored.
  if (bytes.size() < kAnchorPayloadSize) return EngineError::truncated_header(bytes.size(), kAnchorPayloadSize);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const uint16_t version = load_u16(p);
  if (version != kAnchorVersion) return EngineError::unsupported_version(0, version);
  // The constant is returned as read and is not compared with kAnchorConstant.
  return AnchorPayload{load_u64(p + 2), load_u64(p + 10)};
}

Result<SuperblockSlot> write_anchor_and_superblock(ByteStore& store, uint64_t log_start,
                                                   std::optional<CheckpointPointer> new_checkpoint) {
  QS_ASSIGN_OR_RETURN(const uint64_t length, store.length());
  // An image shorter than log_start gets its anchor at log_start; otherwise the anchor goes at the
  // current end. For example, a new 8274-byte image gets its next anchor at 8274.
  const uint64_t anchor_offset = std::max(length, log_start);
  std::string anchor;
  encode_segment(SegmentKind::Anchor, encode_anchor_payload(anchor_offset), anchor);
  QS_TRY(store.write_at(anchor_offset, anchor));
  return write_superblock_naming(store, anchor_offset, new_checkpoint);
}

Result<SuperblockSlot> append_with_anchor(ByteStore& store, uint64_t log_start,
                                          std::string segments) {
  QS_ASSIGN_OR_RETURN(const uint64_t length, store.length());
  // The anchor's offset is where it will sit once the segments ahead of it are appended. For
  // example, a new 8274-byte image and a 200-byte group put it at 8474.
  const uint64_t anchor_offset = std::max(length, log_start) + segments.size();
  // encode_segment appends the anchor to the end of `segments`, so one append_encoded call writes
  // both.
  encode_segment(SegmentKind::Anchor, encode_anchor_payload(anchor_offset), segments);
  // A buffer whose framing does not decode is refused here, before the superblock is touched.
  QS_TRY(append_encoded(store, segments));
  return write_superblock_naming(store, anchor_offset, std::nullopt);
}

Status initialize_empty_image(ByteStore& store) { return lay_out_new_image(store, kCurrentFormatMinor); }

Status reinitialize_minor2_image(ByteStore& store) {
  QS_ASSIGN_OR_RETURN(const uint64_t length, store.length());
  // Reading at most 32 bytes lets a short image reach decode_header, which reports TruncatedHeader
  // with the bytes actually present.
  std::string bytes(static_cast<size_t>(std::min(length, kFileHeaderSize)), '\0');
  QS_TRY(store.read_at(0, bytes.data(), bytes.size()));
  QS_ASSIGN_OR_RETURN(const FileHeader header, decode_header(bytes));
  // Decode errors come first. Only a well-formed header is then checked for minor 2 and exactly 32
  // bytes, and either mismatch reports the header's minor.
  if (header.minor != 2 || length != kFileHeaderSize) return EngineError::unsupported_version(0, header.minor);
  // The layout is written at minor 3; everything after the header matches a new image.
  return lay_out_new_image(store, 3);
}

Result<bool> holds_only_a_header(const ByteStore& store) {
  QS_ASSIGN_OR_RETURN(const uint64_t length, store.length());
  // An image shorter than a header cannot hold one, and one longer than kLogStart reaches into the
  // log; both answer false rather than an error.
  if (length < kFileHeaderSize || length > kLogStart) return false;
  QS_ASSIGN_OR_RETURN(const std::string bytes, store.read_string(0, static_cast<size_t>(length)));
  const auto header = decode_header(std::string_view(bytes).substr(0, kFileHeaderSize));
  // A header that fails to decode gives false, not its error; minor 2 is left to
  // reinitialize_minor2_image.
  if (!header.ok() || header->minor == 2) return false;
  // The search starts at offset 32, so an image of exactly 32 bytes counts as blank.
  return bytes.find_first_not_of('\0', kFileHeaderSize) == std::string::npos;
}

Status reinitialize_header_only_image(ByteStore& store) {
  QS_ASSIGN_OR_RETURN(const bool blank, holds_only_a_header(store));
  // The check is made again here, so the caller need not have called holds_only_a_header first.
  if (!blank) return EngineError::io(IoKind::InvalidInput, "not a header-only image");
  return lay_out_new_image(store, kCurrentFormatMinor);
}

Status raise_format_minor(ByteStore& store, uint16_t& minor, uint16_t target) {
  // Target 5 returns after its single step and never runs the step to 4, so a minor-3 header goes
  // straight to 5.
  if (target == 5) return raise_to_5(store, minor);
  // Targets 4 and 6 pass through 4 first, and target 6 then continues to 5 and 6. Any error
  // returns at once, keeping the steps already synced. Any other target below 4 runs nothing.
  if (target >= 4) QS_TRY(raise_to_4(store, minor));
  if (target >= 6) {
    QS_TRY(raise_to_5(store, minor));
    QS_TRY(raise_to_6(store, minor));
  }
  return ok_status();
}

}  // namespace quill
