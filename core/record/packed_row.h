// The compact in-memory form of a stored row.
//
// A stored row is kept as one immutable block of bytes (`PackedRow`) shared by
// reference count (`RowPtr`), instead of a tree of members, vectors and
// strings. Readers walk the bytes in place through `PackedValue` views:
// predicates, sort keys, index keys and the conversion to Python read values
// without building a tree, and `unpack_row` rebuilds the `Row` when one is
// needed (validation, rewriting a row).
//
// Layout of the bytes (integers little-endian; "varint" is an unsigned
// LEB128 number):
//
//   row     := varint member_count, member_count times member   (names inline)
//            | shape_count times value                           (shaped)
//   member  := varint name_length, name bytes (UTF-8), value
//   value   := u8 tag, then by tag:
//     0 Bool       u8 0 or 1
//     1 Int64      8 bytes, two's complement
//     2 Uint64     8 bytes
//     3 Float64    8 bytes, the IEEE-754 bits as held
//     4 String     varint length, UTF-8 bytes
//     5 Bytes      varint length, bytes
//     6 Uuid       16 bytes
//     7 Timestamp  8 bytes, two's complement microseconds
//     8 Null       nothing
//     9 List       varint body_size, body := varint count, count times value
//    10 Object     varint body_size, body := varint count, count times member
//    11 Int64      zigzag varint (small magnitudes in fewer bytes); read as
//                  tag 1, so no reader sees the difference
//
// Tags 0..10 are the `RowValue` tags. Members are in ascending byte order of
// their names, names unique, as in `Object`. `body_size` lets a reader step
// over a list or object without walking it. The bytes are only ever produced
// in this process (`pack_row`, `pack_bytes`, `pack_shaped`) and never stored,
// so readers trust them.
//
// A shaped row leaves its top-level names out: they are in a `RowShape`
// shared by the rows packed against one field list, which saves every row
// the bytes of its names. Nested objects always hold their names.
//
// The block: a header, then the bytes.
//   u32 refs        reference count (atomic)
//   u32 home        0: a heap block of its own, names inline;
//                   1: a heap block of its own, shaped: the header goes on
//                      with the `RowShape*` (holding one reference);
//                   else the row lives in a `RowArena` block this many
//                   bytes after the block's start, and is shaped by the
//                   block's shape (see `RowArena`)
// so the bytes start 8 bytes after the row (16 for home 1).
#pragma once

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/record/row_value.h"
#include "core/record/scalar.h"

namespace quill {

namespace packed {

inline uint64_t read_varint(const char*& p) {
  uint64_t v = 0;
  int shift = 0;
  for (;;) {
    const auto b = static_cast<unsigned char>(*p++);
    v |= static_cast<uint64_t>(b & 0x7f) << shift;
    if (!(b & 0x80)) return v;
    shift += 7;
  }
}

inline uint64_t load_u64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

// Tags of the layout beyond the `RowValue` tags.
inline constexpr uint8_t kShortInt64Tag = 11;

inline uint64_t zigzag(int64_t v) {
  return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
}
inline int64_t unzigzag(uint64_t v) {
  return static_cast<int64_t>((v >> 1) ^ (~(v & 1) + 1));
}

}  // namespace packed

// Raw bytes held in a packed row (the `Bytes` alternative of a `ScalarRef`).
struct BytesRef {
  std::string_view data;
};

// A scalar read in place: the alternatives follow the tag order of
// `ScalarVariant`, with texts and byte strings as views into the row.
using ScalarRef =
    std::variant<bool, int64_t, uint64_t, double, std::string_view, BytesRef, Uuid, Timestamp>;

ScalarValue to_scalar(const ScalarRef& ref);

class PackedObject;
class PackedList;

// A view of one value inside a packed row, or of no value (absent).
class PackedValue {
 public:
  PackedValue() = default;
  explicit PackedValue(const char* at) : at_(at) {}

  bool present() const { return at_ != nullptr; }
  explicit operator bool() const { return present(); }

