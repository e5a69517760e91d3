// The bodies of record payloads, one layout per version. Internal to the record
// payload codec: payload.cc writes and reads the common part and hands the
// body to these.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/record/payload.h"
#include "core/record/value_codec.h"

namespace quill::record_codec {

// Each decoder first checks the stored field count `count` against the body
// field list, then reads the entries into `out` (an empty Row).
Status decode_body_v1(ValueReader& reader, uint32_t count, const std::vector<FieldDef>& fields,
                      std::string_view primary_name, Row& out);
Status decode_body_v2(ValueReader& reader, uint32_t count, const std::vector<FieldDef>& fields,
                      std::string_view primary_name, Row& out);
Status decode_body_v3(ValueReader& reader, uint32_t count, const std::vector<FieldDef>& fields,
                      std::string_view primary_name, Row& out);

// Each encoder appends the N entries (not the count).
Status encode_body_v2(std::span<const RecordEntry> entries, ValueWriter& writer);
Status encode_body_v3(std::span<const RecordEntry> entries, ValueWriter& writer);

}  // namespace quill::record_codec
