/*
 * Frames log payloads into checksummed segments and reads them back. fill_header is the one place
 * header bytes are built, shared by the encode, seal and append paths. Decoding has a fast
 * pass/fail check and a slower one that names the failing field in contract order. Appends land at
 * append_offset, and list_segments walks headers from a start offset to the store's end, verifying
 * each non-exempt payload chunk by chunk.
 */
#include "core/image/segment.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/util/bytes.h"
#include "core/util/crc32c.h"

namespace quill {
namespace {

constexpr char kSegmentMagic[4] = {'T', 'S', 'G', '0'};
constexpr uint16_t kSegmentFormat = 0;
// The header checksum covers bytes 0..27 and sits right after them, so it does not include itself
// but does protect the payload length and the payload checksum.
constexpr size_t kHeaderChecksumAt = 28;

using HeaderBytes = unsigned char[kSegmentHeaderSize];

// The header checksum must be stored last, since it covers every field written before it,
// including the payload checksum at byte 20.
void fill_header(HeaderBytes& h, SegmentKind kind, std::string_view payload) {
  std::memset(h, 0, sizeof h);  // flags and padding stay zero
  std::memcpy(h, kSegmentMagic, 4);
  store_u16(h + 4, kSegmentFormat);
  store_u16(h + 6, static_cast<uint16_t>(kind));
  store_u32(h + 8, static_cast<uint32_t>(kSegmentHeaderSize));
  store_u64(h + 12, payload.size());
  store_u32(h + 20, crc32c(payload));
  store_u32(h + kHeaderChecksumAt, crc32c(h, kHeaderChecksumAt));
}

std::string_view as_view(const HeaderBytes& h) { return {reinterpret_cast<const char*>(h), sizeof h}; }

}  // namespace

Status check_segment_payload_length(uint64_t length) {
  if (length <= kMaxSegmentPayload) return ok_status();
  return EngineError::invalid_catalog_payload("segment payload length " + std::to_string(length) +
                                              " exceeds maximum " + std::to_string(kMaxSegmentPayload));
}

std::string encode_segment_header(SegmentKind kind, std::string_view payload) {
  HeaderBytes h;
  fill_header(h, kind, payload);
  return std::string(as_view(h));
}

void encode_segment(SegmentKind kind, std::string_view payload, std::string& out) {
  HeaderBytes h;
  fill_header(h, kind, payload);
  out.reserve(out.size() + sizeof h + payload.size());
  out.append(as_view(h));
  out.append(payload);
}

void seal_segment(SegmentKind kind, std::string& out, size_t header_at) {
  HeaderBytes h;
  // The payload is everything in out after the 32 reserved header bytes, so it must be complete,
  // with nothing appended after it, before sealing. The header then overwrites the reserved bytes
  // in place.
  fill_header(h, kind, std::string_view(out).substr(header_at + sizeof h));
  std::memcpy(out.data() + header_at, h, sizeof h);
}

// Reads 32 bytes at p with no bounds check, so the caller must have that many bytes available. It
// makes the same checks as decode_segment_header but only reports pass or fail, so no error is
// built for a sound header.
std::optional<SegmentHeaderInfo> sound_segment_header(const unsigned char* p) {
  const uint16_t kind = load_u16(p + 6);
  const uint64_t payload_length = load_u64(p + 12);
  if (std::memcmp(p, kSegmentMagic, 4) != 0 || load_u16(p + 4) != kSegmentFormat ||
      kind < kMinSegmentKind || kind > kMaxSegmentKind || load_u32(p + 8) != kSegmentHeaderSize ||
      payload_length > kMaxSegmentPayload || p[24] != 0 ||
      load_u32(p + kHeaderChecksumAt) != crc32c(p, kHeaderChecksumAt))
    return std::nullopt;
  return SegmentHeaderInfo{payload_length, load_u32(p + 20), kind};
}

Result<SegmentHeaderInfo> decode_segment_header(std::string_view bytes) {
  if (bytes.size() < kSegmentHeaderSize)
    return EngineError::truncated_segment_header(bytes.size(), kSegmentHeaderSize);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  if (const std::optional<SegmentHeaderInfo> info = sound_segment_header(p)) return *info;
  // Which check failed, in the order the contract gives.
  if (std::memcmp(p, kSegmentMagic, 4) != 0) return EngineError::bad_segment_magic({p[0], p[1], p[2], p[3]});
  const uint16_t format = load_u16(p + 4);
  if (format != kSegmentFormat) return EngineError::unsupported_version(0, format);
  const uint16_t kind = load_u16(p + 6);
  if (kind < kMinSegmentKind || kind > kMaxSegmentKind) return EngineError::unsupported_version(0, kind);
  const uint32_t header_length = load_u32(p + 8);
  // The error takes a 16-bit value, so only the low half of a bad header length is reported: 48
  // reports 0.48, but 65568 reports 0.32.
  if (header_length != kSegmentHeaderSize)
    return EngineError::unsupported_version(0, static_cast<uint16_t>(header_length & 0xffffu));
  const uint64_t payload_length = load_u64(p + 12);
  QS_TRY(check_segment_payload_length(payload_length));
  // Only the flags byte is compared; padding bytes 25..27 are not checked here but are still
  // covered by the header checksum.
  if (p[24] != 0) return EngineError::unsupported_version(0, p[24]);
  if (load_u32(p + kHeaderChecksumAt) != crc32c(p, kHeaderChecksumAt))
    return EngineError::bad_segment_header_checksum();
  return SegmentHeaderInfo{payload_length, load_u32(p + 20), kind};
}

Result<SegmentInfo> read_segment_header(const ByteStore& store, uint64_t offset) {
  HeaderBytes h;
  QS_TRY(store.read_at(offset, h, sizeof h));
  QS_ASSIGN_OR_RETURN(const SegmentHeaderInfo info, decode_segment_header(as_view(h)));
  return SegmentInfo{offset, info.payload_length, info.payload_checksum, static_cast<SegmentKind>(info.kind)};
}

Result<uint64_t> append_offset(const ByteStore& store) {
  QS_ASSIGN_OR_RETURN(const uint64_t length, store.length());
  // A store shorter than the log start appends at 8224, leaving the superblock slots untouched. A
  // store holding only the 32-byte file header also appends at 8224, while a store of length 9000
  // appends at 9000.
  return std::max(length, kLogStart);
}

Result<uint64_t> append_segment(ByteStore& store, SegmentKind kind, std::string_view payload) {
  QS_TRY(check_segment_payload_length(payload.size()));
  QS_ASSIGN_OR_RETURN(const uint64_t offset, append_offset(store));
  HeaderBytes h;
  fill_header(h, kind, payload);
  QS_TRY(store.write_at(offset, as_view(h)));
  QS_TRY(store.write_at(offset + kSegmentHeaderSize, payload));
  return offset;
}

Result<uint64_t> append_encoded(ByteStore& store, std::string_view framed) {
  // Every frame is validated before any byte is written, so a malformed buffer leaves the store
  // unchanged. For example, one segment with a 10-byte payload is 42 bytes; pos moves from 0 to 42
  // and the loop ends.
  for (size_t pos = 0; pos < framed.size();) {
    QS_ASSIGN_OR_RETURN(const SegmentHeaderInfo info, decode_segment_header(framed.substr(pos)));
    // This cannot underflow, because decode_segment_header already failed unless at least 32 bytes
    // remain from pos. Payload checksums are not verified here.
    const size_t left = framed.size() - pos - kSegmentHeaderSize;
    if (info.payload_length > left) return EngineError::segment_payload_past_eof();
    pos += kSegmentHeaderSize + static_cast<size_t>(info.payload_length);
  }
  QS_ASSIGN_OR_RETURN(const uint64_t offset, append_offset(store));
  if (framed.empty()) return offset;  // nothing to write; the store stays as it is
  QS_TRY(store.write_at(offset, framed));
  return offset;
}

Result<uint32_t> checksum_payload(const ByteStore& store, uint64_t payload_offset, uint64_t length) {
  char chunk[kPayloadChecksumChunk];
  uint32_t crc = 0;
  // Reads at most 8192 bytes per step: a 20000-byte payload takes reads of 8192, 8192 and 3616
  // bytes. A zero length reads nothing and returns 0.
  while (length > 0) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(length, sizeof chunk));
    QS_TRY(store.read_at(payload_offset, chunk, n));
    crc = crc32c_extend(crc, chunk, n);
    payload_offset += n;
    length -= n;
  }
  return crc;
}