  // Tag 0..10, as `RowValue::tag` (a short Int64 reads as Int64).
  uint8_t tag() const {
    const auto raw = static_cast<uint8_t>(*at_);
    return raw == packed::kShortInt64Tag ? 1 : raw;
  }
  bool is_scalar() const { return tag() <= 7; }
  bool is_null() const { return tag() == 8; }
  bool is_list() const { return tag() == 9; }
  bool is_object() const { return tag() == 10; }

  // The scalar held (only for tags 0..7).
  ScalarRef scalar() const;
  // The members or items (only for an object, a list).
  PackedObject object() const;
  PackedList list() const;

  // The first byte after the value.
  const char* end() const;
  // The value as a tree.
  RowValue unpack() const;

 private:
  const char* at_ = nullptr;
};

class ShapePtr;

// The top-level member names of shaped rows, ascending and unique; shared
// by reference count between the rows packed against it and their producer.
class RowShape {
 public:
  RowShape(const RowShape&) = delete;
  RowShape& operator=(const RowShape&) = delete;

  size_t size() const { return names_.size(); }
  std::string_view name(size_t i) const { return names_[i]; }
  const std::vector<std::string>& names() const { return names_; }

 private:
  friend class ShapePtr;
  explicit RowShape(std::vector<std::string> names) : names_(std::move(names)) {}

  mutable std::atomic<uint32_t> refs_{0};
  std::vector<std::string> names_;
};

// A shared reference to a shape.
class ShapePtr {
 public:
  ShapePtr() = default;
  // A shape of `names`, which must ascend without repeats.
  static ShapePtr make(std::vector<std::string> names);
  // Takes one more reference to `shape`.
  static ShapePtr share(const RowShape* shape) { return ShapePtr(shape); }

  ShapePtr(const ShapePtr& other) : ShapePtr(other.shape_) {}
  ShapePtr(ShapePtr&& other) noexcept : shape_(std::exchange(other.shape_, nullptr)) {}
  ShapePtr& operator=(ShapePtr other) noexcept {
    std::swap(shape_, other.shape_);
    return *this;
  }
  ~ShapePtr() { release(shape_); }

  const RowShape* get() const { return shape_; }
  const RowShape& operator*() const { return *shape_; }
  const RowShape* operator->() const { return shape_; }
  explicit operator bool() const { return shape_ != nullptr; }

  // Gives up the reference, for a row to hold.
  const RowShape* detach() && { return std::exchange(shape_, nullptr); }
  // Drops one reference to `shape` (null is ignored).
  static void release(const RowShape* shape);

 private:
  explicit ShapePtr(const RowShape* shape) : shape_(shape) {
    if (shape_) shape_->refs_.fetch_add(1, std::memory_order_relaxed);
  }
  const RowShape* shape_ = nullptr;
};

// Members of an object (or of a whole row) in name order.
class PackedObject {
 public:
  struct Member {
    std::string_view name;
    PackedValue value;
  };

  class iterator {
   public:
    iterator(const RowShape* shape, const char* at, uint64_t left)
        : shape_(shape), at_(at), left_(left) {
      load();
    }
    const Member& operator*() const { return member_; }
    const Member* operator->() const { return &member_; }
    iterator& operator++() {
      at_ = member_.value.end();
      --left_;
      ++index_;
      load();
      return *this;
    }
    friend bool operator==(const iterator& a, const iterator& b) { return a.left_ == b.left_; }

   private:
    void load() {
      if (left_ == 0) return;
      if (shape_) {
        member_.name = shape_->name(index_);
        member_.value = PackedValue(at_);
        return;
      }
      const char* p = at_;
      const uint64_t length = packed::read_varint(p);
      member_.name = std::string_view(p, length);
      member_.value = PackedValue(p + length);
    }
    const RowShape* shape_;
    const char* at_;
    uint64_t left_;
    size_t index_ = 0;
    Member member_;
  };

