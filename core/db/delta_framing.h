// Framing a long list of index changes as index-delta segments.
//
// Readers accept at most 1048576 entries per delta payload and 64 MiB per
// segment payload. A rebuild over a large collection can produce more, and
// so can a single row change (a row under many indexes, or long indexed
// values), so a list is split over as many delta segments as needed; replay
// applies the segments in log order, which applies the entries in list
// order.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "core/index.h"

namespace quill {

struct DeltaLimits {
  size_t max_entries = 1048576;
  // Below the 64 MiB segment bound, leaving room for the payload's own header.
  size_t max_payload_bytes = size_t{60} << 20;
};

// The delta payload's own header: its version (2 bytes) and entry count (4).
inline constexpr size_t kDeltaHeaderBytes = 2 + 4;

// The encoded size of one entry in a delta payload.
size_t delta_entry_bytes(const IndexEntry& entry);

// Appends the entries, in order, as framed IndexDelta segments each within
// `limits` (an entry larger than the byte limit gets a segment of its own),
// and returns the number of segments appended. Nothing for an empty list.
size_t frame_index_deltas(std::span<const IndexEntry> entries, std::string& framed,
                          const DeltaLimits& limits = DeltaLimits());

}  // namespace quill
