// Scalar and row value encodings (integers little-endian).
//
// Scalar encoding: a tag byte equal to the type's tag, then
//
//   tag  type       bytes after the tag
//   ---  ---------  -----------------------------------------------------
//   0    Bool       1: 0 false, 1 true (a reader takes any non-zero as true)
//   1    Int64      8, two's complement
//   2    Uint64     8
//   3    Float64    8, the IEEE-754 bits as they are (NaN payloads, -0.0)
//   4    String     4-byte length (at most 16,777,216), then UTF-8 bytes
//   5    Bytes      4-byte length (at most 16,777,216), then the bytes
//   6    Uuid       16
//   7    Timestamp  8, two's complement microseconds
//
// Row value encoding, by the declared type:
//
//   declared type      value      bytes
//   -----------------  ---------  ----------------------------------------
//   Optional of T      Null       0x00
//   Optional of T      other      0x01, then the value under T
//   primitive          same tag   the scalar encoding
//   Enum               String     the scalar encoding of a String (tag 4)
//   List of T          List       4-byte count (at most 1,048,576), then
//                                 each element under T
//   Object C1..Cn      Object     for each child in declaration order, the
//                                 member named by its first path segment,
//                                 under the child's type; no count, no names
//
// An Object whose children all take no bytes (or that has none) takes no
// bytes itself; one payload holds at most 1,048,576 such values.
#include "core/record/value_codec.h"

#include <algorithm>
#include <string_view>

#include "core/record/packed_row.h"
#include "core/record/payload.h"

