// Reading the log while walking it at open: segment headers, payloads and
// payload checksums, straight from the image's bytes when the store holds
// them in memory (an in-memory database, or the view of a database file
// that the open maps), else through the store's reads. Callers check that
// what they read lies inside the store first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/image/segment.h"
#include "core/result.h"
#include "core/storage.h"
#include "core/util/crc32c.h"

namespace quill {

class LogBytes {
 public:
  explicit LogBytes(const ByteStore& store) : store_(store), bytes_(store.in_memory_bytes()) {}

  // The `n` bytes at `offset`: a view of the image, or of `buffer` after
  // reading them into it.
  Result<std::string_view> read(uint64_t offset, size_t n, std::string& buffer) const {
    if (bytes_ && offset <= bytes_->size() && n <= bytes_->size() - offset)
      return bytes_->substr(static_cast<size_t>(offset), n);
    buffer.resize(n);
    QS_TRY(store_.read_at(offset, buffer.data(), n));
    return std::string_view(buffer);
  }

  // Whether the `n` bytes at `offset` are in memory: reading them cannot fail.
  bool in_memory(uint64_t offset, uint64_t n) const {
    return bytes_ && offset <= bytes_->size() && n <= bytes_->size() - offset;
  }

  // The CRC-32C of `length` payload bytes at `offset`.
  Result<uint32_t> payload_checksum(uint64_t offset, uint64_t length) const {
    if (bytes_ && offset <= bytes_->size() && length <= bytes_->size() - offset)
      return crc32c(bytes_->data() + offset, static_cast<size_t>(length));
    return checksum_payload(store_, offset, length);
  }

  // The decoded header of the segment at `offset`.
  Result<SegmentInfo> header(uint64_t offset) const {
    std::string buffer;
    QS_ASSIGN_OR_RETURN(std::string_view bytes, read(offset, kSegmentHeaderSize, buffer));
    QS_ASSIGN_OR_RETURN(const SegmentHeaderInfo info, decode_segment_header(bytes));
    return SegmentInfo{offset, info.payload_length, info.payload_checksum,
                       static_cast<SegmentKind>(info.kind)};
  }

  // The segment at `offset` when its header is in memory and sound (see
  // `sound_segment_header`); nothing otherwise, and then `header` tells
  // what is there.
  std::optional<SegmentInfo> sound_header(uint64_t offset) const {
    if (!in_memory(offset, kSegmentHeaderSize)) return std::nullopt;
    const std::optional<SegmentHeaderInfo> info = sound_segment_header(
        reinterpret_cast<const unsigned char*>(bytes_->data() + offset));
    if (!info) return std::nullopt;
    return SegmentInfo{offset, info->payload_length, info->payload_checksum,
                       static_cast<SegmentKind>(info->kind)};
  }

  // The payload of `segment`, which lies inside the store.
  Result<std::string_view> payload(const SegmentInfo& segment, std::string& buffer) const {
    return read(segment.payload_offset(), static_cast<size_t>(segment.payload_length), buffer);
  }

 private:
  const ByteStore& store_;
  std::optional<std::string_view> bytes_;
};

}  // namespace quill