Result<std::string> read_segment_payload(const ByteStore& store, const SegmentInfo& segment) {
  // The buffer is sized from the stored length only once the payload's last
  // byte is known to be there: a payload past the end of the store fails
  // with the store's read error before anything is allocated.
  QS_TRY(check_segment_payload_length(segment.payload_length));
  // Rejects an offset so large that payload_offset() or end() would wrap around, so the probe
  // below reads a real position.
  if (segment.offset > std::numeric_limits<uint64_t>::max() - kSegmentHeaderSize - segment.payload_length)
    return EngineError::io(IoKind::InvalidInput, "overflow");
  // An empty payload has no last byte to probe, and end() - 1 would then point into the header.
  if (segment.payload_length > 0) {
    char last;
    QS_TRY(store.read_at(segment.end() - 1, &last, 1));
  }
  return store.read_string(segment.payload_offset(), static_cast<size_t>(segment.payload_length));
}

Result<std::vector<SegmentInfo>> list_segments(const ByteStore& store, uint64_t from) {
  QS_ASSIGN_OR_RETURN(const uint64_t end, store.length());
  std::vector<SegmentInfo> segments;
  uint64_t offset = from;
  while (offset < end) {
    // Fewer than 32 bytes left is reported with the count that remains; 20 bytes before the end
    // gives got 20, expected 32.
    if (end - offset < kSegmentHeaderSize) return EngineError::truncated_segment_header(end - offset, kSegmentHeaderSize);
    QS_ASSIGN_OR_RETURN(const SegmentInfo segment, read_segment_header(store, offset));
    // The bound uses subtraction, which cannot wrap because at least 32 bytes are known to remain.
    // With end 8300 and offset 8224, 44 payload bytes fit, so a stored length of 50 fails.
    if (segment.payload_length > end - offset - kSegmentHeaderSize) return EngineError::segment_payload_past_eof();
    // Exempt kinds are not read at all: nothing would be compared.
    if (payload_checked_by_walk(segment.kind)) {
      QS_ASSIGN_OR_RETURN(const uint32_t crc,
                          checksum_payload(store, segment.payload_offset(), segment.payload_length));
      if (crc != segment.payload_checksum) return EngineError::bad_segment_payload_checksum();
    }
    segments.push_back(segment);
    // Each segment must end exactly where the next header starts. The walk never resynchronises,
    // so any bad header stops it with an error.
    offset = segment.end();
  }
  return segments;
}

}  // namespace quill
