// The `Transaction` class: the context manager `Database.transaction()`
// returns.
//
//   with db.transaction():      # __enter__ begins, binds None
//       db.insert("users", {...})
//   # leaving normally commits; an exception rolls back and propagates
//
// A `Transaction` keeps its `Database` object alive and, between a
// successful `__enter__` and `__exit__`, holds the `GateGuard` that makes
// the calling thread the owner of the handle. A `Transaction` dropped while
// it still holds the open transaction rolls that transaction back.
#pragma once

#include <optional>

#include "binding/pyref.h"
#include "binding/shared_handle.h"

namespace quill::py {

struct TransactionObject {
  PyObject_HEAD
  PyObject* database;  // the `Database` object (strong reference)
  PoisonableMutex slot_mutex;
  std::optional<GateGuard> slot;  // guarded by slot_mutex
};

// Creates the `Transaction` heap type ("builtins.Transaction").
PyTypeObject* create_transaction_type();

// A new `Transaction` for a `Database` object.
PyObject* new_transaction(PyObject* database);

}  // namespace quill::py
