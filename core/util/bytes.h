// Little-endian byte writing and bounds-checked reading.
//
// `ByteWriter` appends fixed-width little-endian integers and raw bytes to a
// growable buffer. `ByteReader` is a cursor over a byte span: every read
// checks the remaining length first and reports failure instead of reading
// past the end, so decoders never trust a stored length they have not
// checked.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace quill {

class ByteWriter {
 public:
  ByteWriter() = default;
  explicit ByteWriter(std::string* out) : out_(out) {}

  void u8(uint8_t v) { out().push_back(static_cast<char>(v)); }
  void u16(uint16_t v) { put(v); }
  void u32(uint32_t v) { put(v); }
  void u64(uint64_t v) { put(v); }
  void i64(int64_t v) { put(static_cast<uint64_t>(v)); }
  void f64(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    put(bits);
  }
  void bytes(std::string_view b) { out().append(b.data(), b.size()); }
  void bytes(const void* data, size_t n) { out().append(static_cast<const char*>(data), n); }

  size_t size() const { return out_ ? out_->size() : own_.size(); }
  std::string& buffer() { return out(); }
  // The written bytes (moved out when the writer owns its buffer).
  std::string take() { return out_ ? std::move(*out_) : std::move(own_); }

  // Overwrites a u32 at `offset` (used to patch counts written ahead).
  void patch_u32(size_t offset, uint32_t v) {
    unsigned char b[4];
    for (int i = 0; i < 4; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
    std::memcpy(out().data() + offset, b, 4);
  }

 private:
  template <class T>
  void put(T v) {
    unsigned char b[sizeof(T)];
    for (size_t i = 0; i < sizeof(T); ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
    out().append(reinterpret_cast<const char*>(b), sizeof(T));
  }
  std::string& out() { return out_ ? *out_ : own_; }

  std::string* out_ = nullptr;
  std::string own_;
};

class ByteReader {
 public:
  explicit ByteReader(std::string_view data) : data_(data) {}

  size_t remaining() const { return data_.size() - pos_; }
  size_t position() const { return pos_; }
  bool at_end() const { return pos_ == data_.size(); }

  // Each returns false (and leaves the cursor) when too few bytes remain.
  bool u8(uint8_t& v) { return get(v); }
  bool u16(uint16_t& v) { return get(v); }
  bool u32(uint32_t& v) { return get(v); }
  bool u64(uint64_t& v) { return get(v); }
  bool i64(int64_t& v) {
    uint64_t u;
    if (!get(u)) return false;
    v = static_cast<int64_t>(u);
    return true;
  }
  bool f64(double& v) {
    uint64_t u;
    if (!get(u)) return false;
    std::memcpy(&v, &u, sizeof v);
    return true;
  }
  // A view of the next `n` bytes (valid while the underlying data lives).
  bool bytes(size_t n, std::string_view& out) {
    if (remaining() < n) return false;
    out = data_.substr(pos_, n);
    pos_ += n;
    return true;
  }
  bool skip(size_t n) {
    if (remaining() < n) return false;
    pos_ += n;
    return true;
  }

 private:
  template <class T>
  bool get(T& v) {
    if (remaining() < sizeof(T)) return false;
    T r = 0;
    for (size_t i = 0; i < sizeof(T); ++i)
      r |= static_cast<T>(static_cast<unsigned char>(data_[pos_ + i])) << (8 * i);
    v = r;
    pos_ += sizeof(T);
    return true;
  }

  std::string_view data_;
  size_t pos_ = 0;
};

// Little-endian loads and stores on raw buffers.
inline uint16_t load_u16(const unsigned char* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t load_u32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t load_u64(const unsigned char* p) {
  return static_cast<uint64_t>(load_u32(p)) | (static_cast<uint64_t>(load_u32(p + 4)) << 32);
}
inline void store_u16(unsigned char* p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}
inline void store_u32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
inline void store_u64(unsigned char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Whether `text` is well-formed UTF-8 (no overlongs, no surrogates, at most
// U+10FFFF).
bool is_valid_utf8(std::string_view text);

}  // namespace quill
