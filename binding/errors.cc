#include "binding/errors.h"

#include <cerrno>
#include <exception>
#include <new>
#include <string>

namespace quill::py {
namespace {

// One row per engine category that has its own exception class: the class's
// qualified name, its built-in base, the `code` value and where the class is
// kept. The order is the order the module exports them.
struct CategoryClass {
  ErrorCategory category;
  const char* qualified_name;
  PyObject** base;
  const char* code;
  PyObject* ModuleState::*slot;
};

const CategoryClass kCategoryClasses[] = {
    {ErrorCategory::Format, "quillstore.QuillStoreFormatError", &PyExc_ValueError, "format",
     &ModuleState::format_error},
    {ErrorCategory::Schema, "quillstore.QuillStoreSchemaError", &PyExc_ValueError, "schema",
     &ModuleState::schema_error},
    {ErrorCategory::Validation, "quillstore.QuillStoreValidationError", &PyExc_ValueError,
     "validation", &ModuleState::validation_error},
    {ErrorCategory::Query, "quillstore.QuillStoreQueryError", &PyExc_ValueError, "query",
     &ModuleState::query_error},
    {ErrorCategory::Transaction, "quillstore.QuillStoreTransactionError", &PyExc_RuntimeError,
     "transaction", &ModuleState::transaction_error},
};

const CategoryClass* class_of(ErrorCategory category) {
  for (const CategoryClass& row : kCategoryClasses)
    if (row.category == category) return &row;
  return nullptr;
}

// Engine texts are UTF-8; a stray invalid byte is shown as U+FFFD rather than
// replacing the engine error by a decoding error.
PyRef text_to_py(const std::string& text) {
  return PyRef::steal(
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

PyRef details_to_py(const Details& details) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return dict;
  // `Details` iterates in ascending byte order of its keys; a dict keeps the
  // insertion order.
  for (const auto& [key, value] : details) {
    PyRef k = text_to_py(key);
    if (!k) return PyRef();
    PyRef v = text_to_py(value);
    if (!v || PyDict_SetItem(dict.get(), k.get(), v.get()) < 0) return PyRef();
  }
  return dict;
}

// The OSError subclass Python gives each errno (as `OSError(errno, text)`
// picks it); other codes stay plain OSError.
struct ErrnoClass {
  int code;
  PyObject** cls;
};

const ErrnoClass kErrnoClasses[] = {
    {EAGAIN, &PyExc_BlockingIOError},
    {EALREADY, &PyExc_BlockingIOError},
    {EINPROGRESS, &PyExc_BlockingIOError},
    {EWOULDBLOCK, &PyExc_BlockingIOError},
    {EPIPE, &PyExc_BrokenPipeError},
#ifdef ESHUTDOWN
    {ESHUTDOWN, &PyExc_BrokenPipeError},
#endif
    {ECHILD, &PyExc_ChildProcessError},
    {ECONNABORTED, &PyExc_ConnectionAbortedError},
    {ECONNREFUSED, &PyExc_ConnectionRefusedError},
    {ECONNRESET, &PyExc_ConnectionResetError},
    {EEXIST, &PyExc_FileExistsError},
    {ENOENT, &PyExc_FileNotFoundError},
    {EISDIR, &PyExc_IsADirectoryError},
    {ENOTDIR, &PyExc_NotADirectoryError},
    {EINTR, &PyExc_InterruptedError},
    {EACCES, &PyExc_PermissionError},
    {EPERM, &PyExc_PermissionError},
    {ESRCH, &PyExc_ProcessLookupError},
    {ETIMEDOUT, &PyExc_TimeoutError},
};

PyObject* os_error_class(int code) {
  for (const ErrnoClass& row : kErrnoClasses)
    if (row.code == code) return *row.cls;
  return PyExc_OSError;
}

// An I/O error as an OSError whose one argument is the operating system's
// text. An operating-system error is the errno's subclass with `errno` set;
// built from one argument, so `args` and `str()` stay the text alone.
PyRef os_error_of(const EngineError& error) {
  PyRef text = text_to_py(error.io_text());
  if (!text) return text;
  const int code = error.io_kind() == IoKind::Os ? error.os_errno() : 0;
  PyRef instance = PyRef::steal(PyObject_CallOneArg(os_error_class(code), text.get()));
  if (!instance || code == 0) return instance;
  PyRef number = PyRef::steal(PyLong_FromLong(code));
  if (!number || PyObject_SetAttrString(instance.get(), "errno", number.get()) < 0) return PyRef();
  return instance;
}

PyObject* raise_instance(PyRef instance) {
  if (!instance) return nullptr;
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(instance.get())), instance.get());
  return nullptr;
}

}  // namespace

const ExportedException kExportedExceptions[5] = {
    {"QuillStoreFormatError", &ModuleState::format_error},
    {"QuillStoreSchemaError", &ModuleState::schema_error},
    {"QuillStoreValidationError", &ModuleState::validation_error},
    {"QuillStoreQueryError", &ModuleState::query_error},
    {"QuillStoreTransactionError", &ModuleState::transaction_error},
};

int create_exception_classes(ModuleState& state) {
  for (const CategoryClass& row : kCategoryClasses) {
    PyObject* cls = PyErr_NewException(row.qualified_name, *row.base, nullptr);
    if (!cls) return -1;
    state.*row.slot = cls;
  }
  return 0;
}

PyObject* raise_engine_error(const EngineError& error) {
  switch (error.category()) {
    case ErrorCategory::Io:
      return raise_instance(os_error_of(error));
    case ErrorCategory::NotImplemented:
      PyErr_SetString(PyExc_RuntimeError, "not implemented");
      return nullptr;
    default:
      break;
  }
  const CategoryClass* row = class_of(error.category());
  if (!row) {
    PyErr_SetString(PyExc_SystemError, "quillstore: engine error of an unknown category");
    return nullptr;
  }
  const ModuleState& state = module_state();
  PyRef message = text_to_py(error.message());
  if (!message) return nullptr;
  // The instance is created before its attributes are set, so the object
  // that reaches the caller's except clause carries them.
  PyRef instance = PyRef::steal(PyObject_CallOneArg(state.*row->slot, message.get()));
  if (!instance) return nullptr;
  PyRef code = PyRef::steal(PyUnicode_FromString(row->code));
  if (!code || PyObject_SetAttr(instance.get(), state.str_code, code.get()) < 0) return nullptr;
  PyRef details = details_to_py(error.details());
  if (!details || PyObject_SetAttr(instance.get(), state.str_details, details.get()) < 0)
    return nullptr;
  return raise_instance(std::move(instance));
}

PyObject* raise_current_cpp_exception() {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_Format(PyExc_RuntimeError, "quillstore: internal failure: %s", e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "quillstore: internal failure");
  }
  return nullptr;
}

}  // namespace quill::py
