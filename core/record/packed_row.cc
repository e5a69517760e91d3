/*
 * Encodes row trees into a tag-prefixed byte form and reads them back in place. Scalars are a tag
 * plus a fixed or length-prefixed payload, with Int64 written as a zigzag varint under a short
 * tag. Lists and objects carry a body size so readers can skip them, and objects list each member
 * as name length, name and value. A packed row is one allocation: its header is followed by its
 * bytes, and the row is either inline, owns a shape pointer, or sits in an arena block shared by
 * rows of one shape. RowPtr and the block counts free that memory when the last reference drops.
 */
#include "core/record/packed_row.h"

#include <algorithm>
#include <new>
#include <utility>

namespace quill {

namespace {

using packed::load_u64;
using packed::read_varint;

// Seven bits per byte, low bits first, with the high bit marking that more bytes follow. For
// example, 300 becomes 0xAC 0x02, and a full 64-bit value takes ten bytes.
void append_varint(uint64_t v, std::string& out) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Fixed little-endian order, whatever the host byte order.
void append_u64(uint64_t v, std::string& out) {
  char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<char>(v >> (8 * i));
  out.append(b, 8);
}

void append_members(const Object& object, std::string& out) {
  // A member count, then for each member its name length, name and value. PackedObject::find stops
  // at the first greater name, so the object's iteration order must ascend by name.
  append_varint(object.size(), out);
  for (const auto& [name, value] : object) {
    append_varint(name.size(), out);
    out += name;
    append_packed_value(value, out);
  }
}

// Writes a list or object body after its tag, preceded by its size. The body
// is written first and its size put in front of it, so it is measured once.
template <class WriteBody>
void append_sized(std::string& out, WriteBody&& write_body) {
  // Inserting the prefix at `start` shifts the body right. For example, a 200-byte body gets the
  // two-byte prefix C8 01.
  const size_t start = out.size();
  write_body();
  const size_t body_size = out.size() - start;
  std::string prefix;
  append_varint(body_size, prefix);
  out.insert(start, prefix);
}

}  // namespace

// The variant indexes follow the tag numbers 0..7. Strings and bytes are copied, so the result no
// longer points into the row.
ScalarValue to_scalar(const ScalarRef& ref) {
  switch (ref.index()) {
    case 0:
      return ScalarValue::boolean(std::get<0>(ref));
    case 1:
      return ScalarValue::int64(std::get<1>(ref));
    case 2:
      return ScalarValue::uint64(std::get<2>(ref));
    case 3:
      return ScalarValue::float64(std::get<3>(ref));
    case 4:
      return ScalarValue::string(std::string(std::get<4>(ref)));
    case 5:
      return ScalarValue::bytes(std::string(std::get<5>(ref).data));
    case 6:
      return ScalarValue::uuid(std::get<6>(ref).bytes);
    default:
      return ScalarValue::timestamp(std::get<7>(ref).micros);
  }
}

// ---- Writing -------------------------------------------------------------------

namespace {

// Writes a scalar held in `v` (a ScalarVariant or a RowVariant holding one
// of the eight scalar alternatives, whose indexes are the tags), tag first.
// An Int64 takes the short form.
template <class Variant>
void append_tagged_scalar(const Variant& v, std::string& out) {
  const auto index = static_cast<uint8_t>(v.index());
  // This writer always uses the short Int64 form. The reader still accepts tag 1 with eight bytes,
  // which is why row equality falls back to a canonical comparison.
  if (index == 1) {
    out.push_back(static_cast<char>(packed::kShortInt64Tag));
    append_varint(packed::zigzag(std::get<1>(v)), out);
    return;
  }
  out.push_back(static_cast<char>(index));
  switch (index) {
    case 0:
      out.push_back(std::get<0>(v) ? 1 : 0);
      return;
    case 2:
      append_u64(std::get<2>(v), out);
      return;
    case 3: {
      uint64_t bits;
      const double d = std::get<3>(v);
      // The raw bits are stored, so NaN payloads and -0.0 round-trip exactly.
      std::memcpy(&bits, &d, 8);
      append_u64(bits, out);
      return;
    }
    case 4:
      append_varint(std::get<4>(v).size(), out);
      out += std::get<4>(v);
      return;
    case 5:
      append_varint(std::get<5>(v).data.size(), out);
      out += std::get<5>(v).data;
      return;
    case 6:
      // Exactly 16 bytes are written, with no length prefix.
      out.append(reinterpret_cast<const char*>(std::get<6>(v).bytes.data()), 16);
      return;
    default:
      // Negative microsecond counts are stored as their two's-complement bits and read back
      // through the matching cast.
      append_u64(static_cast<uint64_t>(std::get<7>(v).micros), out);
      return;
  }
}

}  // namespace

void append_packed_scalar(const ScalarValue& value, std::string& out) {
  append_tagged_scalar(value.variant(), out);
}

void append_packed_value(const RowValue& value, std::string& out) {
  const RowVariant& v = value.variant();
  // Tags 0..7 are scalars and share the scalar writer; tag 8 (Null) has no payload; tag 9 is a
  // list of a count and items; any other tag is written as an object.
  if (value.tag() <= 7) {
    append_tagged_scalar(v, out);
    return;
  }
  out.push_back(static_cast<char>(value.tag()));
  switch (value.tag()) {
    case 8:
      return;
    case 9:
      append_sized(out, [&] {
        const List& list = std::get<9>(v);
        append_varint(list.items.size(), out);
        for (const RowValue& item : list.items) append_packed_value(item, out);
      });
      return;
    default:
      append_sized(out, [&] { append_members(std::get<10>(v), out); });
      return;
  }
}

void append_packed_varint(uint64_t v, std::string& out) { append_varint(v, out); }

// The header and the bytes share one allocation, and kInline tells release to free it with a plain
// delete.
RowPtr pack_bytes(std::string_view bytes) {
  void* block = ::operator new(sizeof(PackedRow) + bytes.size());
  auto* row = ::new (block) PackedRow(PackedRow::kInline);
  if (!bytes.empty()) std::memcpy(row->data(), bytes.data(), bytes.size());
  return RowPtr(row);
}

// Tries the arena first. With no arena, or when the arena refuses the size, the row gets its own
// allocation with a shape pointer stored right after the header.
RowPtr pack_shaped(const ShapePtr& shape, std::string_view values, RowArena* arena) {
  uint32_t home = 0;
  void* memory = arena ? arena->place(shape, sizeof(PackedRow) + values.size(), home) : nullptr;
  PackedRow* row;
  if (memory) {
    // Here, `home` is the row's byte offset inside its arena block, which release uses to find the
    // block.
    row = ::new (memory) PackedRow(home);
  } else {
    memory = ::operator new(sizeof(PackedRow) + sizeof(RowShape*) + values.size());
    row = ::new (memory) PackedRow(PackedRow::kOwnShaped);
    // Detaching keeps one shape reference owned by the row; RowPtr::release gives it back.
    const RowShape* held = ShapePtr(shape).detach();
    std::memcpy(static_cast<char*>(memory) + sizeof(PackedRow), &held, sizeof held);
  }
  if (!values.empty()) std::memcpy(row->data(), values.data(), values.size());
  return RowPtr(row);
}

RowPtr pack_row(const Row& row) {
  std::string bytes;
  append_members(row, bytes);
  return pack_bytes(bytes);
}

void RowPtr::release() {
  if (!row_) return;
  // Only the caller that drops the last reference destroys the row.
  if (row_->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    const uint32_t home = row_->home_;
    // The shape is released before the destructor runs, while the header can still be read.
    if (home == PackedRow::kOwnShaped) ShapePtr::release(row_->shape());
    row_->~PackedRow();
    if (home == PackedRow::kInline || home == PackedRow::kOwnShaped) {
      ::operator delete(static_cast<void*>(row_));
    } else {
      // Subtracting the in-block offset recorded by place gives the block start, and that drops
      // the row's count on the block.
      RowArena::release_block(reinterpret_cast<char*>(row_) - home);
    }
  }
  row_ = nullptr;
}

ShapePtr ShapePtr::make(std::vector<std::string> names) {
  return ShapePtr(new RowShape(std::move(names)));
}

void ShapePtr::release(const RowShape* shape) {
  if (shape && shape->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete shape;
}

// ---- Arena ---------------------------------------------------------------------

namespace {

// In a block, an atomic reference count comes first, a shape pointer sits at byte 8, and rows
// start at kBlockHeader.
std::atomic<uint32_t>& block_count(char* block) {
  return *std::launder(reinterpret_cast<std::atomic<uint32_t>*>(block));
}

const RowShape* block_shape(const char* block) {
  const RowShape* shape;
  std::memcpy(&shape, block + 8, sizeof shape);
  return shape;
}

}  // namespace

char* RowArena::place(const ShapePtr& shape, size_t bytes, uint32_t& home) {
  // Rows larger than a sixteenth of a block get nullptr and fall back to their own allocation.
  if (bytes > kBlockBytes / 16) return nullptr;
  // Rounds up to a multiple of 4, for example 13 to 16, so each row's offset in the block stays a
  // multiple of 4.
  const size_t rounded = (bytes + 3) & ~size_t{3};
  Filling* filling = nullptr;
  // There is at most one filling block per shape, found by a linear scan over the short filling
  // list.
  for (Filling& f : filling_)
    if (f.shape == shape.get()) filling = &f;
  // When the row does not fit, the arena drops its own reference; the full block lives on until
  // its last row is released, and a fresh block is started below.
  if (filling && kBlockBytes - filling->used < rounded) {
    release_block(filling->block);
    filling->block = nullptr;
  }
  if (!filling) {
    // At kMaxFilling, the oldest entry gives up its block and is removed to make room for this
    // shape.
    if (filling_.size() == kMaxFilling) {
      release_block(filling_.front().block);
      filling_.erase(filling_.begin());
    }
    filling_.push_back(Filling{shape.get(), nullptr, 0});
    filling = &filling_.back();
  }
  if (!filling->block) {
    char* block = static_cast<char*>(::operator new(kBlockBytes));
    ::new (block) std::atomic<uint32_t>(1);
    const RowShape* held = ShapePtr(shape).detach();
    std::memcpy(block + 8, &held, sizeof held);
    filling->block = block;
    filling->used = kBlockHeader;
  }
  char* at = filling->block + filling->used;
  home = static_cast<uint32_t>(filling->used);
  filling->used += rounded;
  // Each placed row holds one count on its block, which release_block later drops.
  block_count(filling->block).fetch_add(1, std::memory_order_relaxed);
  return at;
}

void RowArena::release_block(char* block) {
  if (!block) return;
  // The last reference frees the block together with the shape reference the block held.
  if (block_count(block).fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  ShapePtr::release(block_shape(block));
  ::operator delete(static_cast<void*>(block));
}

// ---- Reading -------------------------------------------------------------------

ScalarRef PackedValue::scalar() const {
  const char* p = at_ + 1;
  switch (static_cast<uint8_t>(*at_)) {  // the raw tag: a short Int64 is read as such
    case 0:
      return ScalarRef(std::in_place_index<0>, *p != 0);
    case 1:
      // This is the long eight-byte Int64 form.
      return ScalarRef(std::in_place_index<1>, static_cast<int64_t>(load_u64(p)));
    case 2:
      return ScalarRef(std::in_place_index<2>, load_u64(p));
    case 3: {
      const uint64_t bits = load_u64(p);
      double d;
      std::memcpy(&d, &bits, 8);
      return ScalarRef(std::in_place_index<3>, d);
    }
    case 4: {
      // read_varint advances p past the length, so the view starts at the text itself.
      const uint64_t n = read_varint(p);
      return ScalarRef(std::in_place_index<4>, std::string_view(p, n));
    }
    case 5: {
      const uint64_t n = read_varint(p);
      return ScalarRef(std::in_place_index<5>, BytesRef{std::string_view(p, n)});
    }
    case 6: {
      Uuid u;
      std::memcpy(u.bytes.data(), p, 16);
      return ScalarRef(std::in_place_index<6>, u);
    }
    case 7:
      return ScalarRef(std::in_place_index<7>, Timestamp{static_cast<int64_t>(load_u64(p))});
    default:  // a short Int64
      return ScalarRef(std::in_place_index<1>, packed::unzigzag(read_varint(p)));
  }
}

PackedObject PackedValue::object() const {
  const char* p = at_ + 1;
  // Skipping the body size leaves p at the member count that PackedObject reads.
  read_varint(p);  // body size
  return PackedObject(p);
}

PackedList PackedValue::list() const {
  const char* p = at_ + 1;
  read_varint(p);  // body size
  return PackedList(p);
}

// Returns the first byte past this value, so a reader can step over it without decoding. data_end
// walks the members this way.
const char* PackedValue::end() const {
  const char* p = at_ + 1;
  switch (static_cast<uint8_t>(*at_)) {
    case 0:
      return p + 1;
    case 1:
    case 2:
    case 3:
    case 7:
      return p + 8;
    case 6:
      return p + 16;
    case 8:
      return p;
    case packed::kShortInt64Tag:
      read_varint(p);
      return p;
    default: {  // String, Bytes: the length; List, Object: the body size
      const uint64_t n = read_varint(p);
      return p + n;
    }
  }
}

// Rebuilds an owned tree recursively; either Int64 form comes back as a plain Int64.
RowValue PackedValue::unpack() const {
  if (is_scalar()) return RowValue(to_scalar(scalar()));
  if (is_null()) return RowValue(Null{});
  if (is_list()) {
    List out;
    out.items.reserve(list().size());
    for (PackedValue item : list()) out.items.push_back(item.unpack());
    return RowValue(std::move(out));
  }
  Object out;
  out.reserve(object().size());
  for (const auto& member : object()) out.push_sorted(std::string(member.name), member.value.unpack());
  return RowValue(std::move(out));
}

// A linear walk over the members in stored order.
PackedValue PackedObject::find(std::string_view name) const {
  for (const Member& member : *this) {
    // Names ascend, so a greater name ends the search.
    const int c = member.name.compare(name);
    if (c == 0) return member.value;
    if (c > 0) break;
  }
  return PackedValue();
}

Row PackedRow::unpack() const {
  Row out;
  out.reserve(members().size());
  for (const auto& member : members()) out.push_sorted(std::string(member.name), member.value.unpack());
  return out;
}

const char* PackedRow::data_end() const {
  // With no members the loop below would stop before the one-byte zero count, so an unshaped empty
  // row ends one byte after its data start.
  if (!shape() && PackedObject(data()).size() == 0) return data() + 1;
  const char* end = data();
  for (const auto& member : members()) end = member.value.end();
  return end;
}

// Re-encodes through the tree, so any long-form Int64 comes out in the short form, and rows that
// hold equal values give equal bytes.
std::string PackedRow::bytes() const {
  std::string out;
  append_members(unpack(), out);
  return out;
}

bool operator==(const PackedRow& a, const PackedRow& b) {
  // The same bytes in the same form are the same row; different bytes may
  // still be (an Int64 in either form), so those are compared canonically.
  if (a.shape() == b.shape() &&
      std::string_view(a.data(), a.data_end()) == std::string_view(b.data(), b.data_end()))
    return true;
  return a.bytes() == b.bytes();
}

bool operator==(const PackedRow& a, const Row& b) { return a.unpack() == b; }

PackedValue value_at_path(const PackedRow& row, const FieldPath& path) {
  // An empty path names no value and yields an absent one.
  if (path.empty()) return PackedValue();
  PackedValue current = row.find(path[0]);
  for (size_t i = 1; current && i < path.size(); ++i) {
    // Only objects are descended; a path through a list, a scalar or Null yields an absent value.
    if (!current.is_object()) return PackedValue();
    current = current.object().find(path[i]);
  }
  return current;
}

}  // namespace quill
