// Field and index definitions written as the `fields_json` and
// `indexes_json` texts that `register_collection`, `register_schema_version`
// and `plan_schema_version` read.
#pragma once

#include <string>
#include <vector>

#include "core/record/field_type.h"

namespace quill::py {

// [{"path": [...], "type": T, "constraints": [...]}...]; "constraints" only
// for a field that has some.
std::string fields_to_json(const std::vector<FieldDef>& fields);

// [{"name": ..., "path": [...], "kind": "unique" | "index"}...]
std::string indexes_to_json(const std::vector<IndexDef>& indexes);

}  // namespace quill::py
