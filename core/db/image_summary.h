// A summary of a database image for people inspecting a file: its format
// version, its length, and how much log an open replays after the newest
// checkpoint. Read-only: it reads the header, the current superblock and
// segment headers, never a payload.
#pragma once

#include <cstdint>
#include <optional>

#include "core/result.h"
#include "core/storage.h"

namespace quill {

struct ImageSummary {
  uint16_t format_major = 0;
  uint16_t format_minor = 0;
  uint64_t image_bytes = 0;
  // Offset of the checkpoint the current superblock names (its first part),
  // nothing when the superblock names none.
  std::optional<uint64_t> checkpoint_offset;
  // Bytes of log after the checkpoint (after its last part), or after the
  // log start when there is no checkpoint: what an open replays.
  uint64_t log_bytes_since_checkpoint = 0;
};

// Fails with the header or superblock error when either does not decode;
// an image that holds no log yet (shorter than the log start) has no
// checkpoint and no log bytes.
Result<ImageSummary> summarize_image(const ByteStore& store);

}  // namespace quill
