/*
 * Builds the `dbapi` submodule: a `connect` function that opens a database file read-only and
 * returns a connection, plus the Connection and Cursor types. Both types are created once, stored
 * in g_types, and handed out through dbapi_types(). They stay null until create_dbapi_module has
 * succeeded, so that call must come first.
 */
#include "binding/dbapi.h"

#include <array>
#include <string>
#include <utility>

#include "binding/args.h"
#include "binding/boundary.h"
#include "binding/database.h"
#include "binding/dbapi_connection.h"
#include "binding/dbapi_cursor.h"
#include "binding/errors.h"
#include "core/db/mod.h"

namespace quill::py {
namespace {

// Filled once by the first module creation, kept for the life of the
// process (as the module's other classes are).
DbapiTypes g_types;

// Both types are created before either is stored. If the cursor type fails, the PyRef drops the
// connection type and g_types stays empty, so a later module creation tries again.
int ensure_types() {
  if (g_types.connection_type) return 0;
  PyRef connection = PyRef::steal(reinterpret_cast<PyObject*>(create_connection_type()));
  if (!connection) return -1;
  PyRef cursor = PyRef::steal(reinterpret_cast<PyObject*>(create_cursor_type()));
  if (!cursor) return -1;
  g_types.connection_type = reinterpret_cast<PyTypeObject*>(connection.release());
  g_types.cursor_type = reinterpret_cast<PyTypeObject*>(cursor.release());
  return 0;
}

constexpr Signature<1> kConnect{"connect", {{{"path", ArgKind::Path}}}};

// Opens the file read-only with strict recovery, as
// `Database.open(path, read_only=True)` does.
PyObject* dbapi_connect(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, 1> a;
  if (!parse_args(kConnect, args, nargs, kwnames, a)) return nullptr;
  std::string path;
  if (!path_of(kConnect.function, "path", a[0], path)) return nullptr;
  // An engine failure becomes the matching Python exception. On success, new_database takes
  // ownership of the engine handle.
  Result<std::unique_ptr<Database>> opened =
      Database::open_file(path, /*writable=*/false, RecoveryMode::Strict);
  if (!opened.ok()) return raise_engine_error(opened.error());
  PyRef database = PyRef::steal(new_database(std::move(opened).value()));
  if (!database) return nullptr;
  // The local reference is dropped on return, so the Database outlives this call only through
  // whatever reference new_connection takes.
  return new_connection(database.get());
}

PyMethodDef dbapi_functions[] = {
    {"connect", as_cfunction(fastcall_boundary<PyObject, dbapi_connect>),
     METH_FASTCALL | METH_KEYWORDS, "connect(path)\n--\n\n"
     "Open the database file at path read-only and return a connection."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

const DbapiTypes& dbapi_types() { return g_types; }

PyObject* create_dbapi_module() {
  if (ensure_types() < 0) return nullptr;
  PyRef module = PyRef::steal(PyModule_New("dbapi"));
  if (!module) return nullptr;
  if (PyModule_AddFunctions(module.get(), dbapi_functions) < 0) return nullptr;
  // Setting an attribute adds its own reference, so the references kept in g_types remain owned by
  // g_types.
  if (PyObject_SetAttrString(module.get(), "Connection",
                             reinterpret_cast<PyObject*>(g_types.connection_type)) < 0 ||
      PyObject_SetAttrString(module.get(), "Cursor",
                             reinterpret_cast<PyObject*>(g_types.cursor_type)) < 0)
    return nullptr;
  return module.release();
}

}  // namespace quill::py
