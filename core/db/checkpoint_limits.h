// What a checkpoint may hold. Readers refuse a checkpoint segment whose
// payload exceeds 64 MiB or whose catalog entry, row or index entry count
// exceeds 1048576 (see checkpoint.h for the payload layout), and such a
// segment would make every later open of the database fail. The checkpoint
// operation therefore checks its content against these bounds before it
// writes anything.
#pragma once

#include <cstdint>

#include "core/checkpoint.h"
#include "core/result.h"

namespace quill {

// The exact length of `encode_checkpoint(_, content)`, computed without
// encoding (the replay-from offset has a fixed width).
uint64_t checkpoint_payload_length(const CheckpointContent& content);

// Fails with `InvalidCheckpointPayload` "cannot write checkpoint: ..." when
// a count exceeds its bound, naming the first one exceeded: catalog entry
// count, row count, index entry count.
Status check_checkpoint_counts(uint64_t catalog_entries, uint64_t rows, uint64_t index_entries);

// The counts of a checkpoint of `state`, checked before its content is
// built (which would encode every row).
Status check_checkpoint_counts(const EngineState& state);

// The counts of `content`, then its payload length.
Status check_checkpoint_limits(const CheckpointContent& content);

}  // namespace quill
