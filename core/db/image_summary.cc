/*
 * Summarizes an image without reading any payload. The header gives the minor version. The current
 * superblock names a checkpoint, and the segment headers after it show where that checkpoint's
 * parts end. Everything from that end to the image length counts as log to replay. When the named
 * checkpoint is absent, out of range or unreadable, replay counts from the log start.
 */
#include "core/db/image_summary.h"

#include <array>
#include <string_view>

#include "core/image/file_header.h"
#include "core/image/image_layout.h"
#include "core/image/segment.h"
#include "core/image/superblock.h"

namespace quill {

namespace {

// The end of the checkpoint that starts at `offset`: a checkpoint written in
// parts is followed by its other parts, each a checkpoint segment.
Result<uint64_t> checkpoint_end(const ByteStore& store, uint64_t offset, uint64_t length) {
  QS_ASSIGN_OR_RETURN(SegmentInfo first, read_segment_header(store, offset));
  uint64_t end = first.end();
  // Stops at the first following segment whose header does not fit, does not decode, or is not a
  // checkpoint part.
  while (end + kSegmentHeaderSize <= length) {
    auto next = read_segment_header(store, end);
    if (!next.ok() || next.value().kind != SegmentKind::Checkpoint) break;
    end = next.value().end();
  }
  return end;
}

}  // namespace

Result<ImageSummary> summarize_image(const ByteStore& store) {
  ImageSummary summary;
  QS_ASSIGN_OR_RETURN(summary.image_bytes, store.length());
  std::array<char, kFileHeaderSize> header_bytes{};
  // A header shorter than kFileHeaderSize is passed on as it is, so decode_header reports it as
  // truncated.
  const uint64_t header_read = summary.image_bytes < kFileHeaderSize ? summary.image_bytes
                                                                     : kFileHeaderSize;
  QS_TRY(store.read_at(0, header_bytes.data(), header_read));
  QS_ASSIGN_OR_RETURN(FileHeader header,
                      decode_header(std::string_view(header_bytes.data(), header_read)));
  summary.format_major = kFormatMajor;
  summary.format_minor = header.minor;
  if (summary.image_bytes < kLogStart) return summary;

  QS_ASSIGN_OR_RETURN(SuperblockSlot slot, read_current_superblock(store));
  uint64_t replay_start = kLogStart;
  const bool names_checkpoint = slot.checkpoint_offset >= kLogStart &&
                                slot.checkpoint_payload_length != 0 &&
                                slot.checkpoint_offset < summary.image_bytes;
  if (names_checkpoint) {
    auto end = checkpoint_end(store, slot.checkpoint_offset, summary.image_bytes);
    // A checkpoint that reaches past the image's end is ignored, and replay then counts from the
    // log start.
    if (end.ok() && end.value() <= summary.image_bytes) {
      summary.checkpoint_offset = slot.checkpoint_offset;
      replay_start = end.value();
    }
  }
  summary.log_bytes_since_checkpoint = summary.image_bytes - replay_start;
  return summary;
}

}  // namespace quill
