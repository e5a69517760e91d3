// A byte string in 16 bytes, for the keys of the in-memory maps.
//
// Keys of up to 15 bytes (integer primary keys, the row table's collection
// id plus such a key, Int64 index keys) are held inline: no heap block. A
// longer key lives in a heap block with an atomic reference count, which
// copies share: a persistent map that copies a node, or puts a key in an
// inner node as a separator, copies 16 bytes and counts one more reference.
// A block holds one key, or many keys packed one after another when they
// come from a `KeyArena` (a bulk load).
//
// Layout of the 16 bytes: byte 15 is the tag. A tag of 0..15 is the length of
// an inline key whose bytes are bytes 0..14. The tag kHeapTag marks a heap
// key: bytes 0..7 hold the block pointer, bytes 8..11 the length and bytes
// 12..14 the offset of the key's bytes in the block (blocks of many keys are
// smaller than 2^24 bytes; a block of one key has offset 0).
//
// Keys compare as byte strings (unsigned bytes, a proper prefix first), the
// order of std::string and std::string_view.
#pragma once

#include <atomic>
#include <bit>
#include <compare>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <utility>

namespace quill {

class CompactKey {
 public:
  static constexpr std::size_t kInlineCapacity = 15;

  CompactKey() noexcept { std::memset(raw_, 0, sizeof raw_); }
  explicit CompactKey(std::string_view bytes) {
    if (bytes.size() <= kInlineCapacity) {
      std::memset(raw_, 0, sizeof raw_);
      if (!bytes.empty()) std::memcpy(raw_, bytes.data(), bytes.size());
      raw_[kTagByte] = static_cast<unsigned char>(bytes.size());
      return;
    }
    Block* block = Block::make(bytes.size());
    std::memcpy(block->data(), bytes.data(), bytes.size());
    adopt(block, 0, bytes.size());
  }

  CompactKey(const CompactKey& other) noexcept {
    std::memcpy(raw_, other.raw_, sizeof raw_);
    if (Block* block = heap_block()) block->refs.fetch_add(1, std::memory_order_relaxed);
  }
  CompactKey(CompactKey&& other) noexcept {
    std::memcpy(raw_, other.raw_, sizeof raw_);
    std::memset(other.raw_, 0, sizeof other.raw_);
  }
  CompactKey& operator=(const CompactKey& other) noexcept {
    CompactKey copy(other);
    swap(copy);
    return *this;
  }
  CompactKey& operator=(CompactKey&& other) noexcept {
    CompactKey taken(std::move(other));
    swap(taken);
    return *this;
  }
  ~CompactKey() {
    if (Block* block = heap_block()) Block::release(block);
  }

  void swap(CompactKey& other) noexcept {
    unsigned char tmp[sizeof raw_];
    std::memcpy(tmp, raw_, sizeof raw_);
    std::memcpy(raw_, other.raw_, sizeof raw_);
    std::memcpy(other.raw_, tmp, sizeof raw_);
  }

  std::string_view view() const noexcept {
    if (raw_[kTagByte] != kHeapTag)
      return std::string_view(reinterpret_cast<const char*>(raw_), raw_[kTagByte]);
    uint32_t size;
    std::memcpy(&size, raw_ + 8, sizeof size);
    const uint32_t offset = raw_[12] | (uint32_t{raw_[13]} << 8) | (uint32_t{raw_[14]} << 16);
    return std::string_view(heap_block()->data() + offset, size);
  }
  operator std::string_view() const noexcept { return view(); }  // NOLINT: a key is its bytes
  std::size_t size() const noexcept { return view().size(); }
  bool empty() const noexcept { return raw_[kTagByte] == 0; }
  bool is_inline() const noexcept { return raw_[kTagByte] != kHeapTag; }
  std::string str() const { return std::string(view()); }

  // Whether inline `a` orders before inline `b`. The 16 bytes of an inline
  // key are its bytes, zeros up to byte 14, then its length: read as one
  // big-endian 128-bit number they order exactly as the byte strings do (a
  // proper prefix has zeros where the longer key has bytes, and the shorter
  // length when those bytes are zeros too). Two word compares, no call.
  static bool inline_less(const CompactKey& a, const CompactKey& b) noexcept {
    static_assert(std::endian::native == std::endian::little);
    uint64_t a_high, b_high;
    std::memcpy(&a_high, a.raw_, 8);
    std::memcpy(&b_high, b.raw_, 8);
    if (a_high != b_high) return __builtin_bswap64(a_high) < __builtin_bswap64(b_high);
    uint64_t a_low, b_low;
    std::memcpy(&a_low, a.raw_ + 8, 8);
    std::memcpy(&b_low, b.raw_ + 8, 8);
    return __builtin_bswap64(a_low) < __builtin_bswap64(b_low);
  }

