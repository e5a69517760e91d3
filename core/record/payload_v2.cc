// Version 2 and version 3 record bodies.
//
// Version 2, positional:
//
//   for each body field, in list order (one-segment paths, primary key left
//   out): the row value encoding of its value under its type
//
// Version 3, by path; one entry per body field (every field but the one whose
// path is exactly the primary key), written in list order, read in any order:
//
//   width       content
//   ----------  ------------------------------------------------------------
//   1           segment count S, 1..255
//   S x (2+L)   segment length L (1..65,535), then L bytes of UTF-8
//   var         the row value encoding of the value under the field's type
//
// A version 3 reader places each value with `set_at_path`, so the entries
// address.city and address.zip rebuild one Object member address.
#include <array>

#include "core/record/payload_body.h"

namespace quill::record_codec {

namespace {

constexpr size_t kMaxPathSegments = 255;
constexpr size_t kMaxSegmentBytes = 65'535;

bool path_matches(const FieldPath& path, const std::string_view* segments, size_t count) {
  if (path.size() != count) return false;
  for (size_t i = 0; i < count; ++i)
    if (path[i] != segments[i]) return false;
  return true;
}

}  // namespace

Status decode_body_v2(ValueReader& reader, uint32_t count, const std::vector<FieldDef>& fields,
                      std::string_view primary_name, Row& out) {
  size_t body_count = 0;
  for (const FieldDef& def : fields)
    if (is_body_field(kRecordVersionPositional, def, primary_name)) ++body_count;
  if (count != body_count) return EngineError::record_payload_type_mismatch();

  out.reserve(body_count);
  for (const FieldDef& def : fields) {
    if (!is_body_field(kRecordVersionPositional, def, primary_name)) continue;
    RowValue value;
    QS_TRY(reader.read_value(def.field_type, value));
    out.push_sorted(def.path.first(), std::move(value));
  }
  return ok_status();
}

Status decode_body_v3(ValueReader& reader, uint32_t count, const std::vector<FieldDef>& fields,
                      std::string_view primary_name, Row& out) {
  const std::vector<const FieldDef*> body = body_fields(kRecordVersionByPath, fields, primary_name);
  if (count != body.size()) return EngineError::record_payload_type_mismatch();

  ByteReader& in = reader.in();
  std::vector<bool> seen(body.size());
  std::array<std::string_view, kMaxPathSegments> segments;
  for (size_t entry = 0; entry < body.size(); ++entry) {
    uint8_t segment_count;
    if (!in.u8(segment_count)) return EngineError::truncated_record_payload();
    if (segment_count == 0) return EngineError::invalid_field_path();
    for (size_t i = 0; i < segment_count; ++i) {
      uint16_t length;
      if (!in.u16(length)) return EngineError::truncated_record_payload();
      if (length == 0) return EngineError::invalid_field_path();
      if (!in.bytes(length, segments[i])) return EngineError::truncated_record_payload();
      if (!is_valid_utf8(segments[i])) return EngineError::invalid_field_path();
    }

    // Entries normally come in list order, so the entry's own position is
    // tried first.
    size_t match = body.size();
    if (path_matches(body[entry]->path, segments.data(), segment_count)) {
      match = entry;
    } else {
      for (size_t i = 0; i < body.size(); ++i) {
        if (path_matches(body[i]->path, segments.data(), segment_count)) {
          match = i;
          break;
        }
      }
    }
    // A path the schema does not declare, or one already read.
    if (match == body.size() || seen[match]) return EngineError::record_payload_type_mismatch();
    seen[match] = true;

    const FieldDef& def = *body[match];
    RowValue value;
    QS_TRY(reader.read_value(def.field_type, value));
    QS_TRY(set_at_path(out, def.path, std::move(value)));
  }
  return ok_status();
}

Status encode_body_v2(std::span<const RecordEntry> entries, ValueWriter& writer) {
  for (const auto& [def, value] : entries) QS_TRY(writer.write_value(def->field_type, *value));
  return ok_status();
}

Status encode_body_v3(std::span<const RecordEntry> entries, ValueWriter& writer) {
  ByteWriter w(&writer.out());
  for (const auto& [def, value] : entries) {
    const FieldPath& path = def->path;
    QS_TRY(check_by_path_field_path(path));
    w.u8(static_cast<uint8_t>(path.size()));
    for (const std::string& segment : path.segments()) {
      w.u16(static_cast<uint16_t>(segment.size()));
      w.bytes(segment);
    }
    QS_TRY(writer.write_value(def->field_type, *value));
  }
  return ok_status();
}

}  // namespace quill::record_codec

namespace quill {

Status check_by_path_field_path(const FieldPath& path) {
  using record_codec::kMaxPathSegments;
  using record_codec::kMaxSegmentBytes;
  if (path.empty() || path.size() > kMaxPathSegments) return EngineError::invalid_field_path();
  // A reader refuses a segment that is not UTF-8, so it is never written.
  for (const std::string& segment : path.segments())
    if (segment.empty() || segment.size() > kMaxSegmentBytes || !is_valid_utf8(segment))
      return EngineError::invalid_field_path();
  return ok_status();
}

}  // namespace quill
