// Field paths given from Python, and what a query does with them.
//
// A path argument is a dotted str ("address.city", white space around it
// ignored), a sequence of str segments (["address", "city"]), or any object
// whose `path` attribute is such a non-empty sequence (field references of
// the model layer). A path names a field of the collection's schema when a
// definition was declared with exactly that path, or when the walk from the
// top-level field through object members (looking through optional
// wrappers) reaches one.
#pragma once

#include <string>
#include <vector>

#include "binding/pyref.h"
#include "core/record/field_type.h"
#include "core/record/row_value.h"

namespace quill::py {

// The segments of a path argument. Fails (false, ValueError set) with
// "path must be non-empty", "path must have at least one segment", "path
// segments must be non-empty" or the message naming the accepted forms. A
// dotted str may yield empty segments ("a..b"); `field_path_of` refuses them.
[[nodiscard]] bool path_from_py(PyObject* obj, std::vector<std::string>& out);

// The segments as a field path; false with ValueError "invalid path" when a
// segment is empty.
[[nodiscard]] bool field_path_of(std::vector<std::string> segments, FieldPath& out);

// The declared type of the field at `path`, or null when the schema has none.
const FieldType* resolve_field(const std::vector<FieldDef>& fields, const FieldPath& path);

// The value a comparison on a field of `field_type` carries. Optional
// wrappers are looked through (all of them), and an enum field compares its
// values as strings. An object or list field fails with the composite-type
// message of `scalar_from_py`.
[[nodiscard]] bool comparison_value_from_py(PyObject* obj, const FieldType& field_type,
                                            ScalarValue& out);

// ["a", "b"]: each segment in its quoted rendering, for messages.
std::string render_path_list(const std::vector<std::string>& segments);

}  // namespace quill::py
