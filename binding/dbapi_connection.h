// The `Connection` class of the `dbapi` submodule: the `Database` object it
// was opened on until `close`, which hands out cursors.
#pragma once

#include "binding/pyref.h"

namespace quill::py {

PyTypeObject* create_connection_type();

// A new open `Connection` on `database` (a `Database` object).
PyObject* new_connection(PyObject* database);

}  // namespace quill::py
