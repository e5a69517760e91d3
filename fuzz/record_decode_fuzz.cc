// Fuzzes the record payload reader.
//
// Input: one selector byte, then the payload. The selector picks one of three
// fixed schemas (selector % 3: primitives only, nested composite types,
// fields declared at nested paths) and the primary key's type
// ((selector / 3) % 8). Whatever decodes must be a record that a writer can
// encode again, and encoding it again must read back the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "core/record/payload.h"

namespace quill {
namespace {

FieldDef field(std::vector<std::string> path, FieldType type) {
  return FieldDef{FieldPath(std::move(path)), std::move(type), {}};
}

FieldType prim(TypeTag tag) { return FieldType::primitive(tag); }

std::vector<FieldDef> primitive_schema(const FieldType& key) {
  return {field({"id"}, key),
          field({"name"}, prim(TypeTag::String)),
          field({"age"}, prim(TypeTag::Int64)),
          field({"score"}, prim(TypeTag::Float64)),
          field({"active"}, prim(TypeTag::Bool)),
          field({"n"}, prim(TypeTag::Uint64)),
          field({"blob"}, prim(TypeTag::Bytes)),
          field({"u"}, prim(TypeTag::Uuid)),
          field({"at"}, prim(TypeTag::Timestamp))};
}

std::vector<FieldDef> composite_schema(const FieldType& key) {
  // An object with no fields is used directly here and also inside point. That puts empty objects
  // at several depths, including inside nested lists.
  const FieldType empty = FieldType::object({});
  const FieldType point = FieldType::object(
      {field({"y"}, prim(TypeTag::Int64)), field({"x"}, prim(TypeTag::Bool)),
       field({"none"}, empty)});
  // The id field is not first here. This keeps a body encoding from relying on the key being
  // declared before the other fields.
  return {field({"tags"}, FieldType::list(FieldType::optional(prim(TypeTag::String)))),
          field({"id"}, key),
          field({"color"}, FieldType::enumeration({"red", "blue"})),
          field({"point"}, point),
          field({"maybe"}, FieldType::optional(FieldType::optional(prim(TypeTag::Uint64)))),
          field({"matrix"}, FieldType::list(FieldType::list(prim(TypeTag::Float64)))),
          field({"empties"}, FieldType::list(FieldType::list(empty))),
          field({"points"}, FieldType::optional(FieldType::list(point)))};
}

// Several fields share the address prefix and are interleaved with top-level fields. The decoder
// must therefore merge them into one nested value.
std::vector<FieldDef> path_schema(const FieldType& key) {
  return {field({"address", "city"}, prim(TypeTag::String)),
          field({"id"}, key),
          field({"address", "zip"}, prim(TypeTag::Uint64)),
          field({"address", "geo", "lat"}, FieldType::optional(prim(TypeTag::Float64))),
          field({"name"}, prim(TypeTag::String)),
          field({"labels"}, FieldType::list(FieldType::enumeration({"a"})))};
}

struct Schema {
  FieldType key;
  std::vector<FieldDef> fields;
};

// Builds the 24 schemas once, on first call. Entry s has the key tag (s / 3) % 8 and the schema
// kind s % 3. Because 24 is a multiple of both 3 and 24, indexing by data[0] % 24 gives the same
// choice as the selector rules. For example, data[0] = 31 picks entry 7, which is the composite
// schema with key tag 2.
const std::vector<Schema>& schemas() {
  static const std::vector<Schema> all = [] {
    std::vector<Schema> out;
    for (uint8_t selector = 0; selector < 24; ++selector) {
      const FieldType key = prim(static_cast<TypeTag>((selector / 3) % 8));
      switch (selector % 3) {
        case 0: out.push_back({key, primitive_schema(key)}); break;
        case 1: out.push_back({key, composite_schema(key)}); break;
        default: out.push_back({key, path_schema(key)}); break;
      }
    }
    return out;
  }();
  return all;
}

Result<std::string> encode_again(const DecodedRecord& record, const Schema& schema) {
  // A decoded version-1 record is written back as version 2, and every other version is kept. The
  // final comparison checks only the key, op and fields, so this change of version does not fail
  // the check.
  const uint16_t version = record.version == 1 ? 2 : record.version;
  std::vector<RecordEntry> entries;
  // Delete records are re-encoded with no body entries.
  if (record.op != RecordOp::Delete) {
    for (const FieldDef* def : body_fields(version, schema.fields, "id")) {
      const RowValue* value = value_at_path(record.fields, def->path);
      if (!value) abort();  // a decoded record lacks a body field
      // Each entry points into schema.fields and record.fields. The static schemas and the
      // caller's decoded record outlive the encode_record call.
      entries.emplace_back(def, value);
    }
  }
  return encode_record(version, record.collection_id, record.schema_version, record.op,
                       record.primary_key, schema.key, entries);
}

}  // namespace
}  // namespace quill

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quill;
  // Without a byte there is no selector, so there is nothing to test.
  if (size == 0) return 0;
  const Schema& schema = schemas()[data[0] % schemas().size()];
  const std::string_view payload(reinterpret_cast<const char*>(data + 1), size - 1);

  auto decoded = decode_record(payload, schema.key, "id", schema.fields);
  if (!decoded.ok()) return 0;

  // peek_record reads the payload without a schema. It must agree with the full decode on version,
  // collection and schema version.
  auto peek = peek_record(payload);
  if (!peek.ok() || peek->version != decoded->version ||
      peek->collection_id != decoded->collection_id ||
      peek->schema_version != decoded->schema_version)
    abort();

  // Anything that decoded must also encode; a failure here aborts the run.
  auto again = encode_again(*decoded, schema);
  if (!again.ok()) abort();
  auto reread = decode_record(*again, schema.key, "id", schema.fields);
  if (!reread.ok() || !(reread->primary_key == decoded->primary_key) ||
      reread->op != decoded->op || !(reread->fields == decoded->fields))
    abort();
  return 0;
}
