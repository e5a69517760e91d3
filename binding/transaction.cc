#include "binding/transaction.h"

#include <new>
#include <utility>

#include "binding/args.h"
#include "binding/async_util.h"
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

// Begins a transaction and stores its guard in `slot`; sets `token` to the
// guard's token once it is stored. None, or nullptr with the exception set.
// Holding the interpreter lock, which is released around the engine work.
PyObject* begin_and_store(const std::shared_ptr<SharedHandle>& handle, TransactionSlot& slot,
                uint8_t async_flag, uint64_t& token) {
  std::optional<GateGuard> guard = begin_transaction(handle, async_flag);
  if (!guard) return nullptr;
  const uint64_t begun = guard->token();
  bool stored = false;
  {
    PoisonableMutex::Lock lock = slot.mutex.lock();
    if (lock) {
      // A guard left from an earlier use of this object is dropped first; it
      // no longer holds the gate.
      slot.guard = std::move(*guard);
      stored = true;
    }
  }
  if (!stored) {
    // Nothing could end this transaction later: undo it now.
    abandon_transaction(std::move(*guard));
    PyErr_SetString(PyExc_RuntimeError, kGatePoisoned);
    return nullptr;
  }
  token = begun;
  Py_RETURN_NONE;
}

// Empties `slot` of the guard of a transaction that the database's close
// has discarded already.
void drop_closed_guard(TransactionSlot& slot) {
  std::optional<GateGuard> guard;
  PoisonableMutex::Lock lock = slot.mutex.lock();
  if (lock) guard.swap(slot.guard);
}

// Ends the open transaction (rolls back when `rollback`, else commits) and
// empties `slot`. False, or nullptr with the exception set. Holding the
// interpreter lock, which is released around the engine work.
//
// Once the database is closed there is nothing left to end: closing rolled
// the transaction back. A rollback then just lets the block's own exception
// propagate; a commit raises "database is closed", since nothing was
// committed.
PyObject* end_and_clear(const std::shared_ptr<SharedHandle>& handle, TransactionSlot& slot,
               bool rollback) {
  const uint64_t count_before = handle->open_transactions.load();
  SharedHandle& h = *handle;
  auto ended = with_engine(h, Access::Exclusive, EngineWork::Long, [&](Database& engine) {
    return end_transaction_step(h, engine, rollback, count_before);
  });
  if (!ended) {
    if (!h.closed()) return nullptr;
    drop_closed_guard(slot);
    if (!rollback) return nullptr;
    PyErr_Clear();
    Py_RETURN_FALSE;
  }
  std::optional<GateGuard> guard;
  {
    PoisonableMutex::Lock lock = slot.mutex.lock();
    if (!lock) {
      PyErr_SetString(PyExc_RuntimeError, kGatePoisoned);
      return nullptr;
    }
    guard.swap(slot.guard);
  }
  guard.reset();
  if (!ended->ok()) return raise_engine_error(ended->error());
  Py_RETURN_FALSE;
}

// Rolls back the transaction whose guard with `token` is still in `slot`.
void roll_back_slot(TransactionSlot& slot, uint64_t token) {
  std::optional<GateGuard> guard;
  {
    PoisonableMutex::Lock lock = slot.mutex.lock();
    if (!lock || !slot.guard || slot.guard->token() != token) return;
    guard.swap(slot.guard);
  }
  abandon_transaction(std::move(*guard));
}

constexpr Signature<3> kExit{"__exit__",
                             {{{"exc_type", ArgKind::Any, true},
                               {"_exc_value", ArgKind::Any, true},
                               {"_traceback", ArgKind::Any, true}}}};

constexpr Signature<3> kAexit{"__aexit__",
                              {{{"exc_type", ArgKind::Any, true},
                                {"_exc_value", ArgKind::Any, true},
                                {"_traceback", ArgKind::Any, true}}}};

// ---- Transaction ----------------------------------------------------------------

PyObject* txn_enter(TransactionObject* self) {
  const std::shared_ptr<SharedHandle>* handle = handle_of(self);
  if (!handle) return nullptr;
  uint64_t token = 0;
  return begin_and_store(*handle, *self->slot, 0, token);
}

PyObject* txn_exit(TransactionObject* self, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames) {
  std::array<PyObject*, 3> a;
  if (!parse_args(kExit, args, nargs, kwnames, a)) return nullptr;
  const std::shared_ptr<SharedHandle>* handle = handle_of(self);
  if (!handle) return nullptr;
  const bool rollback = a[0] && a[0] != Py_None;
  return end_and_clear(*handle, *self->slot, rollback);
}

// ---- AsyncTransaction -------------------------------------------------------------

// Undoes the transaction of a begin whose outcome was dropped.
class RollBackJob final : public AsyncJob {
 public:
  RollBackJob(std::shared_ptr<TransactionSlot> slot, uint64_t token)
      : slot_(std::move(slot)), token_(token) {}
  PyObject* run() override {
    roll_back_slot(*slot_, token_);
    Py_RETURN_NONE;
  }

 private:
  std::shared_ptr<TransactionSlot> slot_;
  uint64_t token_;
};

// `__aenter__` on a worker thread. Python calls `__aexit__` only for a
// context it entered, so a begin whose awaitable was cancelled (or whose
// loop has gone) would leave its transaction open for good: the job rolls
// it back when it learns that its outcome was dropped.
class EnterJob final : public AsyncJob {
 public:
  EnterJob(PyObject* txn, std::shared_ptr<SharedHandle> handle,
           std::shared_ptr<TransactionSlot> slot)
      : txn_(PyRef::borrow(txn)), handle_(std::move(handle)), slot_(std::move(slot)) {}

