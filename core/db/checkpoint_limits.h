// How a checkpoint is cut to what readers accept. Readers refuse a
// checkpoint segment whose payload exceeds 64 MiB or one of whose lists
// (catalog entries, rows, index entries) exceeds 1048576 entries, and such
// a segment would make every later open of the database fail. A checkpoint
// within these bounds is one segment; a larger one is cut into parts (see
// checkpoint.h), each within them.
#pragma once

#include <cstdint>
#include <vector>

#include "core/checkpoint.h"
#include "core/image/segment.h"
#include "core/result.h"

namespace quill {

// The bounds one checkpoint segment keeps. Tests lower them to cut small
// checkpoints into parts.
struct CheckpointLimits {
  uint64_t max_entries = kMaxCheckpointEntries;   // per list
  uint64_t max_payload_bytes = kMaxSegmentPayload;
};

// The exact length of `encode_checkpoint(_, content)`, computed without
// encoding (the replay-from offset has a fixed width).
uint64_t checkpoint_payload_length(const CheckpointContent& content);

struct CheckpointPart {
  CheckpointRange range;
  uint64_t payload_length = 0;  // of its encoding
};

// One part covering the whole content when it fits `limits` as a single
// (version 0) segment; else the parts, in order, each filled as far as the
// limits allow. An item that does not fit even a part of its own fails with
// InvalidCheckpointPayload "cannot write checkpoint: payload length N
// exceeds maximum M".
Result<std::vector<CheckpointPart>> plan_checkpoint_parts(const CheckpointContent& content,
                                                          const CheckpointLimits& limits = {});

}  // namespace quill
