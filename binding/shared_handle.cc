#include "binding/shared_handle.h"

#include "binding/errors.h"

namespace quill::py {
namespace {

constexpr const char kPoisonedLock[] = "poisoned lock: another task failed inside";

std::atomic<uint64_t> g_next_token{1};
std::atomic<uint64_t> g_next_thread_serial{1};

// The calling thread's identity for the owner check: a number drawn from a
// process-wide counter on the thread's first call and never given to another
// thread. A system thread id can be handed to a new thread once its holder
// has finished, and that new thread would then pass as the owner of a
// transaction it never began.
uint64_t current_thread_serial() {
  thread_local const uint64_t serial = g_next_thread_serial.fetch_add(1);
  return serial;
}

void decrement_open_transactions(SharedHandle& handle) {
  uint64_t count = handle.open_transactions.load();
  while (count > 0 && !handle.open_transactions.compare_exchange_weak(count, count - 1)) {
  }
}

}  // namespace

uint64_t next_transaction_token() { return g_next_token.fetch_add(1); }

EngineLock::Hold EngineLock::acquire(bool exclusive) {
  if (poisoned_.load()) return Hold();
  if (exclusive)
    mutex_.lock();
  else
    mutex_.lock_shared();
  Hold hold(this, exclusive);
  // The previous holder may have failed while this caller waited.
  if (poisoned_.load()) return Hold();
  return hold;
}

GateGuard::GateGuard(std::shared_ptr<SharedHandle> handle, uint64_t token, uint8_t async_flag)
    : handle_(std::move(handle)), token_(token) {
  TransactionGate& gate = handle_->gate;
  PoisonableMutex::Lock lock = gate.mutex.lock();
  gate.gate_token.store(token);
  gate.async_flag.store(async_flag);
  // With the owner mutex poisoned the owner stays unrecorded, and the owner
  // check refuses every caller while the transaction is open.
  if (lock) {
    gate.owner = current_thread_serial();
    gate.active_token = token;
  }
}

GateGuard& GateGuard::operator=(GateGuard&& other) noexcept {
  if (this != &other) {
    clear();
    handle_ = std::move(other.handle_);
    token_ = other.token_;
  }
  return *this;
}

bool GateGuard::holds_gate() const {
  return handle_ && handle_->gate.gate_token.load() == token_;
}

void GateGuard::clear() {
  if (!handle_) return;
  TransactionGate& gate = handle_->gate;
  {
    PoisonableMutex::Lock lock = gate.mutex.lock();
    // A later transaction that has taken the gate over keeps it.
    if (lock && gate.gate_token.load() == token_) {
      gate.gate_token.store(0);
      gate.async_flag.store(0);
      gate.owner.reset();
      gate.active_token.reset();
    }
  }
  handle_.reset();
}

bool raise_engine_lock_poisoned() {
  PyErr_Format(PyExc_RuntimeError, "database lock poisoned: %s", kPoisonedLock);
  return false;
}

bool check_owner(SharedHandle& handle) {
  if (handle.open_transactions.load() == 0) return true;
  TransactionGate& gate = handle.gate;
  bool poisoned = false;
  bool pass = false;
  {
    PoisonableMutex::Lock lock = gate.mutex.lock();
    if (!lock) {
      poisoned = true;
    } else {
      pass = !gate.owner || *gate.owner == current_thread_serial();
      if (!pass && gate.async_flag.load() == 1) pass = gate.active_token.has_value();
    }
  }
  if (poisoned) {
    PyErr_SetString(PyExc_RuntimeError, "transaction owner lock poisoned");
    return false;
  }
  if (!pass) {
    PyErr_SetString(PyExc_RuntimeError,
                    "operation blocked: a transaction is open on this database handle; finish "
                    "or roll back the transaction first");
    return false;
  }
  return true;
}

std::optional<GateGuard> begin_transaction(const std::shared_ptr<SharedHandle>& handle,
                                           uint8_t async_flag) {
  SharedHandle& h = *handle;
  // The owner check comes first, before the gate changes: a thread that
  // does not own the open transaction is refused without touching it.
  if (!check_owner(h)) return std::nullopt;
  EngineLock::Hold hold = h.lock.acquire(true);
  if (!hold) {
    raise_engine_lock_poisoned();
    return std::nullopt;
  }
  Status begun;
  try {
    begun = h.engine().begin();
  } catch (...) {
    hold.poison();
    throw;
  }
  if (!begun.ok()) {
    // A nested begin by the owner: the open transaction keeps its gate.
    hold.release();
    raise_engine_error(begun.error());
    return std::nullopt;
  }
  std::optional<GateGuard> guard;
  guard.emplace(handle, next_transaction_token(), async_flag);
  h.open_transactions.fetch_add(1);
  return guard;
}

std::optional<Status> end_transaction(SharedHandle& handle, bool rollback) {
  const uint64_t count_before = handle.open_transactions.load();
  return with_engine(handle, Access::Exclusive, [&](Database& engine) {
    Status outcome;
    if (rollback) {
      engine.rollback();
    } else {
      outcome = engine.commit();
      if (!outcome.ok()) engine.rollback();
    }
    if (count_before > 0) decrement_open_transactions(handle);
    return outcome;
  });
}

void abandon_transaction(GateGuard guard) {
  if (!guard.holds_gate()) return;
  SharedHandle& h = *guard.handle();
  EngineLock::Hold hold = h.lock.acquire(true);
  if (!hold) return;
  h.engine().rollback();
  decrement_open_transactions(h);
  // `guard` empties the gate as it goes.
}

}  // namespace quill::py
