// Pieces shared by the readers of `fields_json` and `indexes_json`: parsing
// the text into a JSON value tree and reading a path array. Engine-internal:
// only the schema readers include this header (it pulls in the JSON library).
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "core/record/row_value.h"
#include "core/schema_json.h"

namespace quill::schema_json {

using Json = nlohmann::json;

// Parses `text` without throwing. A text that is not JSON gives the JSON
// reader's own description of the first syntax error.
Parsed<Json> parse_text(std::string_view text);

// The messages of a path array that is not an array or holds a non-string.
struct PathMessages {
  const char* not_array;
  const char* segment_not_string;
};

// Reads a path written as an array of strings: every element must be a
// string, then the array must be non-empty and no segment empty (else the
// full invalid-path message). Segments are taken as written.
Parsed<FieldPath> read_path(const Json& value, const PathMessages& messages);

// The member `key` of `object` (which must be a JSON object), or nullptr.
const Json* member(const Json& object, const char* key);

}  // namespace quill::schema_json
