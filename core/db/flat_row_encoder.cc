#include "core/db/flat_row_encoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>

#include "core/record/payload.h"
#include "core/schema/constraint_check.h"
#include "core/schema/validation_path.h"
#include "core/util/bytes.h"

namespace quill {

namespace {

// Little-endian stores at `p`; each returns the position after the bytes.
char* store_u32(char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(v >> (8 * i));
  return p + 4;
}

char* store_u64(char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<char>(v >> (8 * i));
  return p + 8;
}

char* store_varint(char* p, uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<char>(v);
  return p;
}

size_t varint_size(uint64_t v) {
  size_t n = 1;
  for (; v >= 0x80; v >>= 7) ++n;
  return n;
}

char* store_bytes(char* p, std::string_view data) {
  if (!data.empty()) std::memcpy(p, data.data(), data.size());
  return p + data.size();
}

uint64_t bits_of(double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, 8);
  return bits;
}

bool has_data(const ScalarRef& v) { return v.index() == 4 || v.index() == 5; }

std::string_view data_of(const ScalarRef& v) {
  return v.index() == 4 ? std::get<4>(v) : std::get<5>(v).data;
}

// The size of the body of a scalar that is the same in a record payload and
// in a packed row (every primitive but String and Bytes, whose length
// prefixes differ).
size_t fixed_body_size(const ScalarRef& v) {
  switch (v.index()) {
    case 0: return 1;
    case 6: return 16;
    default: return 8;
  }
}

char* store_fixed_body(char* p, const ScalarRef& v) {
  switch (v.index()) {
    case 0:
      *p = std::get<0>(v) ? 1 : 0;
      return p + 1;
    case 1: return store_u64(p, static_cast<uint64_t>(std::get<1>(v)));
    case 2: return store_u64(p, std::get<2>(v));
    case 3: return store_u64(p, bits_of(std::get<3>(v)));
    case 6:
      std::memcpy(p, std::get<6>(v).bytes.data(), 16);
      return p + 16;
    default: return store_u64(p, static_cast<uint64_t>(std::get<7>(v).micros));
  }
}

// The scalar encoding of a record payload: tag, then the body (a text or
// byte string with a 4-byte length).
size_t record_scalar_size(const ScalarRef& v) {
  return 1 + (has_data(v) ? 4 + data_of(v).size() : fixed_body_size(v));
}

char* store_record_scalar(char* p, const ScalarRef& v) {
  *p++ = static_cast<char>(v.index());
  if (!has_data(v)) return store_fixed_body(p, v);
  const std::string_view data = data_of(v);
  return store_bytes(store_u32(p, static_cast<uint32_t>(data.size())), data);
}

// A value of the packed row layout: tag, then the body (a text or byte
// string with a varint length).
size_t packed_scalar_size(const ScalarRef& v) {
  if (!has_data(v)) return 1 + fixed_body_size(v);
  const size_t length = data_of(v).size();
  return 1 + varint_size(length) + length;
}

char* store_packed_scalar(char* p, const ScalarRef& v) {
  *p++ = static_cast<char>(v.index());
  if (!has_data(v)) return store_fixed_body(p, v);
  const std::string_view data = data_of(v);
  return store_bytes(store_varint(p, data.size()), data);
}

// The key bytes of a primary key (as `append_scalar_key` writes them).
void put_key(const ScalarRef& v, std::string& out) {
  char b[16];
  switch (v.index()) {
    case 0:
      b[0] = 0;
      b[1] = std::get<0>(v) ? 1 : 0;
      out.append(b, 2);
      return;
    case 3: {
      double d = std::get<3>(v);
      if (d == 0.0) d = 0.0;  // -0.0 and +0.0 share one key
      store_u64(b, bits_of(d));
      out.append(b, 8);
      return;
    }
    case 4:
    case 5:
      out.append(data_of(v));
      return;
    default:
      out.append(b, static_cast<size_t>(store_fixed_body(b, v) - b));
      return;
  }
}

// Whether the record codec writes the value: a text or byte string within
// the length bound, and a text that is UTF-8.
bool writable(const ScalarRef& v) {
  if (!has_data(v)) return true;
  const std::string_view data = data_of(v);
  if (data.size() > kMaxRecordValueBytes) return false;
  return v.index() != 4 || is_valid_utf8(data);
}

}  // namespace

