// The `Cursor` class of the `dbapi` submodule.
//
// `execute` parses, binds and checks one statement and stores it; a failed
// `execute` leaves the previous statement, its unread rows and its
// `description` as they were. The first fetch after `execute` opens the
// engine's cursor executor under shared access: that fixes the rows the
// statement sees (writes made later are not seen), and the rows then stream
// out of it (an ordered statement through the external sort, which runs
// with the interpreter lock released), each turned into a tuple only when a
// fetch asks for it.
#pragma once

#include "binding/pyref.h"

namespace quill::py {

PyTypeObject* create_cursor_type();

// A new `Cursor` on `database` (a `Database` object; the cursor keeps it
// alive until its `close`).
PyObject* new_cursor(PyObject* database);

}  // namespace quill::py
