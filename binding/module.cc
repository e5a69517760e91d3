// Module initialisation of `quillstore` (multi-phase).
//
// The execution slot fills the module in a fixed order, appending each name
// it adds to `__all__`: `__doc__`, `__version__`, the classes, the exception
// classes. The classes and exception classes come from the process-wide
// module state (see module_state.h).
#include "binding/dbapi.h"
#include "binding/errors.h"
#include "binding/models_module.h"
#include "binding/module_state.h"
#include "binding/pyref.h"

#include <utility>

namespace quill::py {
namespace {

constexpr const char kModuleDoc[] =
    "QuillStore Python bindings: a typed embedded database built on the QuillStore engine.\n"
    "\n"
    "Import ``Database`` (``open``, ``register_collection``, ``insert``, ``get``, \xe2\x80\xa6) or "
    "``AsyncDatabase`` for asyncio (``await AsyncDatabase.open(...)``). Reads on one handle may "
    "run concurrently; writes and open transactions are exclusive. The experimental "
    "``quillstore.dbapi`` module provides a small read-only DB-API 2.0 adapter (minimal SELECT "
    "subset). See the package README for ``fields_json`` and error mapping.";

constexpr const char kVersion[] = "0.16.0";

// Sets `name` on the module and appends it to `__all__`.
int add_exported(PyObject* module, PyObject* all, const char* name, PyObject* value) {
  if (PyObject_SetAttrString(module, name, value) < 0) return -1;
  PyRef text = PyRef::steal(PyUnicode_FromString(name));
  if (!text) return -1;
  return PyList_Append(all, text.get());
}

int exec_module(PyObject* module) {
  if (!PyModule_Check(module)) {
    PyErr_SetString(PyExc_TypeError, "quillstore: module execution needs a module object");
    return -1;
  }
  if (ensure_module_state() < 0) return -1;
  const ModuleState& state = module_state();

  PyRef all = PyRef::steal(PyList_New(0));
  if (!all) return -1;
  if (PyObject_SetAttrString(module, "__all__", all.get()) < 0) return -1;

  PyRef doc = PyRef::steal(PyUnicode_FromString(kModuleDoc));
  if (!doc || add_exported(module, all.get(), "__doc__", doc.get()) < 0) return -1;
  PyRef version = PyRef::steal(PyUnicode_FromString(kVersion));
  if (!version || add_exported(module, all.get(), "__version__", version.get()) < 0) return -1;

  // Classes, in export order.
  const std::pair<const char*, PyTypeObject*> classes[] = {
      {"Database", state.database_type},
      {"Transaction", state.transaction_type},
      {"AsyncDatabase", state.async_database_type},
      {"AsyncTransaction", state.async_transaction_type},
      {"Collection", state.collection_type},
      {"Query", state.query_type},
      {"AsyncCollection", state.async_collection_type},
      {"AsyncQuery", state.async_query_type},
  };
  for (const auto& [name, type] : classes) {
    if (add_exported(module, all.get(), name, reinterpret_cast<PyObject*>(type)) < 0) return -1;
  }

  for (const ExportedException& exc : kExportedExceptions) {
    if (add_exported(module, all.get(), exc.name, state.*exc.slot) < 0) return -1;
  }

  // The `models` and `dbapi` submodules are attached here, after the
  // exception classes, as they are added.
  PyRef models = PyRef::steal(create_models_module());
  if (!models || add_exported(module, all.get(), "models", models.get()) < 0) return -1;
  PyRef dbapi = PyRef::steal(create_dbapi_module());
  if (!dbapi || add_exported(module, all.get(), "dbapi", dbapi.get()) < 0) return -1;
  return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "quillstore",  // m_name
    "",            // m_doc: set by the execution slot
    0,             // m_size
    nullptr,       // m_methods
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace quill::py

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_quillstore() {
  return PyModuleDef_Init(&quill::py::module_def);
}
