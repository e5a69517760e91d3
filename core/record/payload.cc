// The part of a record payload that every version shares: the ten-byte
// prefix, the operation, the primary key and the field count (layout in
// payload.h). The bodies are in payload_v1.cc and payload_v2.cc.
#include "core/record/payload.h"

#include <algorithm>
#include <cstring>

#include "core/record/payload_body.h"
#include "core/record/value_codec.h"

namespace quill {

namespace {

using record_codec::ValueReader;
using record_codec::ValueWriter;

bool is_known_version(uint16_t version) {
  return version >= kRecordVersionScalar && version <= kRecordVersionByPath;
}

bool is_known_op(uint8_t op) {
  return op >= static_cast<uint8_t>(RecordOp::Insert) &&
         op <= static_cast<uint8_t>(RecordOp::Delete);
}

Status read_prefix(ByteReader& in, RecordPeek& out) {
  if (!in.u16(out.version)) return EngineError::truncated_record_payload();
  if (!is_known_version(out.version))
    return EngineError::unknown_record_payload_version(out.version);
  if (!in.u32(out.collection_id) || !in.u32(out.schema_version))
    return EngineError::truncated_record_payload();
  return ok_status();
}

Status append_record_parts(std::string& out, uint16_t version, uint32_t collection_id,
                           uint32_t schema_version, RecordOp op, const ScalarValue& primary_key,
                           const FieldType& primary_type, std::span<const RecordEntry> entries) {
  if (version != kRecordVersionPositional && version != kRecordVersionByPath)
    return EngineError::unknown_record_payload_version(version);
  // An operation outside 1..3 is refused by every reader.
  if (!is_known_op(static_cast<uint8_t>(op))) return EngineError::record_payload_type_mismatch();
  ByteWriter w(&out);
  w.u16(version);
  w.u32(collection_id);
  w.u32(schema_version);
  w.u8(static_cast<uint8_t>(op));
  if (primary_key.tag() != primary_type.tag()) return EngineError::record_payload_type_mismatch();
  QS_TRY(record_codec::write_scalar(primary_key, out));
  if (op == RecordOp::Delete) {
    w.u32(0);
    return ok_status();
  }
  w.u32(static_cast<uint32_t>(entries.size()));
  ValueWriter writer(out);
  return version == kRecordVersionPositional ? record_codec::encode_body_v2(entries, writer)
                                             : record_codec::encode_body_v3(entries, writer);
}

}  // namespace

Result<RecordPeek> peek_record(std::string_view payload) {
  ByteReader in(payload);
  RecordPeek peek;
  QS_TRY(read_prefix(in, peek));
  return peek;
}

uint16_t choose_record_version(const std::vector<FieldDef>& current_fields) {
  for (const FieldDef& def : current_fields)
    if (def.path.size() > 1) return kRecordVersionByPath;
  return kRecordVersionPositional;
}

bool is_body_field(uint16_t version, const FieldDef& def, std::string_view primary_name) {
  if (version == kRecordVersionByPath) return !def.path.is_single(primary_name);
  return def.path.size() == 1 && def.path.first() != primary_name;
}

std::vector<const FieldDef*> body_fields(uint16_t version, const std::vector<FieldDef>& fields,
                                         std::string_view primary_name) {
  std::vector<const FieldDef*> body;
  body.reserve(fields.size());
  for (const FieldDef& def : fields)
    if (is_body_field(version, def, primary_name)) body.push_back(&def);
  return body;
}

Status append_record(std::string& out, uint16_t version, uint32_t collection_id,
                     uint32_t schema_version, RecordOp op, const ScalarValue& primary_key,
                     const FieldType& primary_type, std::span<const RecordEntry> entries) {
  const size_t start = out.size();
  Status status = append_record_parts(out, version, collection_id, schema_version, op,
                                      primary_key, primary_type, entries);
  if (!status.ok()) out.resize(start);
  return status;
}

Result<std::string> encode_record(uint16_t version, uint32_t collection_id,
                                  uint32_t schema_version, RecordOp op,
                                  const ScalarValue& primary_key, const FieldType& primary_type,
                                  std::span<const RecordEntry> entries) {
  std::string out;
  QS_TRY(append_record(out, version, collection_id, schema_version, op, primary_key, primary_type,
                       entries));
  return out;
}

// The part every record shares after its prefix: the operation byte (only
// the three operations exist; any other byte is damage, not a row), the
// primary key and the entry count, which a delete must give as 0.
Status read_record_head(ByteReader& in, ValueReader& reader, const FieldType& primary_type,
                        RecordOp& op, ScalarValue& primary_key, uint32_t& count) {
  uint8_t op_byte;
  if (!in.u8(op_byte)) return EngineError::truncated_record_payload();
  if (!is_known_op(op_byte)) return EngineError::record_payload_type_mismatch();
  op = static_cast<RecordOp>(op_byte);
  QS_TRY(reader.read_scalar(primary_type, primary_key));
  if (!in.u32(count)) return EngineError::truncated_record_payload();
  if (op == RecordOp::Delete && count != 0) return EngineError::record_payload_type_mismatch();
  return ok_status();
}

Result<DecodedRecord> decode_record(std::string_view payload, const FieldType& primary_type,
                                    std::string_view primary_name,
                                    const std::vector<FieldDef>& fields) {
  ByteReader in(payload);
  ValueReader reader(in);
  DecodedRecord record;
  RecordPeek prefix;
  QS_TRY(read_prefix(in, prefix));
  record.version = prefix.version;
  record.collection_id = prefix.collection_id;
  record.schema_version = prefix.schema_version;

  uint32_t count;
  QS_TRY(read_record_head(in, reader, primary_type, record.op, record.primary_key, count));
  if (record.op != RecordOp::Delete) {
    switch (record.version) {
      case kRecordVersionScalar:
        QS_TRY(record_codec::decode_body_v1(reader, count, fields, primary_name, record.fields));
        break;
      case kRecordVersionPositional:
        QS_TRY(record_codec::decode_body_v2(reader, count, fields, primary_name, record.fields));
        break;
      default:
        QS_TRY(record_codec::decode_body_v3(reader, count, fields, primary_name, record.fields));
        break;
    }
  }
  if (!in.at_end()) return EngineError::trailing_record_payload();
  return record;
}

bool decoded_rows_always_valid(const std::vector<FieldDef>& fields, std::string_view primary_name,
                               const FieldType& primary_type) {
  if (!primary_type.is_primitive() || primary_type.tag() == TypeTag::Float64) return false;
  std::vector<std::string_view> names;
  names.reserve(fields.size());
  for (const FieldDef& def : fields) {
    if (def.path.size() != 1 || !def.constraints.empty()) return false;
    const FieldType& type = def.field_type.is_optional() ? def.field_type.inner() : def.field_type;
    if (!type.is_primitive()) return false;
    names.push_back(def.path.first());
  }
  names.push_back(primary_name);
  std::sort(names.begin(), names.end());
  // The primary field's own definition shares its name; any other repeat
  // would make two body values one member.
  size_t primary_seen = 0;
  for (size_t i = 0; i + 1 < names.size(); ++i) {
    if (names[i] != names[i + 1]) continue;
    if (names[i] != primary_name || ++primary_seen > 1) return false;
  }
  return true;
}

namespace {

// The packed layout's tag of Null (the `RowValue` tag), and the mark of an
// Optional in `PackedDecodeScratch::flat_types`.
constexpr uint8_t kPackedNullTag = 8;
constexpr uint8_t kFlatOptional = 0x80;

// Works out, once per field list, the names of the body values and the
// order of the stored row's members: by name, and of several members with
// one name only the last (on the row tree each later value replaces the
// earlier one, and the primary field is set last).
void plan_members(const std::vector<FieldDef>& fields, std::string_view primary_name,
                  PackedDecodeScratch& scratch) {
  scratch.fields = &fields;
  scratch.primary_name = std::string(primary_name);
  scratch.body_names.clear();
  scratch.body_types.clear();
  scratch.flat_types.clear();
  scratch.flat = true;
  for (const FieldDef& def : fields) {
    if (!is_body_field(kRecordVersionPositional, def, primary_name)) continue;
    scratch.body_names.push_back(def.path.first());
    scratch.body_types.push_back(&def.field_type);
    const bool optional = def.field_type.is_optional();
    const FieldType& type = optional ? def.field_type.inner() : def.field_type;
    scratch.flat = scratch.flat && type.is_primitive();
    scratch.flat_types.push_back(static_cast<uint8_t>(static_cast<uint8_t>(type.tag()) |
                                                      (optional ? kFlatOptional : 0)));
  }
  const auto body_count = static_cast<uint32_t>(scratch.body_names.size());
  auto name_of = [&](uint32_t member) {
    return member == PackedDecodeScratch::kPrimary ? std::string_view(scratch.primary_name)
                                                   : scratch.body_names[member];
  };
  std::vector<uint32_t> order;
  for (uint32_t i = 0; i < body_count; ++i) order.push_back(i);
  order.push_back(PackedDecodeScratch::kPrimary);
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return name_of(a) < name_of(b); });
  scratch.member_order.clear();
  for (size_t i = 0; i < order.size(); ++i)
    if (i + 1 == order.size() || name_of(order[i + 1]) != name_of(order[i]))
      scratch.member_order.push_back(order[i]);
  scratch.value_ends.resize(body_count);
  std::vector<std::string> names;
  for (const uint32_t member : scratch.member_order) names.emplace_back(name_of(member));
  // A field list seen again (another version of one schema) keeps its shape.
  if (!scratch.shape || scratch.shape->names() != names)
    scratch.shape = ShapePtr::make(std::move(names));
}

