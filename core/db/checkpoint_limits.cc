#include "core/db/checkpoint_limits.h"

#include <algorithm>
#include <string>

#include "core/image/segment.h"

namespace quill {

namespace {

// Fixed parts of the payload: version, replay-from offset, the catalog and
// row counts and the index payload's length.
constexpr uint64_t kCheckpointFixedBytes = 2 + 8 + 4 + 4 + 4;
// An index-delta payload: version and count, then per entry the collection
// id, kind and op tags and three length prefixes.
constexpr uint64_t kDeltaFixedBytes = 2 + 4;
constexpr uint64_t kDeltaEntryFixedBytes = 4 + 1 + 1 + 4 + 4 + 4;

EngineError too_large(const char* what, uint64_t got, uint64_t max) {
  return EngineError::invalid_checkpoint_payload("cannot write checkpoint: " + std::string(what) +
                                                 " " + std::to_string(got) + " exceeds maximum " +
                                                 std::to_string(max));
}

}  // namespace

uint64_t checkpoint_payload_length(const CheckpointContent& content) {
  uint64_t n = kCheckpointFixedBytes + kDeltaFixedBytes;
  for (const std::string& entry : content.catalog_entries) n += 4 + entry.size();
  for (const std::string& row : content.rows) n += 4 + row.size();
  for (const IndexEntry& e : content.index_entries)
    n += kDeltaEntryFixedBytes + e.index_name.size() + e.key.size() + e.primary_key.size();
  return n;
}

Status check_checkpoint_counts(uint64_t catalog_entries, uint64_t rows, uint64_t index_entries) {
  if (catalog_entries > kMaxCheckpointEntries)
    return too_large("catalog entry count", catalog_entries, kMaxCheckpointEntries);
  if (rows > kMaxCheckpointEntries) return too_large("row count", rows, kMaxCheckpointEntries);
  if (index_entries > kMaxCheckpointEntries)
    return too_large("index entry count", index_entries, kMaxCheckpointEntries);
  return ok_status();
}

Status check_checkpoint_counts(const EngineState& state) {
  // One create entry per collection and one entry per later version.
  uint64_t catalog_entries = 0;
  for (const auto& [id, info] : state.catalog->collections())
    catalog_entries += std::max<uint64_t>(info->current_version, 1);
  return check_checkpoint_counts(catalog_entries, state.rows.size(), state.indexes.entry_count());
}

Status check_checkpoint_limits(const CheckpointContent& content) {
  QS_TRY(check_checkpoint_counts(content.catalog_entries.size(), content.rows.size(),
                                 content.index_entries.size()));
  const uint64_t length = checkpoint_payload_length(content);
  if (length > kMaxSegmentPayload) return too_large("payload length", length, kMaxSegmentPayload);
  return ok_status();
}

}  // namespace quill
