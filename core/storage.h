// Byte stores: random-access byte images with a length.
//
// The engine never touches files directly; it reads and writes a database
// image through a `ByteStore`. `FileStore` (file_store.h) keeps the image in
// a database file behind a page cache and file locks; `VecStore` keeps it in
// memory. Both hold exactly the same image layout (pager.h).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace quill {

// A read-only view of a store's whole image, valid while the holder lives
// and the store is not written to.
class ByteImage {
 public:
  virtual ~ByteImage() = default;
  virtual std::string_view bytes() const = 0;
};

class ByteStore {
 public:
  virtual ~ByteStore() = default;

  // Current length in bytes.
  virtual Result<uint64_t> length() const = 0;
  // Fills exactly `n` bytes at `offset` into `dest`, or fails.
  virtual Status read_at(uint64_t offset, void* dest, size_t n) const = 0;
  // Writes all of `data` at `offset`; may extend the store.
  virtual Status write_at(uint64_t offset, std::string_view data) = 0;
  // Truncates or extends the store.
  virtual Status set_length(uint64_t new_length) = 0;
  // Makes previous writes durable.
  virtual Status sync() = 0;

  // A hint from the image's only writer: every later change to the image
  // goes through this store, so the store may keep the length and the first
  // `head_bytes` bytes in memory. Stores without such a memory ignore it.
  virtual void keep_head_in_memory(uint64_t /*head_bytes*/) {}
  // The whole image as one contiguous range, for a reader that walks all of
  // it (opening a database); null when the store cannot offer one, and then
  // the reader reads through `read_at`.
  virtual std::unique_ptr<ByteImage> map_whole() const { return nullptr; }
  // The whole image when the store holds it in memory as one range (valid
  // until the store is next changed); nullopt for stores that read from
  // elsewhere.
  virtual std::optional<std::string_view> in_memory_bytes() const { return std::nullopt; }

  // Convenience: reads `n` bytes into a new string.
  Result<std::string> read_string(uint64_t offset, size_t n) const {
    std::string out(n, '\0');
    QS_TRY(read_at(offset, out.data(), n));
    return out;
  }
};

// The in-memory store: one growable byte vector.
class VecStore final : public ByteStore {
 public:
  VecStore() = default;
  explicit VecStore(std::string initial) : bytes_(std::move(initial)) {}

  Result<uint64_t> length() const override { return static_cast<uint64_t>(bytes_.size()); }
  Status read_at(uint64_t offset, void* dest, size_t n) const override;
  Status write_at(uint64_t offset, std::string_view data) override;
  Status set_length(uint64_t new_length) override;
  Status sync() override { return ok_status(); }
  std::unique_ptr<ByteImage> map_whole() const override;
  std::optional<std::string_view> in_memory_bytes() const override { return bytes_; }

  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

// A read-only store over a `ByteImage` of another store: reads inside the
// image are copies from memory; anything else (a read past its end, a write)
// goes to the store it was taken from, so errors read exactly as that
// store's. Its length is the image's.
class ImageStore final : public ByteStore {
 public:
  ImageStore(std::unique_ptr<ByteImage> image, const ByteStore& origin)
      : image_(std::move(image)), bytes_(image_->bytes()), origin_(origin) {}

  // Shows only the first `length` bytes from now on (after the origin was
  // cut to that length); a longer `length` changes nothing.
  void limit(uint64_t length) {
    if (length < bytes_.size()) bytes_ = bytes_.substr(0, static_cast<size_t>(length));
  }
  std::string_view bytes() const { return bytes_; }

  Result<uint64_t> length() const override { return static_cast<uint64_t>(bytes_.size()); }
  Status read_at(uint64_t offset, void* dest, size_t n) const override;
  Status write_at(uint64_t offset, std::string_view data) override;
  Status set_length(uint64_t new_length) override;
  Status sync() override;
  std::optional<std::string_view> in_memory_bytes() const override { return bytes_; }

 private:
  std::unique_ptr<ByteImage> image_;
  std::string_view bytes_;
  const ByteStore& origin_;
};

}  // namespace quill
