// Segments: the framed, checksummed units of the log.
//
// A segment is a 32-byte header immediately followed by its payload; the next
// segment starts at offset + 32 + payload length. A segment's offset is the
// offset of its header.
//
//   | Offset | Width | Field            | Value / rule                         |
//   |--------|-------|------------------|--------------------------------------|
//   | 0      | 4     | magic            | "TSG0"                               |
//   | 4      | 2     | segment format   | 0                                    |
//   | 6      | 2     | kind             | SegmentKind, 1..9                    |
//   | 8      | 4     | header length    | 32                                   |
//   | 12     | 8     | payload length   | at most 67108864 (64 MiB)            |
//   | 20     | 4     | payload checksum | CRC-32C of the payload               |
//   | 24     | 1     | flags            | 0                                    |
//   | 25     | 3     | padding          | zero                                 |
//   | 28     | 4     | header checksum  | CRC-32C of header bytes 0..28        |
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/image/image_layout.h"
#include "core/result.h"
#include "core/storage.h"

namespace quill {

inline constexpr uint64_t kSegmentHeaderSize = 32;
inline constexpr uint64_t kMaxSegmentPayload = 67108864;  // 64 MiB
// Payloads are checksummed in chunks of this size, so verifying a segment
// never holds a large payload in memory.
inline constexpr size_t kPayloadChecksumChunk = 8192;

enum class SegmentKind : uint16_t {
  Catalog = 1,     // catalog payload
  Record = 2,      // record payload
  Anchor = 3,      // anchor payload (pager.h), written with every superblock update
  Checkpoint = 4,  // checkpoint payload
  IndexDelta = 5,  // index-delta payload
  TxnBegin = 6,    // transaction marker
  TxnCommit = 7,   // transaction marker
  Abort = 8,       // transaction marker; understood on read, never written
  SpillRun = 9,    // external-sort run, only in spill files
};

inline constexpr uint16_t kMinSegmentKind = 1;
inline constexpr uint16_t kMaxSegmentKind = 9;

// Catalog, Record and IndexDelta: the kinds log replay applies.
inline bool is_data_kind(SegmentKind kind) {
  return kind == SegmentKind::Catalog || kind == SegmentKind::Record || kind == SegmentKind::IndexDelta;
}

// Checkpoint and SpillRun payloads are not verified by log walks; a
// checkpoint's payload is verified when it is loaded.
inline bool payload_checked_by_walk(SegmentKind kind) {
  return kind != SegmentKind::Checkpoint && kind != SegmentKind::SpillRun;
}

// A decoded segment header.
struct SegmentHeaderInfo {
  uint64_t payload_length = 0;
  uint32_t payload_checksum = 0;
  uint16_t kind = 0;
};

// A segment located in the log.
struct SegmentInfo {
  uint64_t offset = 0;
  uint64_t payload_length = 0;
  uint32_t payload_checksum = 0;
  SegmentKind kind = SegmentKind::Catalog;

  uint64_t payload_offset() const { return offset + kSegmentHeaderSize; }
  // Where the next segment starts.
  uint64_t end() const { return offset + kSegmentHeaderSize + payload_length; }

  bool operator==(const SegmentInfo&) const = default;
};

// InvalidCatalogPayload "segment payload length N exceeds maximum 67108864"
// when `length` is above kMaxSegmentPayload: no reader accepts such a
// segment, so writers check payloads with this before framing them.
Status check_segment_payload_length(uint64_t length);

// The 32 header bytes for `payload` (at most kMaxSegmentPayload bytes).
std::string encode_segment_header(SegmentKind kind, std::string_view payload);

// Appends header and payload to `out`. Callers keep payloads within
// kMaxSegmentPayload; `append_encoded` refuses framing that breaks it.
void encode_segment(SegmentKind kind, std::string_view payload, std::string& out);

// Frames a payload written in place: `out` holds kSegmentHeaderSize bytes
// at `header_at` for the header, followed by the payload up to its end. The
// header is filled in as `encode_segment` writes it.
void seal_segment(SegmentKind kind, std::string& out, size_t header_at);

// Checks, in this order: 32 bytes (TruncatedSegmentHeader), the magic
// (BadSegmentMagic), segment format 0, kind 1..9, header length 32 (each
// UnsupportedVersion (0, value)), payload length at most 64 MiB
// (InvalidCatalogPayload), flags 0 (UnsupportedVersion (0, flags)), the
// header checksum (BadSegmentHeaderChecksum).
Result<SegmentHeaderInfo> decode_segment_header(std::string_view bytes);
// The fields of the 32 header bytes at `p` when they pass every check of
// `decode_segment_header`; nothing when any fails (decode_segment_header
// then tells which). For walks that read many headers from memory.
std::optional<SegmentHeaderInfo> sound_segment_header(const unsigned char* p);

// Reads and decodes the segment header at `offset`.
Result<SegmentInfo> read_segment_header(const ByteStore& store, uint64_t offset);

// Where the next append goes: max(store length, LOG_START).
Result<uint64_t> append_offset(const ByteStore& store);

// Appends one segment (header, then payload) at the append offset and returns
// its offset. Never syncs. A payload above 64 MiB is refused before anything
// is written, since no reader would accept it.
Result<uint64_t> append_segment(ByteStore& store, SegmentKind kind, std::string_view payload);

// Writes `framed`, one or more whole segments built with `encode_segment`,
// with a single write at the append offset and returns that offset; the bytes
// are the same as appending the segments one by one. The framing is checked
// (every header decodes, every payload lies inside `framed`) before the
// write. Never syncs.
Result<uint64_t> append_encoded(ByteStore& store, std::string_view framed);

// The CRC-32C of `length` bytes at `payload_offset`, read in chunks of
// kPayloadChecksumChunk bytes.
Result<uint32_t> checksum_payload(const ByteStore& store, uint64_t payload_offset, uint64_t length);

// The payload bytes of `segment`; the checksum is not verified here. A length
// above 64 MiB, or a payload past the end of the store (the store's read
// error), fails before any allocation.
Result<std::string> read_segment_payload(const ByteStore& store, const SegmentInfo& segment);

// The strict walk used by replay: every segment from `from` to the end of the
// store, in order. Fails on a short header (TruncatedSegmentHeader), any
// header decode error, a payload past the end (SegmentPayloadPastEof) or a
// payload checksum mismatch (BadSegmentPayloadChecksum; checkpoint and spill
// run segments are exempt). Empty when `from` is at or past the end.
Result<std::vector<SegmentInfo>> list_segments(const ByteStore& store, uint64_t from);

}  // namespace quill