  friend bool operator==(const CompactKey& a, const CompactKey& b) noexcept {
    return a.view() == b.view();
  }
  friend bool operator==(const CompactKey& a, std::string_view b) noexcept { return a.view() == b; }
  friend std::strong_ordering operator<=>(const CompactKey& a, const CompactKey& b) noexcept {
    return a.view() <=> b.view();
  }
  friend std::strong_ordering operator<=>(const CompactKey& a, std::string_view b) noexcept {
    return a.view() <=> b;
  }

 private:
  friend class KeyArena;

  static constexpr std::size_t kTagByte = 15;
  static constexpr unsigned char kHeapTag = 0x80;

  // The shared bytes of long keys: a count of the keys (and arena) that
  // refer to the block, then the bytes. 2^32 references would take 64 GiB of
  // keys, so the count does not overflow.
  struct Block {
    std::atomic<uint32_t> refs{1};

    char* data() noexcept { return reinterpret_cast<char*>(this + 1); }

    static Block* make(std::size_t capacity) {
      void* memory = ::operator new(sizeof(Block) + capacity);
      return ::new (memory) Block;
    }
    static void release(Block* block) noexcept {
      if (block->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
      block->~Block();
      ::operator delete(static_cast<void*>(block));
    }
  };
  static_assert(alignof(Block) <= 4, "the bytes follow the count");

  // Takes over one reference to `block`, whose bytes at `offset` are the key.
  void adopt(Block* block, std::size_t offset, std::size_t size) noexcept {
    const auto size32 = static_cast<uint32_t>(size);
    std::memcpy(raw_, &block, sizeof block);
    std::memcpy(raw_ + 8, &size32, sizeof size32);
    raw_[12] = static_cast<unsigned char>(offset);
    raw_[13] = static_cast<unsigned char>(offset >> 8);
    raw_[14] = static_cast<unsigned char>(offset >> 16);
    raw_[kTagByte] = kHeapTag;
  }

  Block* heap_block() const noexcept {
    if (raw_[kTagByte] != kHeapTag) return nullptr;
    Block* block;
    std::memcpy(&block, raw_, sizeof block);
    return block;
  }

  alignas(8) unsigned char raw_[16];
};

static_assert(sizeof(CompactKey) == 16);

// Makes keys whose bytes are packed one after another into shared blocks of
// 64 KiB, where each long `CompactKey` would otherwise take a heap block of
// its own: a bulk load of many long keys (e-mail addresses under a unique
// index) saves the allocator's per-block overhead and rounding. The keys are
// ordinary `CompactKey`s. A block is freed when the arena and every key in
// it are gone, so a few keys that outlive the others of their block keep the
// whole block; that is bounded by what the load allocated.
class KeyArena {
 public:
  static constexpr std::size_t kBlockBytes = 64 * 1024 - 64;

  KeyArena() = default;
  KeyArena(const KeyArena&) = delete;
  KeyArena& operator=(const KeyArena&) = delete;
  ~KeyArena() {
    if (block_) CompactKey::Block::release(block_);
  }

  CompactKey key(std::string_view bytes) {
    // Short keys are inline; one longer than a quarter block gets its own.
    if (bytes.size() <= CompactKey::kInlineCapacity || bytes.size() > kBlockBytes / 4)
      return CompactKey(bytes);
    if (!block_ || kBlockBytes - used_ < bytes.size()) {
      if (block_) CompactKey::Block::release(block_);
      block_ = CompactKey::Block::make(kBlockBytes);
      used_ = 0;
    }
    std::memcpy(block_->data() + used_, bytes.data(), bytes.size());
    block_->refs.fetch_add(1, std::memory_order_relaxed);
    CompactKey key;
    key.adopt(block_, used_, bytes.size());
    used_ += bytes.size();
    return key;
  }

 private:
  CompactKey::Block* block_ = nullptr;  // the block being filled; one reference
  std::size_t used_ = 0;
};

// The bytes of a key in any of its forms, for comparators that take keys and
// lookup views alike.
inline std::string_view key_bytes(const CompactKey& key) noexcept { return key.view(); }
inline std::string_view key_bytes(std::string_view key) noexcept { return key; }
inline std::string_view key_bytes(const std::string& key) noexcept { return key; }

// Byte-wise order over keys and views; transparent, so lookups take views.
struct KeyBytesLess {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const noexcept {
    return key_bytes(a) < key_bytes(b);
  }
  bool operator()(const CompactKey& a, const CompactKey& b) const noexcept {
    if (a.is_inline() && b.is_inline()) return CompactKey::inline_less(a, b);
    return a.view() < b.view();
  }
};

}  // namespace quill
