// Log replay: rebuilds the in-memory state from the segments of the log.
#pragma once

#include <cstdint>
#include <vector>

#include "core/engine_state.h"
#include "core/image/segment.h"
#include "core/result.h"
#include "core/storage.h"

namespace quill {

// Walks the log from `from` (strict walk), selects the data segments that
// count (format minor 6: those inside committed transactions, and those
// written before the first transaction marker; minors 3 to 5: all of them),
// then applies them to `state` in three passes: catalog entries, index
// deltas, records. `known`, when given, holds segments an earlier walk of the
// same bytes found whole (the open's tail scan); the walk takes them as found
// where they cover it.
Status replay_log(const ByteStore& store, uint64_t from, uint16_t format_minor,
                  EngineState& state, const std::vector<SegmentInfo>* known = nullptr);

// Raises the image to format minor 6 before a group write or a checkpoint
// (`minor` is the handle's copy). A log of minor 3, 4 or 5 is read without
// looking at transaction markers; once the header says 6, every marker in it
// is read and decides which data counts. No writer of those minors put a
// marker in the log, so one found there (a damaged or foreign image) would
// change what the log holds, or make it unreadable, the moment the minor
// changes: the raise is refused with InvalidTxnPayload and the image is left
// as it is, still readable at its own minor.
Status raise_to_framed_minor(ByteStore& store, uint64_t log_start, uint16_t& minor);

}  // namespace quill
