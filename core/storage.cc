/*
 * Implements the in-memory store and a read-only store over a borrowed image. VecStore reads,
 * writes and resizes one string, filling any gap with zero bytes, and its whole-image view borrows
 * that string. ImageStore copies reads that fit inside its image straight from memory and passes
 * every other read to the origin store, so the error comes from the origin. Its writes and length
 * changes fail with EBADF.
 */
#include "core/storage.h"

#include <cerrno>
#include <cstring>
#include <limits>

namespace quill {

Status VecStore::read_at(uint64_t offset, void* dest, size_t n) const {
  // Clamps an overflowing end to the maximum, so offset UINT64_MAX with n 4 counts as past the end
  // instead of wrapping around to 3.
  const uint64_t end =
      offset > std::numeric_limits<uint64_t>::max() - n ? std::numeric_limits<uint64_t>::max()
                                                        : offset + n;
  if (end > bytes_.size()) return EngineError::io(IoKind::UnexpectedEof, "read past end of VecStore");
  if (n) std::memcpy(dest, bytes_.data() + offset, n);
  return ok_status();
}

Status VecStore::write_at(uint64_t offset, std::string_view data) {
  if (offset > std::numeric_limits<uint64_t>::max() - data.size())
    return EngineError::io(IoKind::InvalidInput, "overflow");
  const uint64_t end = offset + data.size();
  if (end > bytes_.max_size()) return EngineError::io(IoKind::InvalidInput, "overflow");
  // The gap between the old end and offset becomes zeros: writing 3 bytes at 100 into 10 bytes
  // gives length 103.
  if (end > bytes_.size()) bytes_.resize(end, '\0');
  if (!data.empty()) std::memcpy(bytes_.data() + offset, data.data(), data.size());
  return ok_status();
}

Status VecStore::set_length(uint64_t new_length) {
  if (new_length > bytes_.max_size()) return EngineError::io(IoKind::InvalidInput, "overflow");
  bytes_.resize(new_length, '\0');
  return ok_status();
}

namespace {

// A view of a vector store's bytes; the store outlives it and is not
// written to while it is held.
class BorrowedImage final : public ByteImage {
 public:
  explicit BorrowedImage(std::string_view bytes) : bytes_(bytes) {}
  std::string_view bytes() const override { return bytes_; }

 private:
  std::string_view bytes_;
};

}  // namespace

std::unique_ptr<ByteImage> VecStore::map_whole() const {
  // The view points into bytes_, so it is valid only until the next write or resize.
  return std::make_unique<BorrowedImage>(bytes_);
}

Status ImageStore::read_at(uint64_t offset, void* dest, size_t n) const {
  // Comparing n with size minus offset avoids overflowing offset + n. An offset equal to the size
  // with n 0 still succeeds.
  if (offset <= bytes_.size() && n <= bytes_.size() - offset) {
    if (n) std::memcpy(dest, bytes_.data() + offset, n);
    return ok_status();
  }
  return origin_.read_at(offset, dest, n);
}

// The image is only read; a write is refused as by a file opened for reading.
Status ImageStore::write_at(uint64_t, std::string_view) { return EngineError::os(EBADF); }
Status ImageStore::set_length(uint64_t) { return EngineError::os(EBADF); }
Status ImageStore::sync() { return ok_status(); }

}  // namespace quill