// Copies the body values of a flat field list (see PackedDecodeScratch)
// from `in` to `scratch.values` in the packed layout, noting where each
// ends. A packed value takes at most two bytes more than its payload
// encoding (an Int64 in its short form: a ten-byte varint for eight bytes),
// so the buffer is sized once. Returns false at the first thing that is not a well-formed value
// (too few bytes, a tag or flag out of place, a length past the bound, text
// that is not UTF-8), with `in` left anywhere: the caller then decodes the
// payload the general way, which reports it.
bool copy_flat_values(ByteReader& in, PackedDecodeScratch& scratch) {
  std::string_view rest;
  if (!in.bytes(in.remaining(), rest)) return false;
  const char* p = rest.data();
  const char* const end = p + rest.size();
  std::string& out = scratch.values;
  out.resize(rest.size() + 2 * scratch.flat_types.size());
  char* w = out.data();
  for (size_t i = 0; i < scratch.flat_types.size(); ++i) {
    const uint8_t flat = scratch.flat_types[i];
    if (flat & kFlatOptional) {
      if (p == end) return false;
      const char present = *p++;
      if (present == 0) {
        *w++ = static_cast<char>(kPackedNullTag);
        scratch.value_ends[i] = static_cast<size_t>(w - out.data());
        continue;
      }
      if (present != 1) return false;
    }
    const uint8_t tag = flat & static_cast<uint8_t>(~kFlatOptional);
    if (p == end || static_cast<uint8_t>(*p) != tag) return false;
    ++p;
    if (static_cast<TypeTag>(tag) == TypeTag::Int64) {
      if (end - p < 8) return false;
      const auto v = static_cast<int64_t>(packed::load_u64(p));
      p += 8;
      *w++ = static_cast<char>(packed::kShortInt64Tag);
      uint64_t z = packed::zigzag(v);
      while (z >= 0x80) {
        *w++ = static_cast<char>((z & 0x7f) | 0x80);
        z >>= 7;
      }
      *w++ = static_cast<char>(z);
      scratch.value_ends[i] = static_cast<size_t>(w - out.data());
      continue;
    }
    *w++ = static_cast<char>(tag);
    switch (static_cast<TypeTag>(tag)) {
      case TypeTag::Bool:
        if (p == end) return false;
        *w++ = *p++ != 0 ? 1 : 0;
        break;
      case TypeTag::Uint64:
      case TypeTag::Float64:
      case TypeTag::Timestamp:
        if (end - p < 8) return false;
        std::memcpy(w, p, 8);
        w += 8;
        p += 8;
        break;
      case TypeTag::Uuid:
        if (end - p < 16) return false;
        std::memcpy(w, p, 16);
        w += 16;
        p += 16;
        break;
      default: {  // String, Bytes
        if (end - p < 4) return false;
        const uint32_t length = load_u32(reinterpret_cast<const unsigned char*>(p));
        p += 4;
        if (length > kMaxRecordValueBytes || static_cast<size_t>(end - p) < length) return false;
        const std::string_view data(p, length);
        if (tag == static_cast<uint8_t>(TypeTag::String) && !is_valid_utf8(data)) return false;
        uint64_t v = length;
        while (v >= 0x80) {
          *w++ = static_cast<char>((v & 0x7f) | 0x80);
          v >>= 7;
        }
        *w++ = static_cast<char>(v);
        std::memcpy(w, p, length);
        w += length;
        p += length;
        break;
      }
    }
    scratch.value_ends[i] = static_cast<size_t>(w - out.data());
  }
  if (p != end) return false;
  out.resize(static_cast<size_t>(w - out.data()));
  return true;
}

}  // namespace

