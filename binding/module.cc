// Module initialisation of `quillstore` (multi-phase).
#include "binding/pyref.h"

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
  PyRef all = PyRef::steal(PyList_New(0));
  if (!all) return -1;
  if (PyObject_SetAttrString(module, "__all__", all.get()) < 0) return -1;

  PyRef doc = PyRef::steal(PyUnicode_FromString(kModuleDoc));
  if (!doc || add_exported(module, all.get(), "__doc__", doc.get()) < 0) return -1;
  PyRef version = PyRef::steal(PyUnicode_FromString(kVersion));
  if (!version || add_exported(module, all.get(), "__version__", version.get()) < 0) return -1;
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