namespace quill::record_codec {

namespace {

// A freshly read list reserves no more than this many elements up front and
// grows as elements are actually read, so a stored count cannot size an
// allocation by itself.
constexpr uint32_t kListReserveCap = 64;

// The packed layout's tag of Null (the `RowValue` tag).
constexpr uint8_t kPackedNullTag = 8;

constexpr uint8_t tag_byte(TypeTag tag) { return static_cast<uint8_t>(tag); }

EngineError field_too_long(uint64_t length) {
  return EngineError::invalid_catalog_payload("field length " + std::to_string(length) +
                                              " exceeds maximum " +
                                              std::to_string(kMaxRecordValueBytes));
}

EngineError too_many_entries(uint64_t count) {
  return EngineError::invalid_catalog_payload("decode entry count " + std::to_string(count) +
                                              " exceeds maximum " +
                                              std::to_string(kMaxRecordListElements));
}

void append_length_prefixed(std::string_view data, std::string& out) {
  ByteWriter w(&out);
  w.u32(static_cast<uint32_t>(data.size()));
  w.bytes(data);
}

Status write_bytes(std::string_view data, std::string& out) {
  if (data.size() > kMaxRecordValueBytes) return field_too_long(data.size());
  append_length_prefixed(data, out);
  return ok_status();
}

// Text that is not UTF-8 would be refused by every reader, so it is refused
// here rather than written.
Status write_string(std::string_view text, std::string& out) {
  if (text.size() > kMaxRecordValueBytes) return field_too_long(text.size());
  if (!is_valid_utf8(text)) return EngineError::invalid_record_utf8();
  append_length_prefixed(text, out);
  return ok_status();
}

// Writes the body of a scalar held in `variant` (a ScalarVariant or a
// RowVariant holding one of the eight scalar alternatives, whose indexes are
// the tags).
template <class Variant>
Status write_scalar_body(const Variant& variant, std::string& out) {
  ByteWriter w(&out);
  switch (variant.index()) {
    case 0:
      w.u8(std::get<0>(variant) ? 1 : 0);
      return ok_status();
    case 1:
      w.i64(std::get<1>(variant));
      return ok_status();
    case 2:
      w.u64(std::get<2>(variant));
      return ok_status();
    case 3:
      w.f64(std::get<3>(variant));
      return ok_status();
    case 4:
      return write_string(std::get<4>(variant), out);
    case 5:
      return write_bytes(std::get<5>(variant).data, out);
    case 6:
      w.bytes(std::get<6>(variant).bytes.data(), 16);
      return ok_status();
    case 7:
      w.i64(std::get<7>(variant).micros);
      return ok_status();
    default:
      return EngineError::record_payload_type_mismatch();
  }
}

// Reads a 4-byte length and that many bytes; the length bound is checked
// before the bytes are looked at.
Status read_length_prefixed(ByteReader& in, std::string_view& out) {
  uint32_t length;
  if (!in.u32(length)) return EngineError::truncated_record_payload();
  if (length > kMaxRecordValueBytes) return field_too_long(length);
  if (!in.bytes(length, out)) return EngineError::truncated_record_payload();
  return ok_status();
}

Status read_text(ByteReader& in, std::string_view& out) {
  QS_TRY(read_length_prefixed(in, out));
  if (!is_valid_utf8(out)) return EngineError::invalid_record_utf8();
  return ok_status();
}

// Reads the body of a scalar of primitive type `tag` into `variant`.
template <class Variant>
Status read_scalar_body(ByteReader& in, TypeTag tag, Variant& variant) {
  switch (tag) {
    case TypeTag::Bool: {
      uint8_t b;
      if (!in.u8(b)) return EngineError::truncated_record_payload();
      variant.template emplace<0>(b != 0);
      return ok_status();
    }
    case TypeTag::Int64: {
      int64_t v;
      if (!in.i64(v)) return EngineError::truncated_record_payload();
      variant.template emplace<1>(v);
      return ok_status();
    }
    case TypeTag::Uint64: {
      uint64_t v;
      if (!in.u64(v)) return EngineError::truncated_record_payload();
      variant.template emplace<2>(v);
      return ok_status();
    }
    case TypeTag::Float64: {
      double v;
      if (!in.f64(v)) return EngineError::truncated_record_payload();
      variant.template emplace<3>(v);
      return ok_status();
    }
    case TypeTag::String: {
      std::string_view text;
      QS_TRY(read_text(in, text));
      variant.template emplace<4>(text);
      return ok_status();
    }
    case TypeTag::Bytes: {
      std::string_view data;
      QS_TRY(read_length_prefixed(in, data));
      variant.template emplace<5>(Bytes{std::string(data)});
      return ok_status();
    }
    case TypeTag::Uuid: {
      std::string_view data;
      if (!in.bytes(16, data)) return EngineError::truncated_record_payload();
      Uuid uuid;
      std::copy(data.begin(), data.end(), uuid.bytes.begin());
      variant.template emplace<6>(uuid);
      return ok_status();
    }
    case TypeTag::Timestamp: {
      int64_t v;
      if (!in.i64(v)) return EngineError::truncated_record_payload();
      variant.template emplace<7>(Timestamp{v});
      return ok_status();
    }
    default:
      return EngineError::record_payload_unsupported_type();
  }
}

// Appends a packed text or byte string: its tag, the length as a varint,
// the bytes.
void append_packed_run(TypeTag tag, std::string_view data, std::string& out) {
  out.push_back(static_cast<char>(tag_byte(tag)));
  append_packed_varint(data.size(), out);
  out.append(data);
}

// Reads the body of a scalar of primitive type `tag`, as `read_scalar_body`
// does, and appends the scalar in the packed layout: other fixed-width
// values are stored little-endian in both layouts, so their bytes are
// copied as they are (a float keeps its bits, a bool becomes 0 or 1); an
// Int64 takes its short form.
Status read_scalar_body_packed(ByteReader& in, TypeTag tag, std::string& out) {
  std::string_view data;
  switch (tag) {
    case TypeTag::Bool: {
      uint8_t b;
      if (!in.u8(b)) return EngineError::truncated_record_payload();
      out.push_back(static_cast<char>(tag_byte(tag)));
      out.push_back(b != 0 ? 1 : 0);
      return ok_status();
    }
    case TypeTag::Int64: {
      int64_t v;
      if (!in.i64(v)) return EngineError::truncated_record_payload();
      append_packed_scalar(ScalarValue::int64(v), out);
      return ok_status();
    }
    case TypeTag::Uint64:
    case TypeTag::Float64:
    case TypeTag::Timestamp:
      if (!in.bytes(8, data)) return EngineError::truncated_record_payload();
      out.push_back(static_cast<char>(tag_byte(tag)));
      out.append(data);
      return ok_status();
    case TypeTag::Uuid:
      if (!in.bytes(16, data)) return EngineError::truncated_record_payload();
      out.push_back(static_cast<char>(tag_byte(tag)));
      out.append(data);
      return ok_status();
    case TypeTag::String:
      QS_TRY(read_text(in, data));
      append_packed_run(tag, data, out);
      return ok_status();
    case TypeTag::Bytes:
      QS_TRY(read_length_prefixed(in, data));
      append_packed_run(tag, data, out);
      return ok_status();
    default:
      return EngineError::record_payload_unsupported_type();
  }
}

template <class Variant>
Status read_tagged_scalar(ByteReader& in, const FieldType& type, Variant& variant) {
  uint8_t tag;
  if (!in.u8(tag)) return EngineError::truncated_record_payload();
  if (!type.is_primitive()) return EngineError::record_payload_unsupported_type();
  if (tag != tag_byte(type.tag())) return EngineError::record_payload_type_mismatch();
  return read_scalar_body(in, type.tag(), variant);
}

}  // namespace

Status write_scalar(const ScalarValue& value, std::string& out) {
  out.push_back(static_cast<char>(value.tag()));
  return write_scalar_body(value.variant(), out);
}

Status ValueWriter::write_value(const FieldType& type, const RowValue& value) {
  switch (type.tag()) {
    case TypeTag::Optional:
      if (value.is_null()) {
        out_.push_back(0);
        return ok_status();
      }
      out_.push_back(1);
      return write_value(type.inner(), value);
    case TypeTag::Enum:
      if (value.tag() != tag_byte(TypeTag::String))
        return EngineError::record_payload_type_mismatch();
      out_.push_back(static_cast<char>(TypeTag::String));
      return write_string(std::get<std::string>(value.variant()), out_);
    case TypeTag::List: {
      if (!value.is_list()) return EngineError::record_payload_type_mismatch();
      const std::vector<RowValue>& items = value.list().items;
      // A longer list could be written but never read back.
      if (items.size() > kMaxRecordListElements) return too_many_entries(items.size());
      ByteWriter(&out_).u32(static_cast<uint32_t>(items.size()));
      for (const RowValue& item : items) QS_TRY(write_value(type.inner(), item));
      return ok_status();
    }
    case TypeTag::Object:
      return write_object(type, value);
    default:
      if (value.tag() != tag_byte(type.tag())) return EngineError::record_payload_type_mismatch();
      out_.push_back(static_cast<char>(value.tag()));
      return write_scalar_body(value.variant(), out_);
  }
}

Status ValueWriter::write_object(const FieldType& type, const RowValue& value) {
  if (!value.is_object()) return EngineError::record_payload_type_mismatch();
  const size_t start = out_.size();
  const Object& members = value.object();
  for (const FieldDef& child : type.children()) {
    if (child.path.empty()) return EngineError::invalid_field_path();
    const RowValue* member = members.find(child.path.first());
    if (!member) return EngineError::truncated_record_payload();
    QS_TRY(write_value(child.field_type, *member));
  }
  // Counted exactly as the reader counts it, so a payload the reader would
  // refuse for too many values without bytes is never written.
  if (out_.size() == start && ++zero_width_values_ > kMaxRecordListElements)
    return too_many_entries(zero_width_values_);
  return ok_status();
}

Status ValueReader::read_scalar(const FieldType& type, RowValue& out) {
  return read_tagged_scalar(in_, type, out.variant());
}

Status ValueReader::read_scalar(const FieldType& type, ScalarValue& out) {
  return read_tagged_scalar(in_, type, out.variant());
}

Status ValueReader::read_value(const FieldType& type, RowValue& out) {
  switch (type.tag()) {
    case TypeTag::Optional: {
      uint8_t present;
      if (!in_.u8(present)) return EngineError::truncated_record_payload();
      if (present == 0) {
        out.variant().emplace<Null>();
        return ok_status();
      }
      if (present != 1) return EngineError::record_payload_type_mismatch();
      return read_value(type.inner(), out);
    }
    case TypeTag::Enum: {
      uint8_t tag;
      if (!in_.u8(tag)) return EngineError::truncated_record_payload();
      if (tag != tag_byte(TypeTag::String)) return EngineError::record_payload_type_mismatch();
      return read_scalar_body(in_, TypeTag::String, out.variant());
    }
    case TypeTag::List:
      return read_list(type.inner(), out);
    case TypeTag::Object:
      return read_object(type, out);
    default:
      return read_tagged_scalar(in_, type, out.variant());
  }
}

Status ValueReader::read_value_packed(const FieldType& type, std::string& out) {
  switch (type.tag()) {
    case TypeTag::Optional: {
      uint8_t present;
      if (!in_.u8(present)) return EngineError::truncated_record_payload();
      if (present == 0) {
        out.push_back(static_cast<char>(kPackedNullTag));
        return ok_status();
      }
      if (present != 1) return EngineError::record_payload_type_mismatch();
      return read_value_packed(type.inner(), out);
    }
    case TypeTag::Enum: {
      uint8_t tag;
      if (!in_.u8(tag)) return EngineError::truncated_record_payload();
      if (tag != tag_byte(TypeTag::String)) return EngineError::record_payload_type_mismatch();
      return read_scalar_body_packed(in_, TypeTag::String, out);
    }
    case TypeTag::List:
    case TypeTag::Object: {
      RowValue value;
      QS_TRY(read_value(type, value));
      append_packed_value(value, out);
      return ok_status();
    }
    default: {
      uint8_t tag;
      if (!in_.u8(tag)) return EngineError::truncated_record_payload();
      if (!type.is_primitive()) return EngineError::record_payload_unsupported_type();
      if (tag != tag_byte(type.tag())) return EngineError::record_payload_type_mismatch();
      return read_scalar_body_packed(in_, type.tag(), out);
    }
  }
}

Status ValueReader::read_list(const FieldType& element_type, RowValue& out) {
  uint32_t count;
  if (!in_.u32(count)) return EngineError::truncated_record_payload();
  if (count > kMaxRecordListElements) return too_many_entries(count);
  std::vector<RowValue>& items = out.variant().emplace<List>().items;
  items.reserve(std::min(count, kListReserveCap));
  for (uint32_t i = 0; i < count; ++i) {
    items.emplace_back();
    QS_TRY(read_value(element_type, items.back()));
  }
  return ok_status();
}

Status ValueReader::read_object(const FieldType& type, RowValue& out) {
  const size_t start = in_.position();
  const std::vector<FieldDef>& children = type.children();
  Object& members = out.variant().emplace<Object>();
  members.reserve(children.size());
  for (const FieldDef& child : children) {
    if (child.path.empty()) return EngineError::invalid_field_path();
    RowValue member;
    QS_TRY(read_value(child.field_type, member));
    members.push_sorted(child.path.first(), std::move(member));
  }
  if (in_.position() == start && ++zero_width_values_ > kMaxRecordListElements)
    return too_many_entries(zero_width_values_);
  return ok_status();
}

}  // namespace quill::record_codec
