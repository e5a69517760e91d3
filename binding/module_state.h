// The objects the module needs on every call: its classes, its exception
// classes and the Python objects the value conversions use.
//
// The module declares no per-module state (its state size is 0), and its
// exception classes must be one object per name in the whole process, so
// that an `except QuillStoreSchemaError` written against one import catches
// what any other code path raises. So these objects live in one process-wide
// structure instead, filled once by the first execution of the module (later
// executions, after the module was removed from `sys.modules`, reuse it) and
// kept for the life of the process. Only the main interpreter may fill and
// use it: Python objects cannot be shared between interpreters.
#pragma once

#include "binding/pyref.h"

namespace quill::py {

class MemberNameCache;

struct ModuleState {
  // Classes of the module (heap types, held for the life of the process).
  PyTypeObject* database_type = nullptr;
  PyTypeObject* transaction_type = nullptr;
  PyTypeObject* collection_type = nullptr;
  PyTypeObject* query_type = nullptr;
  PyTypeObject* async_database_type = nullptr;
  PyTypeObject* async_transaction_type = nullptr;
  PyTypeObject* async_collection_type = nullptr;
  PyTypeObject* async_query_type = nullptr;

  // Exception classes, one per engine error category that has one.
  PyObject* format_error = nullptr;
  PyObject* schema_error = nullptr;
  PyObject* validation_error = nullptr;
  PyObject* transaction_error = nullptr;
  PyObject* query_error = nullptr;

  // Imported once: the conversions of uuid and timestamp values use them on
  // every call.
  PyObject* uuid_class = nullptr;       // uuid.UUID
  PyObject* datetime_class = nullptr;   // datetime.datetime
  PyObject* timezone_utc = nullptr;     // datetime.timezone.utc

  // Interned attribute and keyword names.
  PyObject* str_bytes = nullptr;          // "bytes"
  PyObject* str_timestamp = nullptr;      // "timestamp"
  PyObject* str_fromtimestamp = nullptr;  // "fromtimestamp"
  PyObject* str_code = nullptr;           // "code"
  PyObject* str_details = nullptr;        // "details"
  PyObject* str_path = nullptr;           // "path"
  PyObject* kwnames_bytes = nullptr;      // ("bytes",)
  PyObject* kwnames_tz = nullptr;         // ("tz",)

  // Member names of rows read out as dicts (row_values_names.h). Created
  // with the state and, like the objects above, never destroyed after it was
  // filled: its strings must not be released once the interpreter has ended.
  MemberNameCache* member_names = nullptr;
};

// The filled state. Only valid after `ensure_module_state` succeeded once.
const ModuleState& module_state();

// Fills the state on first use; later calls return at once. Returns -1 with
// a Python exception set on failure (nothing is kept, a later call retries).
int ensure_module_state();

}  // namespace quill::py
