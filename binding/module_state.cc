/*
 * Builds, once per process, the state shared by every import of quillstore: eight binding classes,
 * the exception classes, uuid and datetime objects, interned names and a member-name cache.
 * ensure_module_state refuses every interpreter but the main one, builds into a local struct, and
 * publishes it only when every step succeeded. A failed build is released by drop, so a later
 * import retries. module_state() is meaningful only after ensure_module_state has returned 0.
 */
#include "binding/module_state.h"

#include "binding/database.h"
#include "binding/errors.h"
#include "binding/query.h"
#include "binding/row_values_names.h"
#include "binding/transaction.h"

namespace quill::py {
namespace {

ModuleState g_state;
bool g_filled = false;

// Drops every object of a partly built state.
void drop(ModuleState& s) {
  // build stops at the first failure and leaves the later slots null, so every release uses the
  // XDECREF form.
  PyObject* types[] = {reinterpret_cast<PyObject*>(s.database_type),
                       reinterpret_cast<PyObject*>(s.transaction_type),
                       reinterpret_cast<PyObject*>(s.collection_type),
                       reinterpret_cast<PyObject*>(s.query_type),
                       reinterpret_cast<PyObject*>(s.async_database_type),
                       reinterpret_cast<PyObject*>(s.async_transaction_type),
                       reinterpret_cast<PyObject*>(s.async_collection_type),
                       reinterpret_cast<PyObject*>(s.async_query_type)};
  for (PyObject* t : types) Py_XDECREF(t);
  PyObject* objects[] = {s.format_error,  s.schema_error,      s.validation_error,
                         s.transaction_error, s.query_error,   s.uuid_class,
                         s.datetime_class, s.timezone_utc,     s.str_bytes,
                         s.str_timestamp, s.str_fromtimestamp, s.str_code,
                         s.str_details,   s.str_path,          s.kwnames_bytes,
                         s.kwnames_tz};
  for (PyObject* o : objects) Py_XDECREF(o);
  // The cache exists only when build finished, because it is the last object build creates.
  if (s.member_names) {
    s.member_names->release();
    delete s.member_names;
  }
  s = ModuleState();
}

PyObject* import_attr(const char* module, const char* name) {
  PyRef mod = PyRef::steal(PyImport_ImportModule(module));
  if (!mod) return nullptr;
  return PyObject_GetAttrString(mod.get(), name);
}

int build(ModuleState& s) {
  // These two classes are stored before the null check, so the slot is null on failure and drop
  // releases whatever was made earlier.
  PyObject* database_type = reinterpret_cast<PyObject*>(create_database_type());
  s.database_type = reinterpret_cast<PyTypeObject*>(database_type);
  if (!database_type) return -1;
  PyObject* transaction_type = reinterpret_cast<PyObject*>(create_transaction_type());
  s.transaction_type = reinterpret_cast<PyTypeObject*>(transaction_type);
  if (!transaction_type) return -1;
  if (!(s.collection_type = create_collection_type())) return -1;
  if (!(s.query_type = create_query_type())) return -1;
  if (!(s.async_database_type = create_async_database_type())) return -1;
  if (!(s.async_transaction_type = create_async_transaction_type())) return -1;
  if (!(s.async_collection_type = create_async_collection_type())) return -1;
  if (!(s.async_query_type = create_async_query_type())) return -1;
  if (create_exception_classes(s) < 0) return -1;

  if (!(s.uuid_class = import_attr("uuid", "UUID"))) return -1;
  if (!(s.datetime_class = import_attr("datetime", "datetime"))) return -1;
  PyRef timezone = PyRef::steal(import_attr("datetime", "timezone"));
  if (!timezone) return -1;
  if (!(s.timezone_utc = PyObject_GetAttrString(timezone.get(), "utc"))) return -1;
  // The attribute lookups run first; the class check then rejects a datetime module whose datetime
  // attribute is not a class.
  if (!PyType_Check(s.datetime_class)) {
    PyErr_SetString(PyExc_ImportError, "quillstore: datetime.datetime is not a class");
    return -1;
  }

  if (!(s.str_bytes = PyUnicode_InternFromString("bytes"))) return -1;
  if (!(s.str_timestamp = PyUnicode_InternFromString("timestamp"))) return -1;
  if (!(s.str_fromtimestamp = PyUnicode_InternFromString("fromtimestamp"))) return -1;
  if (!(s.str_code = PyUnicode_InternFromString("code"))) return -1;
  if (!(s.str_details = PyUnicode_InternFromString("details"))) return -1;
  if (!(s.str_path = PyUnicode_InternFromString("path"))) return -1;
  // The bytes keyword tuple reuses the interned str_bytes, so it has to follow that interning.
  if (!(s.kwnames_bytes = PyTuple_Pack(1, s.str_bytes))) return -1;
  PyRef tz = PyRef::steal(PyUnicode_InternFromString("tz"));
  if (!tz || !(s.kwnames_tz = PyTuple_Pack(1, tz.get()))) return -1;
  s.member_names = new MemberNameCache();
  return 0;
}

}  // namespace

const ModuleState& module_state() { return g_state; }

int ensure_module_state() {
  // The main interpreter always has ID 0, so any subinterpreter gets an ImportError here before
  // any state is built.
  if (PyInterpreterState_GetID(PyInterpreterState_Get()) != 0) {
    PyErr_SetString(PyExc_ImportError, "quillstore can only be imported in the main interpreter");
    return -1;
  }
  if (g_filled) return 0;
  ModuleState fresh;
  if (build(fresh) < 0) {
    drop(fresh);
    return -1;
  }
  // Imports may let another thread run and fill the state first; the first
  // one filled wins, so each class exists once in the process.
  if (g_filled) {
    // The losing copy is released in full, including its classes, so the classes stored in g_state
    // stay the only ones.
    drop(fresh);
    return 0;
  }
  g_state = fresh;
  g_filled = true;
  return 0;
}

}  // namespace quill::py
