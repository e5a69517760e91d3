#include "core/db/checkpoint_limits.h"

#include <string>

#include "core/db/delta_framing.h"

namespace quill {

namespace {

// Fixed parts of a version-0 payload: version, replay-from offset, the
// catalog and row counts and the index payload's length, and the index-delta
// payload's version and count.
constexpr uint64_t kCheckpointFixedBytes = 2 + 8 + 4 + 4 + 4 + 2 + 4;
// A part adds its number and the part count.
constexpr uint64_t kPartFixedBytes = kCheckpointFixedBytes + 4 + 4;

EngineError too_large(uint64_t got, uint64_t max) {
  return EngineError::invalid_checkpoint_payload("cannot write checkpoint: payload length " +
                                                 std::to_string(got) + " exceeds maximum " +
                                                 std::to_string(max));
}

// Fills parts in content order; each list of a part stays within the entry
// bound and the payload within the byte bound.
class PartPlanner {
 public:
  explicit PartPlanner(const CheckpointLimits& limits) : limits_(limits) { start_part(); }

  // Adds one item of `bytes` (length prefix included) to list `list` (0
  // catalog, 1 rows, 2 index entries).
  Status add(int list, uint64_t bytes) {
    const bool fits = counts_[list] < limits_.max_entries &&
                      current_.payload_length + bytes <= limits_.max_payload_bytes;
    if (!fits) {
      if (part_is_empty()) return too_large(kPartFixedBytes + bytes, limits_.max_payload_bytes);
      finish_part();
      start_part();
      if (current_.payload_length + bytes > limits_.max_payload_bytes)
        return too_large(kPartFixedBytes + bytes, limits_.max_payload_bytes);
    }
    ++counts_[list];
    current_.payload_length += bytes;
    end(list) += 1;
    return ok_status();
  }

  std::vector<CheckpointPart> finish() && {
    finish_part();
    return std::move(parts_);
  }

 private:
  bool part_is_empty() const { return counts_[0] + counts_[1] + counts_[2] == 0; }

  size_t& end(int list) {
    return list == 0 ? current_.range.catalog_end
                     : list == 1 ? current_.range.rows_end : current_.range.index_end;
  }

  void start_part() {
    const CheckpointRange previous = current_.range;
    current_ = CheckpointPart{};
    current_.range.catalog_begin = current_.range.catalog_end = previous.catalog_end;
    current_.range.rows_begin = current_.range.rows_end = previous.rows_end;
    current_.range.index_begin = current_.range.index_end = previous.index_end;
    current_.payload_length = kPartFixedBytes;
    counts_[0] = counts_[1] = counts_[2] = 0;
  }

  void finish_part() { parts_.push_back(current_); }

  const CheckpointLimits& limits_;
  CheckpointPart current_;
  uint64_t counts_[3] = {0, 0, 0};
  std::vector<CheckpointPart> parts_;
};

}  // namespace

uint64_t checkpoint_payload_length(const CheckpointContent& content) {
  uint64_t n = kCheckpointFixedBytes;
  for (const std::string& entry : content.catalog_entries) n += 4 + entry.size();
  for (const std::string& row : content.rows) n += 4 + row.size();
  for (const IndexEntry& e : content.index_entries) n += delta_entry_bytes(e);
  return n;
}

Result<std::vector<CheckpointPart>> plan_checkpoint_parts(const CheckpointContent& content,
                                                          const CheckpointLimits& limits) {
  const uint64_t whole_length = checkpoint_payload_length(content);
  if (content.catalog_entries.size() <= limits.max_entries &&
      content.rows.size() <= limits.max_entries &&
      content.index_entries.size() <= limits.max_entries &&
      whole_length <= limits.max_payload_bytes) {
    CheckpointPart whole;
    whole.range = CheckpointRange{0, content.catalog_entries.size(), 0, content.rows.size(),
                                  0, content.index_entries.size()};
    whole.payload_length = whole_length;
    return std::vector<CheckpointPart>{whole};
  }
  PartPlanner planner(limits);
  for (const std::string& entry : content.catalog_entries) QS_TRY(planner.add(0, 4 + entry.size()));
  for (const std::string& row : content.rows) QS_TRY(planner.add(1, 4 + row.size()));
  for (const IndexEntry& e : content.index_entries) QS_TRY(planner.add(2, delta_entry_bytes(e)));
  return std::move(planner).finish();
}

}  // namespace quill
