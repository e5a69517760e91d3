// Engine errors and C++ failures as Python exceptions.
//
// `raise_engine_error` is the one place where an `EngineError` becomes a
// Python exception. Every other failure the module detects itself is raised
// with a built-in exception type at the place that detects it.
#pragma once

#include "binding/module_state.h"
#include "core/error.h"

namespace quill::py {

// Creates the five exception classes ("quillstore.QuillStoreFormatError" and
// the others) into `state`. Returns -1 with a Python exception set on failure.
int create_exception_classes(ModuleState& state);

// The exception classes in the order the module exports them, with their
// names, for the module initialisation.
struct ExportedException {
  const char* name;
  PyObject* ModuleState::*slot;
};
extern const ExportedException kExportedExceptions[5];

// Raises the Python exception for `error` and returns nullptr:
//   Io             -> OSError(the operating-system text), no code or details;
//                     an operating-system error is the errno's subclass
//                     (FileNotFoundError, PermissionError, ...) with `errno`
//                     set, still with the text as its only argument
//   Format, Schema, Validation, Transaction, Query
//                  -> the category's class with str() = the full message,
//                     `code` = the category's name and `details` = a dict of
//                     the error's details in ascending key order
//   NotImplemented -> RuntimeError("not implemented")
// When building the exception fails, that failure is raised instead.
PyObject* raise_engine_error(const EngineError& error);

// Raises the Python exception for a C++ exception caught at the boundary
// between Python and the module (std::bad_alloc becomes MemoryError, any
// other exception RuntimeError) and returns nullptr. Call it only from a
// catch block.
PyObject* raise_current_cpp_exception();

}  // namespace quill::py
