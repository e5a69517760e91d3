// The small value classes of the `models` submodule.
//
//   IndexSpec       an index a model declares in `__quillstore_indexes__`
//                   (`index(...)`, `unique(...)`): field, name, unique
//   ConstraintSpec  a constraint in `Annotated` metadata (`constrained(...)`):
//                   kind, value
//   FieldRef        a reference to a model field, set as a class attribute by
//                   `collection`; its `path` is the one-segment list [name],
//                   so queries accept it wherever they accept a path
//
// Instances are immutable and come only from the module's functions.
#pragma once

#include "binding/pyref.h"

namespace quill::py {

struct IndexSpecObject {
  PyObject_HEAD
  PyObject* field;  // str
  PyObject* name;   // str or None
  bool unique;
};

struct ConstraintSpecObject {
  PyObject_HEAD
  PyObject* kind;   // str
  PyObject* value;  // any object, None when absent
};

struct FieldRefObject {
  PyObject_HEAD
  PyObject* name;  // str: the one path segment
};

PyTypeObject* create_index_spec_type();
PyTypeObject* create_constraint_spec_type();
PyTypeObject* create_field_ref_type();

// New instances (new references, or null with an exception set).
PyObject* new_index_spec(PyObject* field, PyObject* name, bool unique);
PyObject* new_constraint_spec(PyObject* kind, PyObject* value);
PyObject* new_field_ref(PyObject* name);

bool is_index_spec(PyObject* obj);
bool is_constraint_spec(PyObject* obj);
bool is_field_ref(PyObject* obj);

}  // namespace quill::py
