// What every class of the module shares: a plain heap type whose instances
// come only from the module's functions and methods. Calling the class
// raises TypeError "cannot create '<module>.<name>' instances".
#pragma once

#include "binding/pyref.h"

namespace quill::py {

#if PY_VERSION_HEX >= 0x030A0000
inline constexpr unsigned long kClassFlags =
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE;
#else
inline constexpr unsigned long kClassFlags = Py_TPFLAGS_DEFAULT;
#endif

// Before Python 3.10 a heap type inherits object's constructor; classes put
// this in their `Py_tp_new` slot there, to refuse as the flag above does.
inline PyObject* refuse_new(PyTypeObject* type, PyObject* /*args*/, PyObject* /*kwargs*/) {
  PyErr_Format(PyExc_TypeError, "cannot create '%s' instances", type->tp_name);
  return nullptr;
}

}  // namespace quill::py
