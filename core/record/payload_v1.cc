// Version 1 record bodies, read only (no writer produces them any more).
//
//   for each body field, in list order (one-segment paths, primary key left
//   out): the scalar encoding of its value under its type
//
// Only primitive field types fit this layout; a schema with any other type
// fails with `RecordPayloadUnsupportedType` when that entry is reached.
#include "core/record/payload_body.h"

namespace quill::record_codec {

Status decode_body_v1(ValueReader& reader, uint32_t count, const std::vector<FieldDef>& fields,
                      std::string_view primary_name, Row& out) {
  size_t body_count = 0;
  for (const FieldDef& def : fields)
    if (is_body_field(kRecordVersionScalar, def, primary_name)) ++body_count;
  if (count != body_count) return EngineError::record_payload_type_mismatch();

  out.reserve(body_count);
  for (const FieldDef& def : fields) {
    if (!is_body_field(kRecordVersionScalar, def, primary_name)) continue;
    RowValue value;
    QS_TRY(reader.read_scalar(def.field_type, value));
    out.push_sorted(def.path.first(), std::move(value));
  }
  return ok_status();
}

}  // namespace quill::record_codec
