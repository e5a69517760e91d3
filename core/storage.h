// Byte stores: random-access byte images with a length.
//
// The engine never touches files directly; it reads and writes a database
// image through a `ByteStore`. `FileStore` (file_store.h) keeps the image in
// a database file behind a page cache and file locks; `VecStore` keeps it in
// memory. Both hold exactly the same image layout (pager.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace quill {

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

  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

}  // namespace quill
