// The part of a record payload that every version shares: the ten-byte
// prefix, the operation, the primary key and the field count (layout in
// payload.h). The bodies are in payload_v1.cc and payload_v2.cc.
#include "core/record/payload.h"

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

  uint8_t op;
  if (!in.u8(op)) return EngineError::truncated_record_payload();
  // Only the three operations exist; any other byte is damage, not a row.
  if (!is_known_op(op)) return EngineError::record_payload_type_mismatch();
  record.op = static_cast<RecordOp>(op);

  QS_TRY(reader.read_scalar(primary_type, record.primary_key));

  uint32_t count;
  if (!in.u32(count)) return EngineError::truncated_record_payload();
  if (record.op == RecordOp::Delete) {
    if (count != 0) return EngineError::record_payload_type_mismatch();
  } else {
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
