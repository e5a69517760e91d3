// The edge between the interpreter and the module's C++ code.
//
// Every function and method the module hands to Python goes through one of
// these wrappers, which turn a C++ exception escaping the implementation
// (std::bad_alloc, above all) into a Python exception, so none crosses into
// the interpreter.
#pragma once

#include "binding/errors.h"
#include "binding/pyref.h"

namespace quill::py {

// METH_FASTCALL | METH_KEYWORDS.
template <class Self, PyObject* (*Impl)(Self*, PyObject* const*, Py_ssize_t, PyObject*)>
PyObject* fastcall_boundary(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  try {
    return Impl(reinterpret_cast<Self*>(self), args, nargs, kwnames);
  } catch (...) {
    return raise_current_cpp_exception();
  }
}

// METH_NOARGS.
template <class Self, PyObject* (*Impl)(Self*)>
PyObject* noargs_boundary(PyObject* self, PyObject* /*unused*/) {
  try {
    return Impl(reinterpret_cast<Self*>(self));
  } catch (...) {
    return raise_current_cpp_exception();
  }
}

// A getter of a PyGetSetDef.
template <class Self, PyObject* (*Impl)(Self*)>
PyObject* getter_boundary(PyObject* self, void* /*closure*/) {
  try {
    return Impl(reinterpret_cast<Self*>(self));
  } catch (...) {
    return raise_current_cpp_exception();
  }
}

// A method table entry's function pointer for the calling conventions above.
template <class F>
PyCFunction as_cfunction(F fn) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(fn));
}

}  // namespace quill::py
