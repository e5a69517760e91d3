// Row validation: checks a row against a collection's field list before it is
// stored. The checks on declared regular-expression patterns are in
// schema/pattern_check.h.
//
// A failure is a `Validation` error whose path locates the offending value
// (a list element adds its index as a segment, so the third element of
// `tags` is at tags.2), or, for path-addressed schemas, the schema error
// `RowUnknownField` or `RowMissingField` naming the dotted path. The first
// failure ends the check.
//
// A schema is flat when every field path has one segment and path-addressed
// otherwise; the two are checked by different procedures (validation.cc).
#pragma once

#include <string_view>
#include <vector>

#include "core/record/field_type.h"
#include "core/record/row_value.h"
#include "core/result.h"

namespace quill {

// Validates `row` against `fields`. `primary_name` and `primary_type` are the
// primary-key field's name and type; the primary key's own type is checked
// where the row is encoded, here only that the type is primitive and that a
// Float64 key is finite.
// "expected int64" and the like: the message for a value that is not of
// primitive type `tag`.
const char* expected_scalar_message(TypeTag tag);

Status validate_row(const std::vector<FieldDef>& fields, std::string_view primary_name,
                    const FieldType& primary_type, const Row& row);

}  // namespace quill
