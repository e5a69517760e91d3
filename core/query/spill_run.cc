/*
 * Encodes sort entries as flat byte records and streams them back from one run of a byte store.
 * compare_spill_entries gives the order a run is sorted in. spill_entry_size predicts exactly how
 * many bytes append_spill_entry adds for an entry. SpillRunReader::next decodes one record at a
 * time through read_key and read. Those draw on a buffer refilled from the store, and consumed_
 * tracks how many payload bytes have been handed out.
 */
#include "core/query/spill_run.h"

#include <algorithm>
#include <cstring>

#include "core/util/bytes.h"

namespace quill {

namespace {

// A single error is shared by every case where the payload ends partway through an entry, so
// callers see one message whatever field was cut.
EngineError truncated_run() { return EngineError::query("external sort spill segment truncated"); }

}  // namespace

int compare_spill_entries(const SpillEntry& a, const SpillEntry& b, SortDirection direction) {
  int c = 0;
  // Only 0 and 1 are written as flags, so present entries (0) sort before missing ones (1) in
  // ascending order. Two missing entries fall through to the key comparisons.
  if (a.missing != b.missing) {
    c = a.missing < b.missing ? -1 : 1;
  } else {
    c = a.sort_key.compare(b.sort_key);
    if (c == 0) c = a.primary_key.compare(b.primary_key);
  }
  // Negation flips the primary-key tie-break as well. In Desc, missing entries come first and
  // equal sort keys come in descending primary-key order.
  if (direction == SortDirection::Desc) c = -c;
  return c;
}

// Adds one flag byte and two 4-byte length prefixes to both key lengths. A 3-byte sort key and an
// 8-byte primary key give 1 + 4 + 3 + 4 + 8 = 20, the number of bytes append_spill_entry writes
// for that entry.
size_t spill_entry_size(const SpillEntry& entry) {
  return 1 + 4 + entry.sort_key.size() + 4 + entry.primary_key.size();
}

// Fields are written in the order next() reads them back. Lengths are cast to uint32_t, which the
// readers bound by kMaxSpillSortKey and kMaxSpillPrimaryKey.
void append_spill_entry(const SpillEntry& entry, std::string& out) {
  ByteWriter w(&out);
  w.u8(entry.missing);
  w.u32(static_cast<uint32_t>(entry.sort_key.size()));
  w.bytes(entry.sort_key);
  w.u32(static_cast<uint32_t>(entry.primary_key.size()));
  w.bytes(entry.primary_key);
}

SpillRunReader::SpillRunReader(const ByteStore& store, uint64_t offset, uint64_t length)
    : store_(&store), offset_(offset), length_(length) {}

// Requests are served from the buffer first. Whatever is left is either read straight from the
// store or taken from one refill.
Result<bool> SpillRunReader::read(void* dest, size_t n) {
  auto* out = static_cast<char*>(dest);
  const uint64_t buffered = buffer_.size() - buffer_pos_;
  // The end check comes before any copy, so a short run returns false with nothing consumed rather
  // than a partial read.
  if (consumed_ + n > length_) return false;
  // From the buffer first.
  const size_t from_buffer = static_cast<size_t>(std::min<uint64_t>(buffered, n));
  std::memcpy(out, buffer_.data() + buffer_pos_, from_buffer);
  buffer_pos_ += from_buffer;
  consumed_ += from_buffer;
  out += from_buffer;
  n -= from_buffer;
  if (n == 0) return true;
  // The buffer is empty; the store position of the next unread byte:
  const uint64_t at = offset_ + consumed_;
  // Reads of at least kBufferSize bypass the buffer. It stays fully consumed (buffer_pos_ equals
  // its size), so the next call goes to the store.
  if (n >= kBufferSize) {
    // A long key goes straight to its destination.
    QS_TRY(store_->read_at(at, out, n));
    consumed_ += n;
    return true;
  }
  // The refill is capped at the bytes left in the payload so it never reads past the run. The
  // earlier end check guarantees n fits within it.
  const size_t refill = static_cast<size_t>(std::min<uint64_t>(kBufferSize, length_ - consumed_));
  buffer_.resize(refill);
  QS_TRY(store_->read_at(at, buffer_.data(), refill));
  std::memcpy(out, buffer_.data(), n);
  // The first n bytes of the fresh buffer are already handed out, so the cursor starts past them.
  buffer_pos_ = n;
  consumed_ += n;
  return true;
}

Result<bool> SpillRunReader::read_u32(uint32_t& v) {
  unsigned char b[4];
  QS_ASSIGN_OR_RETURN(const bool got, read(b, 4));
  if (got) v = load_u32(b);
  return got;
}

// The bound is checked before the remaining-length test. An oversized length is reported as a
// bound error even when the run is also too short, and no string is resized to it.
Result<bool> SpillRunReader::read_key(std::string& out, uint32_t bound, const char* what) {
  uint32_t length = 0;
  QS_ASSIGN_OR_RETURN(const bool got_length, read_u32(length));
  if (!got_length) return false;
  // The text of the format error InvalidCatalogPayload, without the
  // category prefix, follows `what`.
  if (length > bound)
    return EngineError::query(std::string(what) + "invalid catalog payload: field length " +
                              std::to_string(length) + " exceeds maximum " +
                              std::to_string(bound));
  // A length that runs past the payload counts as truncation, so next() reports the run as
  // truncated rather than growing `out`.
  if (length > length_ - consumed_) return false;
  out.resize(length);
  return read(out.data(), length);
}

Result<bool> SpillRunReader::next(SpillEntry& out) {
  // Reaching exactly the payload end between entries is the only clean end. Any shortfall inside
  // an entry becomes the truncation error.
  if (consumed_ == length_) return false;
  // The flag byte is read directly into the entry's uint8_t field.
  QS_ASSIGN_OR_RETURN(const bool got_flag, read(&out.missing, 1));
  if (!got_flag) return truncated_run();
  QS_ASSIGN_OR_RETURN(const bool got_key,
                      read_key(out.sort_key, kMaxSpillSortKey, "external sort spill key: "));
  if (!got_key) return truncated_run();
  QS_ASSIGN_OR_RETURN(const bool got_pk,
                      read_key(out.primary_key, kMaxSpillPrimaryKey, "external sort spill pk: "));
  if (!got_pk) return truncated_run();
  return true;
}

}  // namespace quill
