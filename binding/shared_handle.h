// The Python-side state of one open database: the engine handle, the lock
// that guards it and the gate of its open transaction.
//
// Every Python object that works on a database (`Database`, `Transaction`,
// and the objects made from them) shares one `SharedHandle`; the engine
// handle is dropped, closing the database, when the last of them goes, or
// earlier by `close_handle` (`Database.close()`). A closed handle keeps its
// locks and gate but no engine: every later access is refused with
// "database is closed".
//
// The engine lock is a readers-writer lock: writes, transaction control and
// catalog operations take it exclusively; reads take it shared, but
// exclusively while a transaction is open. While a transaction is open only
// the thread that began it may use the handle; every other thread fails at
// once with the "operation blocked" error (the asynchronous API relaxes the
// thread rule with its async flag).
//
// Nothing here calls into Python while a lock is held: callers convert their
// arguments before taking access and convert results and errors after it
// ends. A lock whose holder failed abnormally (a C++ exception such as
// std::bad_alloc escaping while it was held) is poisoned for good.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <type_traits>
#include <utility>

#include "binding/flat_encoder_cache.h"
#include "binding/pyref.h"
#include "binding/schema_cache.h"
#include "core/db/mod.h"

namespace quill::py {

// A mutex that a holder leaving by a C++ exception poisons for good.
class PoisonableMutex {
 public:
  class Lock {
   public:
    explicit Lock(PoisonableMutex* m) : m_(m), exceptions_(std::uncaught_exceptions()) {}
    Lock(Lock&& other) noexcept
        : m_(std::exchange(other.m_, nullptr)), exceptions_(other.exceptions_) {}
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    Lock& operator=(Lock&&) = delete;
    ~Lock() {
      if (!m_) return;
      if (std::uncaught_exceptions() > exceptions_) m_->poisoned_.store(true);
      m_->mutex_.unlock();
    }
    // False when the mutex was poisoned (then it is not held).
    explicit operator bool() const { return m_ != nullptr; }

   private:
    PoisonableMutex* m_;
    int exceptions_;
  };

  Lock lock() {
    mutex_.lock();
    if (poisoned_.load()) {
      mutex_.unlock();
      return Lock(nullptr);
    }
    return Lock(this);
  }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
};

// The engine's readers-writer lock and its poisoned flag.
//
// An exclusive holder holds two mutexes: the writer mutex, which keeps
// every other exclusive holder out for the whole operation, and the state
// lock, which shared holders take. While a write of a file handle waits
// for its append and sync the engine touches nothing in memory, so it opens
// its disk-wait gate and the lock lets go of the state lock alone: reads
// of the in-memory state go on, other writers still wait. Anything that
// reads the byte store itself takes exclusive access.
class EngineLock final : public DiskWaitGate {
 public:
  class Hold {
   public:
    Hold() = default;
    Hold(EngineLock* lock, bool exclusive) : lock_(lock), exclusive_(exclusive) {}
    Hold(Hold&& other) noexcept
        : lock_(std::exchange(other.lock_, nullptr)), exclusive_(other.exclusive_) {}
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    Hold& operator=(Hold&& other) noexcept {
      if (this != &other) {
        release();
        lock_ = std::exchange(other.lock_, nullptr);
        exclusive_ = other.exclusive_;
      }
      return *this;
    }
    ~Hold() { release(); }

    explicit operator bool() const { return lock_ != nullptr; }
    // Marks the lock poisoned: the operation under it failed abnormally and
    // may have left the engine half-changed.
    void poison() {
      if (lock_) lock_->poisoned_.store(true);
    }
    void release() {
      if (!lock_) return;
      if (exclusive_) {
        lock_->mutex_.unlock();
        lock_->writer_.unlock();
      } else {
        lock_->mutex_.unlock_shared();
      }
      lock_ = nullptr;
    }

   private:
    EngineLock* lock_ = nullptr;
    bool exclusive_ = false;
  };

