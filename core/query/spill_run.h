// External-sort runs: the entries of one sorted run, the payload of one
// segment of kind 9 in a spill file.
//
// Each entry, in the run's order (integers little-endian):
//   u8   missing flag      0: the row has a scalar at the order path, 1: none
//   u32  sort-key length   then the `sort_key` bytes of that scalar (none when missing)
//   u32  pk length         then the row's primary-key bytes (ScalarKey)
// Nothing follows the last entry.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/query/query.h"
#include "core/result.h"
#include "core/storage.h"

namespace quill {

struct SpillEntry {
  uint8_t missing = 0;
  std::string sort_key;
  std::string primary_key;
};

// The longest sort key a stored scalar gives: the tag byte and a text or
// byte string of the largest storable length (16,777,216 bytes).
inline constexpr uint32_t kMaxSpillSortKey = 16777217;
// The longest primary key (ScalarKey bytes): a text or byte string of the
// largest storable length.
inline constexpr uint32_t kMaxSpillPrimaryKey = 16777216;

// Entry order: missing flag ascending, then sort-key bytes (a proper prefix
// first), then primary-key bytes; negated for `Desc`. Negative, zero or
// positive like `std::string::compare`.
int compare_spill_entries(const SpillEntry& a, const SpillEntry& b, SortDirection direction);

size_t spill_entry_size(const SpillEntry& entry);
void append_spill_entry(const SpillEntry& entry, std::string& out);

// Reads the entries of one run from a store, through a small buffer, so a
// merge holds one buffer per run and never a whole run.
class SpillRunReader {
 public:
  // The run's payload: `length` bytes at `offset` of `store`.
  SpillRunReader(const ByteStore& store, uint64_t offset, uint64_t length);

  // Reads the next entry into `out`; false at the end of the run. A run that
  // ends inside an entry fails with "external sort spill segment truncated";
  // a key longer than its bound fails with "external sort spill key: ..." or
  // "external sort spill pk: ..." before anything is allocated for it.
  Result<bool> next(SpillEntry& out);

 private:
  static constexpr size_t kBufferSize = 16384;

  // Copies `n` bytes of the payload into `dest`; false when the run ends
  // first.
  Result<bool> read(void* dest, size_t n);
  Result<bool> read_u32(uint32_t& v);
  Result<bool> read_key(std::string& out, uint32_t bound, const char* what);

  const ByteStore* store_;
  uint64_t offset_;   // payload start in the store
  uint64_t length_;   // payload length
  uint64_t consumed_ = 0;  // payload bytes handed out
  std::string buffer_;
  size_t buffer_pos_ = 0;  // next unread byte of `buffer_`
};

}  // namespace quill
