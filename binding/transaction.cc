#include "binding/transaction.h"

#include <new>

#include "binding/args.h"
#include "binding/boundary.h"
#include "binding/class_flags.h"
#include "binding/database.h"
#include "binding/errors.h"
#include "binding/module_state.h"

namespace quill::py {
namespace {

constexpr const char kGatePoisoned[] =
    "transaction gate lock poisoned: poisoned lock: another task failed inside";

// The handle of the transaction's database; null with RuntimeError set once
// the garbage collector has cleared the transaction.
const std::shared_ptr<SharedHandle>* handle_of(TransactionObject* self) {
  if (!self->database) {
    PyErr_SetString(PyExc_RuntimeError, "transaction is no longer bound to a database");
    return nullptr;
  }
  return &reinterpret_cast<DatabaseObject*>(self->database)->handle;
}

PyObject* txn_enter(TransactionObject* self) {
  const std::shared_ptr<SharedHandle>* handle = handle_of(self);
  if (!handle) return nullptr;
  std::optional<GateGuard> guard = begin_transaction(*handle, 0);
  if (!guard) return nullptr;
  bool stored = false;
  {
    PoisonableMutex::Lock lock = self->slot_mutex.lock();
    if (lock) {
      // A guard left from an earlier use of this object is dropped first; it
      // no longer holds the gate.
      self->slot = std::move(*guard);
      stored = true;
    }
  }
  if (!stored) {
    // Nothing could end this transaction later: undo it now.
    abandon_transaction(std::move(*guard));
    PyErr_SetString(PyExc_RuntimeError, kGatePoisoned);
    return nullptr;
  }
  Py_RETURN_NONE;
}

constexpr Signature<3> kExit{"__exit__",
                             {{{"exc_type", ArgKind::Any, true},
                               {"_exc_value", ArgKind::Any, true},
                               {"_traceback", ArgKind::Any, true}}}};

PyObject* txn_exit(TransactionObject* self, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames) {
  std::array<PyObject*, 3> a;
  if (!parse_args(kExit, args, nargs, kwnames, a)) return nullptr;
  const std::shared_ptr<SharedHandle>* handle = handle_of(self);
  if (!handle) return nullptr;
  const bool rollback = a[0] && a[0] != Py_None;
  std::optional<Status> ended = end_transaction(**handle, rollback);
  if (!ended) return nullptr;
  std::optional<GateGuard> guard;
  {
    PoisonableMutex::Lock lock = self->slot_mutex.lock();
    if (!lock) {
      PyErr_SetString(PyExc_RuntimeError, kGatePoisoned);
      return nullptr;
    }
    guard.swap(self->slot);
  }
  guard.reset();
  if (!ended->ok()) return raise_engine_error(ended->error());
  Py_RETURN_FALSE;
}

int txn_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(reinterpret_cast<TransactionObject*>(self)->database);
  return 0;
}

int txn_clear(PyObject* self) {
  Py_CLEAR(reinterpret_cast<TransactionObject*>(self)->database);
  return 0;
}

void txn_dealloc(PyObject* obj) {
  auto* self = reinterpret_cast<TransactionObject*>(obj);
  PyTypeObject* type = Py_TYPE(obj);
  PyObject_GC_UnTrack(obj);
  // C++ only: safe at interpreter shutdown and with an exception pending.
  std::optional<GateGuard> guard;
  guard.swap(self->slot);
  if (guard) abandon_transaction(std::move(*guard));
  self->slot.~optional();
  self->slot_mutex.~PoisonableMutex();
  Py_CLEAR(self->database);
  type->tp_free(obj);
  Py_DECREF(type);
}

PyMethodDef txn_methods[] = {
    {"__enter__", as_cfunction(noargs_boundary<TransactionObject, txn_enter>), METH_NOARGS,
     "__enter__($self)\n--\n\n"},
    {"__exit__", as_cfunction(fastcall_boundary<TransactionObject, txn_exit>),
     METH_FASTCALL | METH_KEYWORDS,
     "__exit__($self, exc_type=None, _exc_value=None, _traceback=None)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot txn_slots[] = {
    {Py_tp_doc, const_cast<char*>("Context manager returned by ``Database.transaction()`` "
                                  "(``with`` / ``__enter__`` / ``__exit__``).")},
    {Py_tp_methods, txn_methods},
    {Py_tp_traverse, reinterpret_cast<void*>(txn_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(txn_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(txn_dealloc)},
#if PY_VERSION_HEX < 0x030A0000
    {Py_tp_new, reinterpret_cast<void*>(refuse_new)},
#endif
    {0, nullptr},
};

PyType_Spec txn_spec = {
    "builtins.Transaction",
    sizeof(TransactionObject),
    0,
    kClassFlags | Py_TPFLAGS_HAVE_GC,
    txn_slots,
};

}  // namespace

PyTypeObject* create_transaction_type() {
  return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&txn_spec));
}

PyObject* new_transaction(PyObject* database) {
  PyTypeObject* type = module_state().transaction_type;
  auto* self = reinterpret_cast<TransactionObject*>(type->tp_alloc(type, 0));
  if (!self) return nullptr;
  new (&self->slot_mutex) PoisonableMutex();
  new (&self->slot) std::optional<GateGuard>();
  Py_INCREF(database);
  self->database = database;
  return reinterpret_cast<PyObject*>(self);
}

}  // namespace quill::py
