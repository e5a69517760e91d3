// Model instances to row dicts and back.
//
// Going in, an instance becomes the dict that `Database.insert` takes: a
// pydantic model through its `model_dump()`, a dataclass as `asdict` would
// give it (read field by field for the declared class). Enum members at any
// depth become their variant text where the field is declared with their
// enum class, and their value (str, int, float, bool) or else name
// elsewhere; datetimes stay datetimes (the row conversion takes them).
//
// Coming out, each value is converted to its declared type at every depth:
// timestamps to aware UTC datetimes, variant texts to enum members, nested
// dicts to nested model instances, through lists and optionals. A full
// instance is built by the class's own construction (`model_validate`, or
// the dataclass constructor given the model's fields); a partial one (a
// projection) without validation: `model_construct`, or for a dataclass a
// bare instance (`object.__new__`) given only the fields the row holds, set
// past any frozen `__setattr__`.
#pragma once

#include "binding/models_derive.h"
#include "binding/pyref.h"

namespace quill::py {

// The row dict of `obj` for model class `cls` of `shape` and `kind`. New
// reference, or null with an exception set.
PyObject* model_to_dict(PyObject* obj, PyObject* cls, ModelKind kind, const ModelShape& shape);

// A model instance of `cls` from a row dict. New reference, or null with an
// exception set.
PyObject* dict_to_model(PyObject* cls, ModelKind kind, const ModelShape& shape, PyObject* row,
                        bool partial);

// The row dict with every value converted to its declared Python type (the
// keyword arguments `dict_to_model` builds from). New reference.
PyObject* converted_row(const ModelShape& shape, PyObject* row, bool partial);

}  // namespace quill::py
