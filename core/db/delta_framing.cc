#include "core/db/delta_framing.h"

#include <span>

#include "core/image/segment.h"

namespace quill {

size_t delta_entry_bytes(const IndexEntry& e) {
  // collection id, kind and op tags, then three length-prefixed byte strings.
  return 4 + 1 + 1 + 4 + e.index_name.size() + 4 + e.key.size() + 4 + e.primary_key.size();
}

size_t frame_index_deltas(std::span<const IndexEntry> entries, std::string& framed,
                          const DeltaLimits& limits) {
  size_t segments = 0;
  size_t i = 0;
  while (i < entries.size()) {
    size_t bytes = kDeltaHeaderBytes;
    size_t j = i;
    while (j < entries.size() && j - i < limits.max_entries &&
           (j == i || bytes + delta_entry_bytes(entries[j]) <= limits.max_payload_bytes)) {
      bytes += delta_entry_bytes(entries[j]);
      ++j;
    }
    // The payload is written straight after room for its header.
    const size_t header_at = framed.size();
    framed.append(kSegmentHeaderSize, '\0');
    append_index_delta(entries.subspan(i, j - i), framed);
    seal_segment(SegmentKind::IndexDelta, framed, header_at);
    ++segments;
    i = j;
  }
  return segments;
}

}  // namespace quill