  // The held lock, or an empty hold when the lock is poisoned. Blocks.
  Hold acquire(bool exclusive);
  // The lock held exclusively, poisoned or not: for dropping the engine,
  // which a poisoned lock must not keep alive. Blocks.
  Hold acquire_for_drop();
  // As `acquire`, but an empty hold also when the lock is busy at once.
  Hold try_acquire(bool exclusive);
  bool poisoned() const { return poisoned_.load(); }

  // The disk-wait gate, used by the engine's writing thread while it holds
  // the lock exclusively: shared holders may come in between the two calls.
  void readers_may_enter() noexcept override { mutex_.unlock(); }
  void readers_must_leave() noexcept override { mutex_.lock(); }

 private:
  std::mutex writer_;        // held by the exclusive holder throughout
  std::shared_mutex mutex_;  // the state lock
  std::atomic<bool> poisoned_{false};
};

// What keeps a call out of the engine. Decided without Python (so also on a
// thread that has released the interpreter lock) and raised as the Python
// exception afterwards, under the interpreter lock.
enum class Refusal : uint8_t {
  None,
  Blocked,             // another thread's transaction is open
  OwnerLockPoisoned,   // the gate's mutex is poisoned
  EngineLockPoisoned,  // the engine lock is poisoned
  Closed,              // the handle was closed
};

// Who may use the handle while a transaction is open. The owner and the
// active token change together under the mutex; the gate token and the async
// flag are also readable without it.
struct TransactionGate {
  std::atomic<uint64_t> gate_token{0};  // the open transaction's token, 0 when none
  std::atomic<uint8_t> async_flag{0};   // 1 while the open transaction is asynchronous
  PoisonableMutex mutex;
  std::optional<uint64_t> owner;         // guarded by mutex; the owner's thread serial
  std::optional<uint64_t> active_token;  // guarded by mutex
};

class SharedHandle {
 public:
  explicit SharedHandle(std::unique_ptr<Database> engine)
      : in_memory_(engine->is_in_memory()), engine_(std::move(engine)) {
    engine_->set_disk_wait_gate(&lock);
  }
  SharedHandle(const SharedHandle&) = delete;
  SharedHandle& operator=(const SharedHandle&) = delete;

  // The engine; use it only under an access that found the handle open
  // (`with_engine`, `take_access` or the transaction calls).
  Database& engine() { return *engine_; }
  // The kind never changes after open, so it is read without the lock (also
  // once the handle is closed).
  bool is_in_memory() const { return in_memory_; }
  // True once `close_handle` has dropped the engine; never false again. It
  // changes only under the exclusive lock, so a holder of the lock that
  // found it false keeps the engine until it lets go.
  bool closed() const { return closed_.load(); }

  EngineLock lock;
  // Guarded by the interpreter lock (see flat_encoder_cache.h).
  FlatEncoderCache flat_encoders;
  // Guarded by the interpreter lock (see schema_cache.h).
  SchemaCache schemas;
  // Transactions begun through this handle and not yet ended.
  std::atomic<uint64_t> open_transactions{0};
  TransactionGate gate;

 private:
  friend Refusal close_handle_unlocked(SharedHandle& handle);

  const bool in_memory_;
  std::atomic<bool> closed_{false};
  std::unique_ptr<Database> engine_;
};

// Tokens of begun transactions, from one process-wide counter starting at 1.
uint64_t next_transaction_token();

// The record a begun transaction holds. Creating it makes the calling thread
// the owner of the gate; destroying it empties the gate, unless a later
// transaction has taken the gate over meanwhile.
class GateGuard {
 public:
  GateGuard(std::shared_ptr<SharedHandle> handle, uint64_t token, uint8_t async_flag);
  GateGuard(GateGuard&& other) noexcept = default;
  GateGuard& operator=(GateGuard&& other) noexcept;
  GateGuard(const GateGuard&) = delete;
  GateGuard& operator=(const GateGuard&) = delete;
  ~GateGuard() { clear(); }