Result<PackedRecord> decode_record_packed(std::string_view payload, const FieldType& primary_type,
                                          std::string_view primary_name,
                                          const std::vector<FieldDef>& fields,
                                          PackedDecodeScratch& scratch) {
  ByteReader in(payload);
  ValueReader reader(in);
  RecordPeek prefix;
  QS_TRY(read_prefix(in, prefix));
  if (prefix.version != kRecordVersionPositional)
    return EngineError::unknown_record_payload_version(prefix.version);

  PackedRecord record;
  uint32_t count;
  QS_TRY(read_record_head(in, reader, primary_type, record.op, record.primary_key, count));
  if (record.op == RecordOp::Delete) {
    if (!in.at_end()) return EngineError::trailing_record_payload();
    return record;
  }

  if (scratch.fields != &fields || scratch.primary_name != primary_name)
    plan_members(fields, primary_name, scratch);
  if (count != scratch.body_names.size()) return EngineError::record_payload_type_mismatch();
  std::string& values = scratch.values;
  const ByteReader body_start = in;
  if (!scratch.flat || !copy_flat_values(in, scratch)) {
    in = body_start;
    values.clear();
    for (size_t i = 0; i < scratch.body_types.size(); ++i) {
      QS_TRY(reader.read_value_packed(*scratch.body_types[i], values));
      scratch.value_ends[i] = values.size();
    }
    if (!in.at_end()) return EngineError::trailing_record_payload();
  }

  std::string& out = scratch.bytes;
  out.clear();
  for (size_t i = 0; i < scratch.member_order.size(); ++i) {
    const uint32_t member = scratch.member_order[i];
    if (member == PackedDecodeScratch::kPrimary) {
      append_packed_scalar(record.primary_key, out);
    } else {
      const size_t begin = member == 0 ? 0 : scratch.value_ends[member - 1];
      out.append(values, begin, scratch.value_ends[member] - begin);
    }
  }
  record.row = pack_shaped(scratch.shape, out, &scratch.arena);
  return record;
}

Status encode_row_value(const FieldType& type, const RowValue& value, std::string& out) {
  return ValueWriter(out).write_value(type, value);
}

Result<RowValue> decode_row_value(ByteReader& in, const FieldType& type) {
  ValueReader reader(in);
  RowValue value;
  QS_TRY(reader.read_value(type, value));
  return value;
}

}  // namespace quill
