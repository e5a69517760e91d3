// The compact in-memory form of a stored row.
//
// A stored row is kept as one immutable block of bytes (`PackedRow`) shared by
// reference count (`RowPtr`), instead of a tree of members, vectors and
// strings. Readers walk the bytes in place through `PackedValue` views:
// predicates, sort keys, index keys and the conversion to Python read values
// without building a tree, and `unpack_row` rebuilds the `Row` when one is
// needed (validation, rewriting a row).
//
// Layout (integers little-endian; "varint" is an unsigned LEB128 number):
//
//   row     := varint member_count, member_count times member
//   member  := varint name_length, name bytes (UTF-8), value
//   value   := u8 tag (the `RowValue` tag, 0..10), then by tag:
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
//
// Members are in ascending byte order of their names, names unique, as in
// `Object`. `body_size` lets a reader step over a list or object without
// walking it. The bytes are only ever produced by `pack_row` in this process
// and never stored, so readers trust them.
#pragma once

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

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

  // Tag 0..10, as `RowValue::tag`.
  uint8_t tag() const { return static_cast<uint8_t>(*at_); }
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

// Members of an object (or of a whole row) in name order.
class PackedObject {
 public:
  struct Member {
    std::string_view name;
    PackedValue value;
  };

  class iterator {
   public:
    iterator(const char* at, uint64_t left) : at_(at), left_(left) { load(); }
    const Member& operator*() const { return member_; }
    const Member* operator->() const { return &member_; }
    iterator& operator++() {
      at_ = member_.value.end();
      --left_;
      load();
      return *this;
    }
    friend bool operator==(const iterator& a, const iterator& b) { return a.left_ == b.left_; }

   private:
    void load() {
      if (left_ == 0) return;
      const char* p = at_;
      const uint64_t length = packed::read_varint(p);
      member_.name = std::string_view(p, length);
      member_.value = PackedValue(p + length);
    }
    const char* at_;
    uint64_t left_;
    Member member_;
  };

  // `body` points at the member count.
  explicit PackedObject(const char* body) : members_(body) {
    count_ = packed::read_varint(members_);
  }

  uint64_t size() const { return count_; }
  iterator begin() const { return iterator(members_, count_); }
  iterator end() const { return iterator(nullptr, 0); }
  // The member's value, or an absent view.
  PackedValue find(std::string_view name) const;

 private:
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
RowPtr pack_bytes(std::string_view bytes);

// One row's bytes in one heap block, immutable once built. Created by
// `pack_row`, owned through `RowPtr`.
class PackedRow {
 public:
  PackedRow(const PackedRow&) = delete;
  PackedRow& operator=(const PackedRow&) = delete;

  std::string_view bytes() const { return std::string_view(data(), size_); }
  PackedObject members() const { return PackedObject(data()); }
  // The top-level member's value, or an absent view.
  PackedValue find(std::string_view name) const { return members().find(name); }
  // The row as a tree.
  Row unpack() const;

  // Same members and values (floats by their bits), as `Row` equality.
  friend bool operator==(const PackedRow& a, const PackedRow& b) { return a.bytes() == b.bytes(); }
  friend bool operator==(const PackedRow& a, const Row& b);

 private:
  friend class RowPtr;
  friend RowPtr pack_bytes(std::string_view bytes);

  explicit PackedRow(uint32_t size) : size_(size) {}
  const char* data() const { return reinterpret_cast<const char*>(this + 1); }
  char* data() { return reinterpret_cast<char*>(this + 1); }

  mutable std::atomic<uint32_t> refs_{1};
  uint32_t size_;
};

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
  friend RowPtr pack_bytes(std::string_view bytes);
  explicit RowPtr(PackedRow* adopted) : row_(adopted) {}
  void retain() const {
    if (row_) row_->refs_.fetch_add(1, std::memory_order_relaxed);
  }
  void release();

  PackedRow* row_ = nullptr;
};

// The packed form of a row.
RowPtr pack_row(const Row& row);
// Appends the packed encoding of one value.
void append_packed_value(const RowValue& value, std::string& out);
// Appends the packed encoding of one scalar, as of the row value holding it.
void append_packed_scalar(const ScalarValue& value, std::string& out);
// Appends a varint (member counts and name lengths) as the layout writes it.
void append_packed_varint(uint64_t v, std::string& out);
// A row from bytes in the layout above (as `pack_row` writes them).
RowPtr pack_bytes(std::string_view bytes);

// Walks `path` through the row as `value_at_path` walks a `Row`.
PackedValue value_at_path(const PackedRow& row, const FieldPath& path);

inline Row unpack_row(const PackedRow& row) { return row.unpack(); }

}  // namespace quill