  uint64_t token() const { return token_; }
  const std::shared_ptr<SharedHandle>& handle() const { return handle_; }
  // True while the gate still shows this guard's transaction.
  bool holds_gate() const;

 private:
  void clear();

  std::shared_ptr<SharedHandle> handle_;
  uint64_t token_ = 0;
};

// The owner check, after the closed check: a closed handle refuses every
// caller; otherwise the check is skipped while no transaction is open, and
// else the calling thread passes when it owns the open transaction, or when
// that transaction is asynchronous and still active. C++ only.
Refusal owner_refusal(SharedHandle& handle);

// Raises the Python exception for `refusal` (not None) and returns false.
bool raise_refusal(Refusal refusal);

// Refuses a thread other than the open transaction's owner. Returns false
// with the Python exception set ("operation blocked: ..." or the poisoned
// owner lock).
bool check_owner(SharedHandle& handle);

// Raises the poisoned engine lock's RuntimeError and returns false.
bool raise_engine_lock_poisoned();

// False with RuntimeError "database is closed" set when the handle is
// closed: for the calls that build objects without reaching the engine.
bool check_open(const SharedHandle& handle);

enum class Access : uint8_t { Shared, Exclusive };

// How long the engine step of a call may take, which decides whether the
// interpreter lock is released around it. Either way the engine lock is
// never waited for while the interpreter lock is held, so a thread holding
// the one and a thread holding the other can never wait for each other.
enum class EngineWork : uint8_t {
  // An in-memory step of about a microsecond (a lookup by key, a schema
  // lookup): releasing and retaking the interpreter lock costs more than the
  // step, and other Python threads gain nothing from it. The step runs with
  // the interpreter lock held when the engine lock is free at once; only a
  // busy engine lock makes the caller release the interpreter lock to wait.
  Brief,
  // A step that may sync a file, read or write a whole image or walk many
  // rows: the interpreter lock is released for all of it.
  Long,
};

// Releases the interpreter lock for its lifetime (Py_BEGIN_ALLOW_THREADS as
// a scope). Nothing in the scope may touch Python objects.
class AllowThreads {
 public:
  AllowThreads() : state_(PyEval_SaveThread()) {}
  ~AllowThreads() { PyEval_RestoreThread(state_); }
  AllowThreads(const AllowThreads&) = delete;
  AllowThreads& operator=(const AllowThreads&) = delete;

