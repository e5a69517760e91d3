// The `dbapi` submodule: a small read-only adapter in the manner of DB-API
// 2.0. `connect(path)` opens a database file read-only (strict recovery) and
// returns a `Connection`; its `cursor()` returns a `Cursor`, which runs one
// SELECT of the SQL subset (core/query/sql/parser.h) at a time against one
// collection and returns rows as tuples. Nothing here writes: `commit` and
// `rollback` do nothing.
#pragma once

#include "binding/pyref.h"

namespace quill::py {

// The adapter's classes ("builtins.Connection", "builtins.Cursor"), created
// once per process by the first `create_dbapi_module` and kept for its life.
struct DbapiTypes {
  PyTypeObject* connection_type = nullptr;
  PyTypeObject* cursor_type = nullptr;
};

// Only valid after `create_dbapi_module` succeeded once.
const DbapiTypes& dbapi_types();

// A new module named "dbapi" holding `connect`, `Connection` and `Cursor`,
// in that order. Null with a Python exception set on failure.
PyObject* create_dbapi_module();

}  // namespace quill::py
