// The spill file of one ordered cursor query: a private temporary file that
// holds the external sort's runs, framed as segments of kind 9.
//
// The file is created exclusively with owner-only permissions in the chosen
// folder (the platform's temporary directory by default) and unlinked at
// once, so it disappears with its descriptor whatever happens. When it
// cannot be created the store is unavailable: every run write and read fails
// with the `Query` error "spill store unavailable".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/image/segment.h"
#include "core/query/execute.h"
#include "core/query/spill_run.h"
#include "core/result.h"
#include "core/storage.h"
#include "core/util/posix_io.h"

namespace quill {

// A byte store over an open descriptor, with positional reads and writes.
class DescriptorStore final : public ByteStore {
 public:
  explicit DescriptorStore(UniqueFd fd) : fd_(std::move(fd)) {}

  Result<uint64_t> length() const override;
  Status read_at(uint64_t offset, void* dest, size_t n) const override;
  Status write_at(uint64_t offset, std::string_view data) override;
  Status set_length(uint64_t new_length) override;
  Status sync() override;

 private:
  UniqueFd fd_;
};

// Where a run lies in the spill file.
struct SpillRun {
  uint64_t offset = 0;          // of the segment header
  uint64_t payload_length = 0;
};

class SpillStore {
 public:
  // Creates the spill file; never fails, but the store is unavailable when
  // the file cannot be created.
  static SpillStore create(const SpillOptions& options);
  // A store over `store` (tests hand in their own bytes).
  explicit SpillStore(std::unique_ptr<ByteStore> store) : store_(std::move(store)) {}

  bool available() const { return store_ != nullptr; }

  // Appends one run segment holding `payload` (at most 64 MiB).
  Result<SpillRun> append_run(std::string_view payload);
  // A reader of the run at `run`, after checking its segment header and
  // payload checksum (a mismatch is the format error
  // "segment payload checksum mismatch").
  Result<SpillRunReader> open_run(const SpillRun& run) const;

 private:
  SpillStore() = default;

  std::unique_ptr<ByteStore> store_;
  uint64_t end_ = 0;  // where the next run goes
};

}  // namespace quill
