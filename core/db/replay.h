// Log replay: rebuilds the in-memory state from the segments of the log.
#pragma once

#include <cstdint>

#include "core/engine_state.h"
#include "core/result.h"
#include "core/storage.h"

namespace quill {

// Walks the log from `from` (strict walk), selects the data segments that
// count (format minor 6: those inside committed transactions, and those
// written before the first transaction marker; minors 3 to 5: all of them),
// then applies them to `state` in three passes: catalog entries, index
// deltas, records.
Status replay_log(const ByteStore& store, uint64_t from, uint16_t format_minor,
                  EngineState& state);

}  // namespace quill