  // `body` points at the member count.
  explicit PackedObject(const char* body) : members_(body) {
    count_ = packed::read_varint(members_);
  }
  // The values of a shaped row, one per name of `shape`.
  PackedObject(const RowShape& shape, const char* values)
      : shape_(&shape), members_(values), count_(shape.size()) {}

  uint64_t size() const { return count_; }
  iterator begin() const { return iterator(shape_, members_, count_); }
  iterator end() const { return iterator(nullptr, nullptr, 0); }
  // The member's value, or an absent view.
  PackedValue find(std::string_view name) const;

 private:
  const RowShape* shape_ = nullptr;
  const char* members_;
  uint64_t count_ = 0;
};

// Items of a list in order.
class PackedList {
 public:
  class iterator {
   public:
    iterator(const char* at, uint64_t left) : at_(at), left_(left) {}
    PackedValue operator*() const { return PackedValue(at_); }
    iterator& operator++() {
      at_ = PackedValue(at_).end();
      --left_;
      return *this;
    }
    friend bool operator==(const iterator& a, const iterator& b) { return a.left_ == b.left_; }

   private:
    const char* at_;
    uint64_t left_;
  };

  // `body` points at the item count.
  explicit PackedList(const char* body) : items_(body) { count_ = packed::read_varint(items_); }

  uint64_t size() const { return count_; }
  iterator begin() const { return iterator(items_, count_); }
  iterator end() const { return iterator(nullptr, 0); }

 private:
  const char* items_;
  uint64_t count_ = 0;
};

class RowPtr;
class RowArena;

// One row's header (see the layout above), followed by its bytes, immutable
// once built. Created by `pack_row`, `pack_bytes` and `pack_shaped`, owned
// through `RowPtr`.
class PackedRow {
 public:
  PackedRow(const PackedRow&) = delete;
  PackedRow& operator=(const PackedRow&) = delete;

  // The row's bytes with its names inline, as `pack_row` writes the row
  // (whatever form this row is held in): a canonical form for comparisons.
  std::string bytes() const;
  PackedObject members() const {
    const RowShape* s = shape();
    return s ? PackedObject(*s, data()) : PackedObject(data());
  }
  // The top-level member's value, or an absent view.
  PackedValue find(std::string_view name) const { return members().find(name); }
  // The row as a tree.
  Row unpack() const;
  // The shape the row is packed against; null when its names are inline.
  const RowShape* shape() const {
    if (home_ == kInline) return nullptr;
    const char* at = home_ == kOwnShaped ? reinterpret_cast<const char*>(this) + sizeof *this
                                         : reinterpret_cast<const char*>(this) - home_ + 8;
    const RowShape* s;
    std::memcpy(&s, at, sizeof s);
    return s;
  }

  // Same members and values (floats by their bits), as `Row` equality.
  friend bool operator==(const PackedRow& a, const PackedRow& b);
  friend bool operator==(const PackedRow& a, const Row& b);

 private:
  friend class RowPtr;
  friend class RowArena;
  friend RowPtr pack_bytes(std::string_view bytes);
  friend RowPtr pack_shaped(const ShapePtr& shape, std::string_view values, RowArena* arena);

  static constexpr uint32_t kInline = 0;
  static constexpr uint32_t kOwnShaped = 1;

  explicit PackedRow(uint32_t home) : home_(home) {}
  const char* data() const {
    return reinterpret_cast<const char*>(this) + sizeof *this + (home_ == kOwnShaped ? 8 : 0);
  }
  char* data() { return const_cast<char*>(std::as_const(*this).data()); }
  // The bytes after the last value (walks the row).
  const char* data_end() const;

  mutable std::atomic<uint32_t> refs_{1};
  uint32_t home_;
};

static_assert(sizeof(PackedRow) == 8);

// A shared reference to a packed row; copying it shares the block.
class RowPtr {
 public:
  RowPtr() = default;
  RowPtr(std::nullptr_t) {}  // NOLINT
  RowPtr(const RowPtr& other) : row_(other.row_) { retain(); }
  RowPtr(RowPtr&& other) noexcept : row_(other.row_) { other.row_ = nullptr; }
  RowPtr& operator=(const RowPtr& other) {
    RowPtr copy(other);
    std::swap(row_, copy.row_);
    return *this;
  }
  RowPtr& operator=(RowPtr&& other) noexcept {
    std::swap(row_, other.row_);
    return *this;
  }
  ~RowPtr() { release(); }

