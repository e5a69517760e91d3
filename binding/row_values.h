// Conversion between Python objects and the engine's values.
//
// Rows cross the Python boundary as dicts. Going in, a dict is converted
// against the collection's field definitions (the engine then validates the
// row further: required fields, primary key, constraints, enum membership);
// coming out, a `Row` becomes a dict whose keys are in ascending byte order
// of the names. Every failure is a built-in Python exception raised on the
// calling thread. The conversions run outside every engine lock, so Python
// code they call (`__index__`, `__float__`, `uuid.UUID`) may use the
// database freely.
//
// Python form of each type (accepted going in / produced coming out):
//   Bool       a bool (an int is refused)                       / bool
//   Int64      int, int subclasses (bool too), __index__ objects / int
//   Uint64     as Int64, negative values overflow               / int
//   Float64    float, int, __float__ objects                    / float
//   String     str                                              / str
//   Bytes      bytes, bytearray, a sequence of ints 0..255      / bytes
//   Uuid       16-int sequence, 16 bytes, uuid.UUID, uuid.UUID's
//              own argument forms (a hex string)                / uuid.UUID
//   Timestamp  int (Unix microseconds) or datetime.datetime     / int
//   Enum       str (membership is checked by the engine)        / str
//   Optional   None or the inner type                           / None or it
//   List       list or list subclass (a tuple is refused)       / list
//   Object     dict or dict subclass with the declared members  / dict
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "binding/pyref.h"
#include "core/db/encoded_rows.h"
#include "core/db/flat_row_encoder.h"
#include "core/record/field_type.h"
#include "core/record/packed_row.h"
#include "core/record/row_value.h"

namespace quill::py {

// Each converter returns true on success and false with a Python exception
// set; on failure `out` holds an unspecified value.
//
// A failure inside a row names the place of the failing value in a note on
// the exception (Python 3.11 and later), with the message and class left as
// they are: "field: age", "field: address.city", "field: tags[3]",
// "field: items[2].name". The place is a chain of nodes on the C stack,
// rendered only when a conversion fails.
struct ValuePath {
  const ValuePath* parent = nullptr;
  std::string_view member;  // a member's name; unused for a list item
  Py_ssize_t index = -1;    // a list item's position; -1 for a member
};

// Adds the note "field: " + `path` to the pending exception when it is an
// ordinary one (an Exception) and the interpreter has notes; else nothing.
void add_field_note(const std::string& path);

// A primitive value of a primitive field type.
[[nodiscard]] bool scalar_from_py(PyObject* obj, const FieldType& type, ScalarValue& out);

// A value of any field type; `at`, when given, is the value's place for the
// note on a failure.
[[nodiscard]] bool value_from_py(PyObject* obj, const FieldType& type, RowValue& out,
                                 const ValuePath* at = nullptr);

// A row from a dict, against the collection's current field definitions and
// its primary field (null when it has none). Schemas whose paths all have one
// segment are matched key by key; schemas with nested paths group their
// definitions by first segment and build nested objects from them. Fields
// absent from the dict are left to the engine to report.
[[nodiscard]] bool row_from_dict(PyObject* dict, const std::vector<FieldDef>& fields,
                                 const std::string* primary_field, Row& out);

// Buffers `encode_flat_row` reuses from row to row.
struct FlatRowScratch {
  std::vector<FlatValue> values;
  std::vector<char> seen;
};

// Converts `dict` straight into an encoded row appended to `out` when it
// holds exactly the encoder's fields with values of built-in types that
// convert without running Python code, and the encoder accepts the row.
// Otherwise returns false with no exception set and `out` unchanged: the
// row is then converted with `row_from_dict`, as every row of other schemas.
[[nodiscard]] bool encode_flat_row(PyObject* dict, const FlatRowEncoder& encoder,
                                   FlatRowScratch& scratch, EncodedRows& out);

// The nested object at `depth` of a grouped schema: `defs` are the
// definitions whose paths share the first `depth` segments.
[[nodiscard]] bool nested_object_from_dict(PyObject* value, const std::vector<const FieldDef*>& defs,
                                           size_t depth, RowValue& out);

// New references, or nullptr with a Python exception set.
PyObject* value_to_py(const RowValue& value);
PyObject* row_to_dict(const Row& row);
// The same, read straight from a packed row without building its tree.
// Member names become Python strings once and are reused for every later
// row that has the same names.
PyObject* value_to_py(const PackedValue& value);
PyObject* row_to_dict(const PackedRow& row);
// A uuid.UUID of the 16 bytes.
PyObject* uuid_to_py(const Uuid& uuid);
// An aware datetime.datetime in UTC for Unix microseconds.
PyObject* timestamp_to_datetime(int64_t micros);

}  // namespace quill::py