std::optional<FlatRowEncoder> FlatRowEncoder::make(const CollectionInfo& collection) {
  if (!collection.primary_field) return std::nullopt;
  auto found = collection.versions.find(collection.current_version);
  if (found == collection.versions.end() || !found->second) return std::nullopt;
  const SchemaVersion& schema = *found->second;
  const FieldDef* primary = schema.primary_def();
  if (!schema.flat || !primary || !primary->field_type.is_primitive()) return std::nullopt;

  FlatRowEncoder encoder;
  encoder.schema_ = found->second;
  encoder.collection_id_ = collection.id;
  encoder.schema_version_ = collection.current_version;
  encoder.primary_ = static_cast<size_t>(schema.primary_position);
  std::vector<std::string_view> names;
  names.reserve(schema.fields.size());
  encoder.fields_.reserve(schema.fields.size());
  encoder.member_prefixes_.reserve(schema.fields.size());
  for (const FieldDef& def : schema.fields) {
    Field field;
    field.def = &def;
    const FieldType* type = &def.field_type;
    if (type->is_optional()) {
      field.optional = true;
      type = &type->inner();
    }
    if (!type->is_primitive()) return std::nullopt;
    field.tag = type->tag();
    field.primary = &def == primary;
    const std::string_view name = def.path.first();
    // Two fields of one name would make a row of fewer members than fields.
    if (std::find(names.begin(), names.end(), name) != names.end()) return std::nullopt;
    names.push_back(name);
    encoder.fields_.push_back(field);
  }
  // The body holds every field but the primary one, as the version-2 body
  // field list does for a flat schema of distinct names.
  if (schema.positional_count + 1 != schema.fields.size()) return std::nullopt;

  encoder.member_order_.resize(names.size());
  for (uint32_t i = 0; i < names.size(); ++i) encoder.member_order_[i] = i;
  std::sort(encoder.member_order_.begin(), encoder.member_order_.end(),
            [&](uint32_t a, uint32_t b) { return names[a] < names[b]; });
  for (std::string_view name : names) {
    std::string prefix;
    append_packed_varint(name.size(), prefix);
    prefix.append(name);
    encoder.member_prefixes_.push_back(std::move(prefix));
  }
  ByteWriter header(&encoder.record_header_);
  header.u16(kRecordVersionPositional);
  header.u32(collection.id);
  header.u32(collection.current_version);
  header.u8(static_cast<uint8_t>(RecordOp::Insert));
  return encoder;
}

// The checks of row validation on a flat row whose every field is present:
// a finite primary key, no Null in a required field, each value of its
// field's type and within its field's constraints (the primary field's
// constraints are not applied, nor an Optional field's on Null). Anything
// the record codec would refuse to write is declined too.
bool FlatRowEncoder::accepts(std::span<const FlatValue> values) const {
  if (values.size() != fields_.size()) return false;
  for (size_t i = 0; i < fields_.size(); ++i) {
    const Field& field = fields_[i];
    const FlatValue& value = values[i];
    if (!value) {
      if (field.primary || !field.optional) return false;
      continue;
    }
    if (value->index() != static_cast<size_t>(field.tag) || !writable(*value)) return false;
    if (field.primary) {
      if (value->index() == 3 && !std::isfinite(std::get<3>(*value))) return false;
      continue;
    }
    if (!field.def->constraints.empty()) {
      const RowValue checked(to_scalar(*value));
      const PathNode node = PathNode::member(nullptr, field.def->path.first());
      if (!apply_constraints(field.def->constraints, checked, &node).ok()) return false;
    }
  }
  return true;
}

bool FlatRowEncoder::encode(std::span<const FlatValue> values, EncodedRows& out) const {
  if (!accepts(values)) return false;
  if (out.records.size() > UINT32_MAX / 2 || out.keys.size() > UINT32_MAX / 2) return false;
  if (!out.schema) {
    out.schema = schema_;
    out.collection_id = collection_id_;
    out.schema_version = schema_version_;
  }

  EncodedRows::Item item;
  const ScalarRef& key = *values[primary_];
  item.key_offset = static_cast<uint32_t>(out.keys.size());
  put_key(key, out.keys);
  item.key_size = static_cast<uint32_t>(out.keys.size() - item.key_offset);

  // Both forms are measured first and written in place.
  size_t record_size = record_header_.size() + record_scalar_size(key) + 4;
  size_t packed_size = varint_size(fields_.size());
  for (size_t i = 0; i < fields_.size(); ++i) {
    const FlatValue& value = values[i];
    packed_size += member_prefixes_[i].size() + (value ? packed_scalar_size(*value) : 1);
    if (fields_[i].primary) continue;
    record_size += (fields_[i].optional ? 1 : 0) + (value ? record_scalar_size(*value) : 0);
  }

  std::string& record = out.records;
  item.record_offset = static_cast<uint32_t>(record.size());
  item.record_size = static_cast<uint32_t>(record_size);
  record.resize(record.size() + record_size);
  char* r = record.data() + item.record_offset;
  r = store_bytes(r, record_header_);
  r = store_record_scalar(r, key);
  r = store_u32(r, static_cast<uint32_t>(fields_.size() - 1));
  for (size_t i = 0; i < fields_.size(); ++i) {
    const Field& field = fields_[i];
    if (field.primary) continue;
    const FlatValue& value = values[i];
    if (field.optional) *r++ = value ? 1 : 0;
    if (value) r = store_record_scalar(r, *value);
  }

  std::string& packing = out.packing;
  packing.resize(packed_size);
  char* p = store_varint(packing.data(), fields_.size());
  for (uint32_t position : member_order_) {
    p = store_bytes(p, member_prefixes_[position]);
    const FlatValue& value = values[position];
    if (value) {
      p = store_packed_scalar(p, *value);
    } else {
      *p++ = 8;  // Null
    }
  }
  item.stored = pack_bytes(packing);
  out.rows.push_back(std::move(item));
  return true;
}

}  // namespace quill
