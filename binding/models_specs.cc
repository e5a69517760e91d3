/*
 * Defines IndexSpec, ConstraintSpec and FieldRef as heap types built from static slot tables, plus
 * functions that create, construct and test them. The create_* functions build each type once from
 * its PyType_Spec. The new_* and is_* functions look the type up in models_state(), so they need
 * ensure_models_types to have succeeded first. Each instance owns references to its fields and to
 * its heap type, and its dealloc releases both. Only ConstraintSpec takes part in garbage
 * collection, because its value can be any object.
 */
#include "binding/models_specs.h"

#include <cstddef>

#include <structmember.h>

#include "binding/class_flags.h"
#include "binding/models_state.h"

namespace quill::py {
namespace {

// A new one-item list.
PyObject* list_of_one(PyObject* item) {
  PyObject* list = PyList_New(1);
  if (!list) return nullptr;
  // PyList_SET_ITEM steals a reference, so the increment leaves the caller's own reference to item
  // intact.
  Py_INCREF(item);
  PyList_SET_ITEM(list, 0, item);
  return list;
}

// ---- IndexSpec -------------------------------------------------------------

PyObject* index_spec_unique(PyObject* self, void* /*closure*/) {
  // unique is a C bool rather than an object, so it cannot be a member entry; the getter builds a
  // fresh Python bool on each read.
  return PyBool_FromLong(reinterpret_cast<IndexSpecObject*>(self)->unique ? 1 : 0);
}

// READONLY makes assignment raise, and a T_OBJECT slot that holds null reads back as None.
PyMemberDef index_spec_members[] = {
    {"field", T_OBJECT, offsetof(IndexSpecObject, field), READONLY,
     "Name of the indexed field."},
    {"name", T_OBJECT, offsetof(IndexSpecObject, name), READONLY,
     "Name of the index, or None for the field's name followed by _idx."},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef index_spec_getset[] = {
    {"unique", index_spec_unique, nullptr, "Whether the index is unique.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

void index_spec_dealloc(PyObject* obj) {
  auto* self = reinterpret_cast<IndexSpecObject*>(obj);
  // The type is fetched before tp_free, because the object's memory cannot be read afterwards.
  PyTypeObject* type = Py_TYPE(obj);
  Py_CLEAR(self->field);
  Py_CLEAR(self->name);
  type->tp_free(obj);
  // Instances of a heap type own a reference to it, so the type is released last, once the
  // instance is gone.
  Py_DECREF(type);
}

PyType_Slot index_spec_slots[] = {
    {Py_tp_doc, const_cast<char*>("")},
    {Py_tp_members, index_spec_members},
    {Py_tp_getset, index_spec_getset},
    {Py_tp_dealloc, reinterpret_cast<void*>(index_spec_dealloc)},
#if PY_VERSION_HEX < 0x030A0000
    {Py_tp_new, reinterpret_cast<void*>(refuse_new)},
#endif
    {0, nullptr},
};

// The part before the last dot of the spec name becomes the class's __module__, so the class
// reports builtins as its module.
PyType_Spec index_spec_spec = {
    "builtins.IndexSpec", sizeof(IndexSpecObject), 0, kClassFlags, index_spec_slots,
};

// ---- ConstraintSpec --------------------------------------------------------

PyMemberDef constraint_spec_members[] = {
    {"kind", T_OBJECT, offsetof(ConstraintSpecObject, kind), READONLY,
     "Kind of the constraint: the keyword given to constrained."},
    {"value", T_OBJECT, offsetof(ConstraintSpecObject, value), READONLY,
     "Value of the constraint: the argument given to constrained."},
    {nullptr, 0, 0, 0, nullptr},
};

// The value is any object, so a spec can take part in a reference cycle.
int constraint_spec_traverse(PyObject* self, visitproc visit, void* arg) {
  // Heap-type instances must visit their type so the collector sees that reference.
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(reinterpret_cast<ConstraintSpecObject*>(self)->value);
  return 0;
}

int constraint_spec_clear(PyObject* self) {
  Py_CLEAR(reinterpret_cast<ConstraintSpecObject*>(self)->value);
  return 0;
}

void constraint_spec_dealloc(PyObject* obj) {
  auto* self = reinterpret_cast<ConstraintSpecObject*>(obj);
  PyTypeObject* type = Py_TYPE(obj);
  // Untracking first keeps the collector from traversing the object while its fields are being
  // cleared.
  PyObject_GC_UnTrack(obj);
  Py_CLEAR(self->kind);
  Py_CLEAR(self->value);
  type->tp_free(obj);
  Py_DECREF(type);
}

PyType_Slot constraint_spec_slots[] = {
    {Py_tp_doc, const_cast<char*>("")},
    {Py_tp_members, constraint_spec_members},
    {Py_tp_traverse, reinterpret_cast<void*>(constraint_spec_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(constraint_spec_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(constraint_spec_dealloc)},
#if PY_VERSION_HEX < 0x030A0000
    {Py_tp_new, reinterpret_cast<void*>(refuse_new)},
#endif
    {0, nullptr},
};

PyType_Spec constraint_spec_spec = {
    "builtins.ConstraintSpec", sizeof(ConstraintSpecObject), 0,
    kClassFlags | Py_TPFLAGS_HAVE_GC, constraint_spec_slots,
};

// ---- FieldRef ----------------------------------------------------------------

// A new list each time, so the reference itself cannot be changed through it.
PyObject* field_ref_path(PyObject* self, void* /*closure*/) {
  return list_of_one(reinterpret_cast<FieldRefObject*>(self)->name);
}

PyGetSetDef field_ref_getset[] = {
    {"path", field_ref_path, nullptr, "Path of the field: a one-item list holding its name.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

void field_ref_dealloc(PyObject* obj) {
  auto* self = reinterpret_cast<FieldRefObject*>(obj);
  PyTypeObject* type = Py_TYPE(obj);
  Py_CLEAR(self->name);
  type->tp_free(obj);
  Py_DECREF(type);
}

PyType_Slot field_ref_slots[] = {
    {Py_tp_doc, const_cast<char*>("")},
    {Py_tp_getset, field_ref_getset},
    {Py_tp_dealloc, reinterpret_cast<void*>(field_ref_dealloc)},
#if PY_VERSION_HEX < 0x030A0000
    {Py_tp_new, reinterpret_cast<void*>(refuse_new)},
#endif
    {0, nullptr},
};

PyType_Spec field_ref_spec = {
    "builtins.FieldRef", sizeof(FieldRefObject), 0, kClassFlags, field_ref_slots,
};

}  // namespace

// Each returns a new reference to a freshly built class, or null with an exception set.
PyTypeObject* create_index_spec_type() {
  return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&index_spec_spec));
}
PyTypeObject* create_constraint_spec_type() {
  return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&constraint_spec_spec));
}
PyTypeObject* create_field_ref_type() {
  return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&field_ref_spec));
}

PyObject* new_index_spec(PyObject* field, PyObject* name, bool unique) {
  PyTypeObject* type = models_state().index_spec_type;
  // tp_alloc zero-fills the object, so every field is null until it is set below.
  auto* self = reinterpret_cast<IndexSpecObject*>(type->tp_alloc(type, 0));
  if (!self) return nullptr;
  // The arguments are borrowed, so each stored object gets its own reference; name may be None.
  Py_INCREF(field);
  self->field = field;
  Py_INCREF(name);
  self->name = name;
  self->unique = unique;
  return reinterpret_cast<PyObject*>(self);
}

PyObject* new_constraint_spec(PyObject* kind, PyObject* value) {
  PyTypeObject* type = models_state().constraint_spec_type;
  auto* self = reinterpret_cast<ConstraintSpecObject*>(type->tp_alloc(type, 0));
  if (!self) return nullptr;
  Py_INCREF(kind);
  self->kind = kind;
  Py_INCREF(value);
  self->value = value;
  return reinterpret_cast<PyObject*>(self);
}

PyObject* new_field_ref(PyObject* name) {
  PyTypeObject* type = models_state().field_ref_type;
  auto* self = reinterpret_cast<FieldRefObject*>(type->tp_alloc(type, 0));
  if (!self) return nullptr;
  Py_INCREF(name);
  self->name = name;
  return reinterpret_cast<PyObject*>(self);
}

// These compare the exact type, not isinstance, so only objects made by the new_* functions match.
bool is_index_spec(PyObject* obj) {
  return Py_TYPE(obj) == models_state().index_spec_type;
}
bool is_constraint_spec(PyObject* obj) {
  return Py_TYPE(obj) == models_state().constraint_spec_type;
}
bool is_field_ref(PyObject* obj) { return Py_TYPE(obj) == models_state().field_ref_type; }

}  // namespace quill::py
