// Record payloads: the stored form of one insert, update or delete of a row.
//
// A record payload is self-contained: it names the collection, the schema
// version whose field list encoded it, the operation, the primary key and the
// row's other field values. The segment layer frames and checksums it.
//
// Layout common to every version (integers little-endian):
//
//   offset  width  content
//   ------  -----  ---------------------------------------------------------
//   0       2      version: 1 (read only), 2 (positional), 3 (by path)
//   2       4      collection_id
//   6       4      schema_version
//   10      1      op: 1 insert, 2 update (both carry the whole row), 3 delete
//   11      var    primary key: scalar encoding under the primary-key type
//   ..      4      field count N; 0 for a delete
//   ..      var    body: N entries, laid out per version
//
// The body of each version is laid out next to its code: version 1 in
// payload_v1.cc, versions 2 and 3 in payload_v2.cc. The scalar and row value
// encodings the bodies are made of are laid out in value_codec.cc.
//
// The body field list of a payload comes from the schema version it names:
// versions 1 and 2 take, in list order, the definitions whose path has one
// segment, except the primary key; version 3 takes every definition except
// the one whose path is exactly the primary key's name.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/record/field_type.h"
#include "core/record/packed_row.h"
#include "core/record/row_value.h"
#include "core/record/scalar.h"
#include "core/result.h"
#include "core/util/bytes.h"

namespace quill {

enum class RecordOp : uint8_t { Insert = 1, Update = 2, Delete = 3 };

inline constexpr uint16_t kRecordVersionScalar = 1;
inline constexpr uint16_t kRecordVersionPositional = 2;
inline constexpr uint16_t kRecordVersionByPath = 3;

// Bounds a reader checks before it allocates anything for a value.
inline constexpr uint32_t kMaxRecordValueBytes = 16'777'216;   // one String or Bytes
// Elements of one List; also the values that take no bytes (empty Objects)
// in one payload.
inline constexpr uint32_t kMaxRecordListElements = 1'048'576;

// Bytes before the operation: version, collection_id, schema_version.
inline constexpr size_t kRecordPeekBytes = 10;

struct DecodedRecord {
  uint16_t version = 0;
  uint32_t collection_id = 0;
  uint32_t schema_version = 0;
  RecordOp op = RecordOp::Insert;
  ScalarValue primary_key;
  // The field values without the primary key; empty for a delete.
  Row fields;
};

// What a reader learns from the first ten bytes, enough to choose the field
// list of the schema version before decoding the rest.
struct RecordPeek {
  uint16_t version = 0;
  uint32_t collection_id = 0;
  uint32_t schema_version = 0;
};

// One body entry to encode: the field's definition and its value.
using RecordEntry = std::pair<const FieldDef*, const RowValue*>;

// Fails like `decode_record` would on the same bytes: too short for the
// version, an unknown version, then too short for the two ids.
Result<RecordPeek> peek_record(std::string_view payload);

// The version a writer uses for a collection's current field list: 3 when
// any definition's path has more than one segment, else 2.
uint16_t choose_record_version(const std::vector<FieldDef>& current_fields);

// Whether `def` belongs to the body field list of `version`.
bool is_body_field(uint16_t version, const FieldDef& def, std::string_view primary_name);

// The body field list of `version`, in list order.
std::vector<const FieldDef*> body_fields(uint16_t version, const std::vector<FieldDef>& fields,
                                         std::string_view primary_name);

// Appends one payload of version 2 or 3 to `out`. `entries` holds one entry
// per body field, in body order, neither pointer null (ignored for a
// delete). On failure `out` is left as it was.
Status append_record(std::string& out, uint16_t version, uint32_t collection_id,
                     uint32_t schema_version, RecordOp op, const ScalarValue& primary_key,
                     const FieldType& primary_type, std::span<const RecordEntry> entries);

// Changes the operation of an encoded insert or update payload (the byte at
// offset 10); the body of both is the whole row, so nothing else changes.
inline void set_record_op(std::string& payload, RecordOp op) {
  payload[kRecordPeekBytes] = static_cast<char>(op);
}

// As `append_record`, into a new buffer.
Result<std::string> encode_record(uint16_t version, uint32_t collection_id,
                                  uint32_t schema_version, RecordOp op,
                                  const ScalarValue& primary_key, const FieldType& primary_type,
                                  std::span<const RecordEntry> entries);

// Decodes a whole payload against the field list of the schema version it
// names. Returns nothing partial: the decoded record or the first failure.
Result<DecodedRecord> decode_record(std::string_view payload, const FieldType& primary_type,
                                    std::string_view primary_name,
                                    const std::vector<FieldDef>& fields);

// Whether every row that a version-2 payload of `fields` decodes to passes
// row validation (validation.h) without being checked: one-segment paths
// with distinct names, each typed primitive or Optional primitive, no
// constraints, and a primitive primary key that cannot be a non-finite
// float. The decoder then guarantees every type the validation would check.
bool decoded_rows_always_valid(const std::vector<FieldDef>& fields, std::string_view primary_name,
                               const FieldType& primary_type);

// A version-2 insert, update or delete decoded with the stored row in its
// packed form (record/packed_row.h).
struct PackedRecord {
  RecordOp op = RecordOp::Insert;
  ScalarValue primary_key;
  // The stored row: the primary field and the body values, as the row tree
  // `decode_record` gives with the primary field set would pack; null for a
  // delete.
  RowPtr row;
};

// Kept between calls of `decode_record_packed` on many payloads: buffers,
// and the member order worked out for the field list seen last (known by
// its address, so a scratch must not outlive the field lists it is used
// with).
struct PackedDecodeScratch {
  const std::vector<FieldDef>* fields = nullptr;
  std::string primary_name;
  // Per member in name order: the index of its body value, or `kPrimary`.
  std::vector<uint32_t> member_order;
  std::vector<std::string_view> body_names;
  std::vector<const FieldType*> body_types;
  // The member names in name order, shared by the rows decoded under them.
  ShapePtr shape;
  // Whether every body type is a primitive or an Optional of one; then
  // `flat_types` holds per body value its primitive tag, with bit 0x80 set
  // for an Optional.
  bool flat = false;
  std::vector<uint8_t> flat_types;
  // The body values of the payload being decoded, packed one after the
  // other, and where each ends.
  std::string values;
  std::vector<size_t> value_ends;
  std::string bytes;
  // Holds the decoded rows side by side (a scratch serves a bulk load).
  RowArena arena;

  static constexpr uint32_t kPrimary = UINT32_MAX;
};

// Decodes a payload of version 2 as `decode_record` does, with the same
// checks and errors, without building the row tree: scalar values go from
// the payload's bytes straight to the packed row's bytes. A payload of another
// version fails with `UnknownRecordPayloadVersion`; callers peek first.
Result<PackedRecord> decode_record_packed(std::string_view payload, const FieldType& primary_type,
                                          std::string_view primary_name,
                                          const std::vector<FieldDef>& fields,
                                          PackedDecodeScratch& scratch);

// Whether a version-3 body can store a field at `path` (1 to 255 segments,
// each 1 to 65,535 bytes of UTF-8); `InvalidFieldPath` otherwise.
Status check_by_path_field_path(const FieldPath& path);

// The row value encoding of one value under one type, appended to `out`.
// On failure `out` may hold part of the value; callers discard it.
Status encode_row_value(const FieldType& type, const RowValue& value, std::string& out);

// Reads one row value under `type` from the cursor, leaving it after the
// value.
Result<RowValue> decode_row_value(ByteReader& in, const FieldType& type);

}  // namespace quill
