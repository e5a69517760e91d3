#include "binding/shared_handle.h"

#include <chrono>
#include <thread>

#include "binding/errors.h"

namespace quill::py {
namespace {

constexpr const char kPoisonedLock[] = "poisoned lock: another task failed inside";

std::atomic<uint64_t> g_next_token{1};
std::atomic<uint64_t> g_next_thread_serial{1};
// A thread serial no thread has: an owner that refuses every thread.
constexpr uint64_t kNoThread = 0;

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
  if (exclusive) {
    writer_.lock();
    mutex_.lock();
  } else {
    mutex_.lock_shared();
  }
  Hold hold(this, exclusive);
  // The previous holder may have failed while this caller waited.
  if (poisoned_.load()) return Hold();
  return hold;
}

EngineLock::Hold EngineLock::acquire_for_drop() {
  writer_.lock();
  mutex_.lock();
  return Hold(this, true);
}

EngineLock::Hold EngineLock::try_acquire(bool exclusive) {
  if (poisoned_.load()) return Hold();
  bool taken = false;
  if (!exclusive) {
    taken = mutex_.try_lock_shared();
  } else if (writer_.try_lock()) {
    taken = mutex_.try_lock();
    if (!taken) writer_.unlock();
  }
  if (!taken) return Hold();
  Hold hold(this, exclusive);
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

namespace {

constexpr const char kClosed[] = "database is closed";

// The owner check proper (see `owner_refusal`), without the closed check.
Refusal transaction_owner_refusal(SharedHandle& handle) {
  if (handle.open_transactions.load() == 0) return Refusal::None;
  TransactionGate& gate = handle.gate;
  PoisonableMutex::Lock lock = gate.mutex.lock();
  if (!lock) return Refusal::OwnerLockPoisoned;
  if (!gate.owner || *gate.owner == current_thread_serial()) return Refusal::None;
  if (gate.async_flag.load() == 1 && gate.active_token.has_value()) return Refusal::None;
  return Refusal::Blocked;
}

}  // namespace

Refusal owner_refusal(SharedHandle& handle) {
  if (handle.closed()) return Refusal::Closed;
  return transaction_owner_refusal(handle);
}

bool check_open(const SharedHandle& handle) {
  if (!handle.closed()) return true;
  PyErr_SetString(PyExc_RuntimeError, kClosed);
  return false;
}

bool raise_refusal(Refusal refusal) {
  switch (refusal) {
    case Refusal::Closed:
      PyErr_SetString(PyExc_RuntimeError, kClosed);
      return false;
    case Refusal::OwnerLockPoisoned:
      PyErr_SetString(PyExc_RuntimeError, "transaction owner lock poisoned");
      return false;
    case Refusal::EngineLockPoisoned:
      return raise_engine_lock_poisoned();
    case Refusal::Blocked:
    case Refusal::None:
      break;
  }
  PyErr_SetString(PyExc_RuntimeError,
                  "operation blocked: a transaction is open on this database handle; finish "
                  "or roll back the transaction first");
  return false;
}

bool check_owner(SharedHandle& handle) {
  const Refusal refusal = owner_refusal(handle);
  return refusal == Refusal::None || raise_refusal(refusal);
}

namespace {

// Shared access stands for exclusive access while a transaction is open:
// reads inside a transaction see staged state that its writes change.
bool exclusive_for(const SharedHandle& handle, Access mode) {
  return mode == Access::Exclusive || handle.open_transactions.load() != 0;
}

}  // namespace

EngineLock::Hold take_access(SharedHandle& handle, Access mode, Refusal& refusal) {
  for (;;) {
    refusal = owner_refusal(handle);
    if (refusal != Refusal::None) return EngineLock::Hold();
    const bool exclusive = exclusive_for(handle, mode);
    EngineLock::Hold hold = handle.lock.acquire(exclusive);
    if (!hold) {
      refusal = Refusal::EngineLockPoisoned;
      return EngineLock::Hold();
    }
    // The count changes only under the exclusive lock, so it is stable now.
    // A transaction begun while this call waited makes a read exclusive.
    if (exclusive != exclusive_for(handle, mode)) continue;
    refusal = owner_refusal(handle);
    if (refusal != Refusal::None) return EngineLock::Hold();
    return hold;
  }
}

EngineLock::Hold try_take_access(SharedHandle& handle, Access mode, Refusal& refusal,
                                 bool& busy) {
  busy = false;
  refusal = owner_refusal(handle);
  if (refusal != Refusal::None) return EngineLock::Hold();
  if (handle.lock.poisoned()) {
    refusal = Refusal::EngineLockPoisoned;
    return EngineLock::Hold();
  }
  const bool exclusive = exclusive_for(handle, mode);
  EngineLock::Hold hold = handle.lock.try_acquire(exclusive);
  if (!hold) {
    if (handle.lock.poisoned())
      refusal = Refusal::EngineLockPoisoned;
    else
      busy = true;
    return EngineLock::Hold();
  }
  if (exclusive != exclusive_for(handle, mode)) {
    busy = true;  // the blocking path sorts it out
    return EngineLock::Hold();
  }
  refusal = owner_refusal(handle);
  if (refusal != Refusal::None) return EngineLock::Hold();
  return hold;
}

namespace {

// One step of a busy wait: lets the other hardware thread of the core run.
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

// How long a brief call keeps trying a busy engine lock before it sleeps on
// it. A writer holds the state lock only for the in-memory steps before and
// after its disk wait, a few microseconds; trying that long costs less than
// handing the interpreter lock to another thread, sleeping on the engine
// lock and taking the interpreter lock back.
constexpr auto kBriefSpin = std::chrono::microseconds(20);

}  // namespace

EngineLock::Hold try_take_access_briefly(SharedHandle& handle, Access mode, Refusal& refusal,
                                         bool& busy) {
  EngineLock::Hold hold = try_take_access(handle, mode, refusal, busy);
  if (!busy) return hold;
  const auto until = std::chrono::steady_clock::now() + kBriefSpin;
  do {
    for (int i = 0; i < 16; ++i) cpu_relax();
    hold = try_take_access(handle, mode, refusal, busy);
  } while (busy && std::chrono::steady_clock::now() < until);
  return hold;
}

BeginOutcome begin_transaction_unlocked(const std::shared_ptr<SharedHandle>& handle,
                                        uint8_t async_flag) {
  SharedHandle& h = *handle;
  BeginOutcome out;
  // The owner check comes first, before the gate changes: a thread that
  // does not own the open transaction is refused without touching it.
  EngineLock::Hold hold = take_access(h, Access::Exclusive, out.refusal);
  if (!hold) return out;
  try {
    out.status = h.engine().begin();
  } catch (...) {
    hold.poison();
    throw;
  }
  // A failed begin (one is open already) leaves the gate to the open one.
  if (!out.status.ok()) return out;
  out.guard.emplace(handle, next_transaction_token(), async_flag);
  h.open_transactions.fetch_add(1);
  return out;
}

std::optional<GateGuard> begin_transaction(const std::shared_ptr<SharedHandle>& handle,
                                           uint8_t async_flag) {
  if (!check_owner(*handle)) return std::nullopt;
  BeginOutcome out;
  {
    AllowThreads unlocked;
    out = begin_transaction_unlocked(handle, async_flag);
  }
  if (out.refusal != Refusal::None) {
    raise_refusal(out.refusal);
    return std::nullopt;
  }
  if (!out.status.ok()) {
    raise_engine_error(out.status.error());
    return std::nullopt;
  }
  return std::move(out.guard);
}

Status end_transaction_step(SharedHandle& handle, Database& engine, bool rollback,
                            uint64_t count_before) {
  Status outcome;
  if (rollback) {
    engine.rollback();
  } else {
    outcome = engine.commit();
    if (!outcome.ok()) engine.rollback();
  }
  if (count_before > 0) decrement_open_transactions(handle);
  return outcome;
}

void seal_gate(SharedHandle& handle, uint64_t token) {
  TransactionGate& gate = handle.gate;
  PoisonableMutex::Lock lock = gate.mutex.lock();
  if (!lock || gate.gate_token.load() != token) return;
  gate.owner = kNoThread;
  gate.active_token.reset();
  gate.async_flag.store(0);
}

Refusal close_handle_unlocked(SharedHandle& handle) {
  // Refused at once, without waiting for the lock, like every other call.
  Refusal refusal = owner_refusal(handle);
  if (refusal == Refusal::Closed) return Refusal::None;
  if (refusal != Refusal::None) return refusal;
  EngineLock::Hold hold = handle.lock.acquire_for_drop();
  // A transaction may have begun, or another close ended, while this one
  // waited.
  if (handle.closed()) return Refusal::None;
  refusal = transaction_owner_refusal(handle);
  if (refusal != Refusal::None) return refusal;
  // Every access checks `closed` after taking the lock, so from here on
  // nothing reaches the engine, and nothing holds it: drop it while the
  // lock is held, as the last reference would.
  handle.closed_.store(true);
  handle.engine_.reset();
  handle.open_transactions.store(0);
  TransactionGate& gate = handle.gate;
  PoisonableMutex::Lock gate_lock = gate.mutex.lock();
  // The guards of the dropped transaction find the gate empty (another
  // token) and leave it so.
  gate.gate_token.store(0);
  gate.async_flag.store(0);
  if (gate_lock) {
    gate.owner.reset();
    gate.active_token.reset();
  }
  return Refusal::None;
}

bool close_handle(SharedHandle& handle) {
  Refusal refusal;
  {
    AllowThreads unlocked;
    refusal = close_handle_unlocked(handle);
  }
  return refusal == Refusal::None || raise_refusal(refusal);
}

void abandon_transaction(GateGuard guard) {
  if (!guard.holds_gate()) return;
  SharedHandle& h = *guard.handle();
  EngineLock::Hold hold = h.lock.try_acquire(true);
  if (!hold && !h.lock.poisoned()) {
    // Busy: wait for it, releasing the interpreter lock if this thread
    // holds it.
    if (PyGILState_Check()) {
      AllowThreads unlocked;
      hold = h.lock.acquire(true);
    } else {
      hold = h.lock.acquire(true);
    }
  }
  // A close meanwhile has discarded the transaction with the engine.
  if (!hold || h.closed()) return;
  h.engine().rollback();
  decrement_open_transactions(h);
  // `guard` empties the gate as it goes.
}

}  // namespace quill::py