  PyObject* run() override {
    // Cancelled before it started: nothing to begin (the outcome is dropped).
    if (future_cancelled()) Py_RETURN_NONE;
    return begin_and_store(handle_, *slot_, 1, token_);
  }

  bool wants_drop_notice() const override { return true; }
  void dropped(bool on_worker) override {
    if (token_ == 0) return;  // nothing was begun
    const uint64_t token = std::exchange(token_, 0);
    // From now on no call joins the doomed transaction: they are refused
    // ("operation blocked") until the rollback has ended it.
    seal_gate(*handle_, token);
    if (on_worker)
      roll_back_slot(*slot_, token);
    else
      start_detached(std::make_unique<RollBackJob>(slot_, token));  // the loop must not wait
  }

 private:
  PyRef txn_;  // the object stays alive (and so cannot abandon the slot) while the job runs
  std::shared_ptr<SharedHandle> handle_;
  std::shared_ptr<TransactionSlot> slot_;
  uint64_t token_ = 0;
};

class ExitJob final : public AsyncJob {
 public:
  ExitJob(PyObject* txn, std::shared_ptr<SharedHandle> handle,
          std::shared_ptr<TransactionSlot> slot, bool rollback)
      : txn_(PyRef::borrow(txn)),
        handle_(std::move(handle)),
        slot_(std::move(slot)),
        rollback_(rollback) {}

  PyObject* run() override { return end_and_clear(handle_, *slot_, rollback_); }

 private:
  PyRef txn_;
  std::shared_ptr<SharedHandle> handle_;
  std::shared_ptr<TransactionSlot> slot_;
  bool rollback_;
};

PyObject* atxn_aenter(TransactionObject* self) {
  const std::shared_ptr<SharedHandle>* handle = handle_of(self);
  if (!handle) return nullptr;
  return start_async(
      std::make_unique<EnterJob>(reinterpret_cast<PyObject*>(self), *handle, self->slot));
}

PyObject* atxn_aexit(TransactionObject* self, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) {
  std::array<PyObject*, 3> a;
  if (!parse_args(kAexit, args, nargs, kwnames, a)) return nullptr;
  const std::shared_ptr<SharedHandle>* handle = handle_of(self);
  if (!handle) return nullptr;
  const bool rollback = a[0] && a[0] != Py_None;
  return start_async(std::make_unique<ExitJob>(reinterpret_cast<PyObject*>(self), *handle,
                                               self->slot, rollback));
}

// ---- Shared by both classes ---------------------------------------------------------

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
  // No job refers to the slot any more: jobs keep this object alive.
  std::optional<GateGuard> guard;
  if (self->slot) guard.swap(self->slot->guard);
  if (guard) abandon_transaction(std::move(*guard));
  self->slot.~shared_ptr();
  Py_CLEAR(self->database);
  type->tp_free(obj);
  Py_DECREF(type);
}

PyMethodDef txn_methods[] = {
    {"__enter__", as_cfunction(noargs_boundary<TransactionObject, txn_enter>), METH_NOARGS,
     "__enter__($self)\n--\n\n"
     "Begin the transaction; until it ends only this thread may use the handle."},
    {"__exit__", as_cfunction(fastcall_boundary<TransactionObject, txn_exit>),
     METH_FASTCALL | METH_KEYWORDS,
     "__exit__($self, exc_type=None, _exc_value=None, _traceback=None)\n--\n\n"
     "Commit the transaction, or roll it back when the block raised."},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef atxn_methods[] = {
    {"__aenter__", as_cfunction(noargs_boundary<TransactionObject, atxn_aenter>), METH_NOARGS,
     "__aenter__($self)\n--\n\n"
     "Begin the transaction; calls of every task join it until it ends."},
    {"__aexit__", as_cfunction(fastcall_boundary<TransactionObject, atxn_aexit>),
     METH_FASTCALL | METH_KEYWORDS,
     "__aexit__($self, exc_type=None, _exc_value=None, _traceback=None)\n--\n\n"
     "Commit the transaction, or roll it back when the block raised."},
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

PyType_Slot atxn_slots[] = {
    {Py_tp_doc, const_cast<char*>("Async context manager for ``AsyncDatabase.transaction()``.")},
    {Py_tp_methods, atxn_methods},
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

PyType_Spec atxn_spec = {
    "builtins.AsyncTransaction",
    sizeof(TransactionObject),
    0,
    kClassFlags | Py_TPFLAGS_HAVE_GC,
    atxn_slots,
};

PyObject* make_transaction(PyTypeObject* type, PyObject* database) {
  auto slot = std::make_shared<TransactionSlot>();
  auto* self = reinterpret_cast<TransactionObject*>(type->tp_alloc(type, 0));
  if (!self) return nullptr;
  new (&self->slot) std::shared_ptr<TransactionSlot>(std::move(slot));
  Py_INCREF(database);
  self->database = database;
  return reinterpret_cast<PyObject*>(self);
}

}  // namespace

PyTypeObject* create_transaction_type() {
  return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&txn_spec));
}

PyTypeObject* create_async_transaction_type() {
  return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&atxn_spec));
}

PyObject* new_transaction(PyObject* database) {
  return make_transaction(module_state().transaction_type, database);
}

PyObject* new_async_transaction(PyObject* database) {
  return make_transaction(module_state().async_transaction_type, database);
}

}  // namespace quill::py
