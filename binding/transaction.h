// The `Transaction` class: the context manager `Database.transaction()`
// returns, and its asynchronous twin `AsyncTransaction`.
//
//   with db.transaction():      # __enter__ begins, binds None
//       db.insert("users", {...})
//   # leaving normally commits; an exception rolls back and propagates
//
//   async with adb.transaction():   # __aenter__/__aexit__ on a worker thread
//       await adb.insert("users", {...})
//
// A transaction object keeps its database object alive and, between a
// successful enter and exit, holds the `GateGuard` in its slot. A
// `Transaction` guard makes the calling thread the owner of the handle; an
// `AsyncTransaction` guard carries the async flag, which lets every thread
// (every task's worker) use the handle while it is open. A transaction
// object dropped while it still holds the open transaction rolls that
// transaction back.
#pragma once

#include <memory>
#include <optional>

#include "binding/pyref.h"
#include "binding/shared_handle.h"

namespace quill::py {

// Where a begun transaction keeps its guard: shared with the worker threads
// that begin and end an asynchronous transaction.
struct TransactionSlot {
  PoisonableMutex mutex;
  std::optional<GateGuard> guard;  // guarded by mutex
};

struct TransactionObject {
  PyObject_HEAD
  PyObject* database;  // the `Database` or `AsyncDatabase` object (strong reference)
  std::shared_ptr<TransactionSlot> slot;
};

// Create the heap types "builtins.Transaction" and "builtins.AsyncTransaction".
PyTypeObject* create_transaction_type();
PyTypeObject* create_async_transaction_type();

// A new `Transaction` for a `Database` object, and a new `AsyncTransaction`
// for an `AsyncDatabase` object.
PyObject* new_transaction(PyObject* database);
PyObject* new_async_transaction(PyObject* database);

}  // namespace quill::py