 private:
  PyThreadState* state_;
};

// Takes the access `mode` asks for: the owner check, the engine lock
// (shared for reads unless a transaction is open, then exclusive), and the
// owner check again under the lock, since a transaction may have begun on
// another thread while this one waited. Blocks; call it without the
// interpreter lock. An empty hold comes with the refusal set.
EngineLock::Hold take_access(SharedHandle& handle, Access mode, Refusal& refusal);

// As `take_access`, without waiting: `busy` is set (and the hold empty,
// the refusal None) when the engine lock is taken by someone else.
EngineLock::Hold try_take_access(SharedHandle& handle, Access mode, Refusal& refusal, bool& busy);
// As `try_take_access`, but a busy lock is tried again for a few
// microseconds (the in-memory steps of a write) before `busy` is reported.
EngineLock::Hold try_take_access_briefly(SharedHandle& handle, Access mode, Refusal& refusal,
                                         bool& busy);

// Runs `body(engine)` with the access `mode` asks for, releasing the
// interpreter lock as `work` says. Call it holding the interpreter lock.
// `body` runs C++ only (it may run without the interpreter lock) and
// returns a value (usually a Result) that the caller turns into Python
// objects afterwards. Returns nullopt with the Python exception set when
// access is refused. A C++ exception escaping `body` poisons the lock and
// propagates with the interpreter lock held again.
template <class F>
auto with_engine(SharedHandle& handle, Access mode, EngineWork work, F&& body)
    -> std::optional<std::invoke_result_t<F&, Database&>> {
  // A refused thread fails at once, without waiting for the engine lock.
  Refusal refusal = owner_refusal(handle);
  if (refusal != Refusal::None) {
    raise_refusal(refusal);
    return std::nullopt;
  }
  if (work == EngineWork::Brief) {
    bool busy = false;
    EngineLock::Hold hold = try_take_access_briefly(handle, mode, refusal, busy);
    if (!busy) {
      if (!hold) {
        raise_refusal(refusal);
        return std::nullopt;
      }
      try {
        return body(handle.engine());
      } catch (...) {
        hold.poison();
        throw;
      }
    }
  }
  std::optional<std::invoke_result_t<F&, Database&>> result;
  {
    AllowThreads unlocked;
    EngineLock::Hold hold = take_access(handle, mode, refusal);
    if (hold) {
      try {
        result.emplace(body(handle.engine()));
      } catch (...) {
        hold.poison();
        throw;
      }
    }
  }
  if (!result) raise_refusal(refusal);
  return result;
}

// A brief step (see `EngineWork::Brief`).
template <class F>
auto with_engine(SharedHandle& handle, Access mode, F&& body)
    -> std::optional<std::invoke_result_t<F&, Database&>> {
  return with_engine(handle, mode, EngineWork::Brief, std::forward<F>(body));
}

// What beginning a transaction came to.
struct BeginOutcome {
  Refusal refusal = Refusal::None;
  Status status;                  // the engine's begin, when access was taken
  std::optional<GateGuard> guard;  // set on success
};

// Begins a transaction for the calling thread, C++ only and blocking (call
// it without the interpreter lock). A thread that does not own the open
// transaction is refused before anything changes; an engine failure (a
// transaction already open) leaves the gate as it was: owner, tokens and
// async flag. On success the guard makes the caller the owner.
BeginOutcome begin_transaction_unlocked(const std::shared_ptr<SharedHandle>& handle,
                                        uint8_t async_flag);

// `begin_transaction_unlocked` from a thread holding the interpreter lock,
// which it releases meanwhile. Returns nullopt with the Python exception
// set on failure.
std::optional<GateGuard> begin_transaction(const std::shared_ptr<SharedHandle>& handle,
                                           uint8_t async_flag);

// The engine step of ending the open transaction under exclusive access
// (taken by the caller): rolls back when `rollback`, else commits (a failed
// commit discards the transaction too), and counts the transaction as
// ended if one was counted open when the call began (`count_before`).
Status end_transaction_step(SharedHandle& handle, Database& engine, bool rollback,
                            uint64_t count_before);

// Closes the gate of the transaction with `token` to every thread (its
// owner included) until that transaction ends: for a transaction about to
// be rolled back, so no other call joins it meanwhile. C++ only, never
// blocks for long (the gate's mutex only).
void seal_gate(SharedHandle& handle, uint64_t token);

// Closes the handle: takes its exclusive access (waiting for the calls in
// flight), then drops the engine handle as the last reference would (an
// open transaction is discarded, the writer registration cleared, the file
// and its locks released) and empties the gate. A thread other than the
// owner of an open transaction is refused ("operation blocked") and nothing
// changes; closing a closed handle does nothing. A poisoned engine lock
// does not keep the engine alive. C++ only and blocking: call it without
// the interpreter lock.
Refusal close_handle_unlocked(SharedHandle& handle);

// `close_handle_unlocked` from a thread holding the interpreter lock, which
// it releases while it waits. False with the Python exception set.
bool close_handle(SharedHandle& handle);

// Discards the transaction of a guard whose holder is going away without
// ending it, provided the guard still holds the gate. Runs C++ only (safe in
// a deallocator), takes the lock without the owner check (never waiting for
// it while holding the interpreter lock), and leaves a poisoned lock alone.
void abandon_transaction(GateGuard guard);

}  // namespace quill::py