  const PackedRow* get() const { return row_; }
  const PackedRow& operator*() const { return *row_; }
  const PackedRow* operator->() const { return row_; }
  explicit operator bool() const { return row_ != nullptr; }
  friend bool operator==(const RowPtr& a, std::nullptr_t) { return a.row_ == nullptr; }

 private:
  friend class RowArena;
  friend RowPtr pack_bytes(std::string_view bytes);
  friend RowPtr pack_shaped(const ShapePtr& shape, std::string_view values, RowArena* arena);
  explicit RowPtr(PackedRow* adopted) : row_(adopted) {}
  void retain() const {
    if (row_) row_->refs_.fetch_add(1, std::memory_order_relaxed);
  }
  void release();

  PackedRow* row_ = nullptr;
};

// Places the shaped rows of a bulk load (a checkpoint's records, a replay)
// side by side in shared blocks of 64 KiB, where each row would otherwise
// take a heap block of its own: that saves the allocator's per-block
// overhead and rounding, and the shape pointer, which a block holds once for
// all its rows. The rows are ordinary `RowPtr`s. A block counts the rows in
// it (and the arena while it fills the block), and is freed when the last of
// them goes, so a few rows that outlive the others of their block keep the
// whole block; that is bounded by what the load allocated.
//
// Block layout: u32 count (atomic), 4 bytes unused, the `RowShape*` of its
// rows (holding one reference), then rows at offsets that are multiples of
// 4, each its 8-byte header and bytes. The arena fills one block per shape
// (for the last few shapes it saw), so rows of collections that alternate in
// a load do not start a block each.
class RowArena {
 public:
  static constexpr size_t kBlockBytes = 64 * 1024 - 64;

  RowArena() = default;
  RowArena(const RowArena&) = delete;
  RowArena& operator=(const RowArena&) = delete;
  ~RowArena() {
    for (const Filling& f : filling_) release_block(f.block);
  }

 private:
  friend class RowPtr;
  friend RowPtr pack_shaped(const ShapePtr& shape, std::string_view values, RowArena* arena);

  static constexpr size_t kBlockHeader = 16;
  static constexpr size_t kMaxFilling = 4;

  struct Filling {
    const RowShape* shape;
    char* block;
    size_t used;
  };

  // Room for a row of `bytes` bytes (header included) of `shape`, aligned
  // to 4, in the block being filled for the shape (a new one when it has
  // no room), counted as one more row of the block; null when `bytes` is
  // more than a sixteenth of a block. `home` is set to the row's offset.
  char* place(const ShapePtr& shape, size_t bytes, uint32_t& home);
  static void release_block(char* block);

  std::vector<Filling> filling_;
};

// The packed form of a row, names inline.
RowPtr pack_row(const Row& row);
// Appends the packed encoding of one value.
void append_packed_value(const RowValue& value, std::string& out);
// Appends the packed encoding of one scalar, as of the row value holding it.
void append_packed_scalar(const ScalarValue& value, std::string& out);
// Appends a varint (member counts and name lengths) as the layout writes it.
void append_packed_varint(uint64_t v, std::string& out);
// A row from bytes in the layout above with names inline (as `pack_row`
// writes them).
RowPtr pack_bytes(std::string_view bytes);
// A shaped row: `values` holds one packed value per name of `shape`, in
// the shape's order. In `arena`'s blocks when one is given.
RowPtr pack_shaped(const ShapePtr& shape, std::string_view values, RowArena* arena = nullptr);

// Walks `path` through the row as `value_at_path` walks a `Row`.
PackedValue value_at_path(const PackedRow& row, const FieldPath& path);

inline Row unpack_row(const PackedRow& row) { return row.unpack(); }

}  // namespace quill
