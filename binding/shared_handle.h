// The Python-side state of one open database: the engine handle, the lock
// that guards it and the gate of its open transaction.
//
// Every Python object that works on a database (`Database`, `Transaction`,
// and the objects made from them) shares one `SharedHandle`; the engine
// handle is dropped, closing the database, when the last of them goes.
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

#include "binding/pyref.h"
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
class EngineLock {
 public:
  class Hold {
   public:
    Hold() = default;
    Hold(EngineLock* lock, bool exclusive) : lock_(lock), exclusive_(exclusive) {}
    Hold(Hold&& other) noexcept
        : lock_(std::exchange(other.lock_, nullptr)), exclusive_(other.exclusive_) {}
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    Hold& operator=(Hold&&) = delete;
    ~Hold() { release(); }

    explicit operator bool() const { return lock_ != nullptr; }
    // Marks the lock poisoned: the operation under it failed abnormally and
    // may have left the engine half-changed.
    void poison() {
      if (lock_) lock_->poisoned_.store(true);
    }
    void release() {
      if (!lock_) return;
      if (exclusive_)
        lock_->mutex_.unlock();
      else
        lock_->mutex_.unlock_shared();
      lock_ = nullptr;
    }

   private:
    EngineLock* lock_ = nullptr;
    bool exclusive_ = false;
  };

  // The held lock, or an empty hold when the lock is poisoned.
  Hold acquire(bool exclusive);
  bool poisoned() const { return poisoned_.load(); }

 private:
  std::shared_mutex mutex_;
  std::atomic<bool> poisoned_{false};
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
  explicit SharedHandle(std::unique_ptr<Database> engine) : engine_(std::move(engine)) {}
  SharedHandle(const SharedHandle&) = delete;
  SharedHandle& operator=(const SharedHandle&) = delete;

  // The engine; use it only under `with_engine` (or the transaction calls).
  Database& engine() { return *engine_; }
  // The kind never changes after open, so it is read without the lock.
  bool is_in_memory() const { return engine_->is_in_memory(); }

  EngineLock lock;
  // Transactions begun through this handle and not yet ended.
  std::atomic<uint64_t> open_transactions{0};
  TransactionGate gate;

 private:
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

// Refuses a thread other than the open transaction's owner. Returns false
// with the Python exception set ("operation blocked: ..." or the poisoned
// owner lock).
bool check_owner(SharedHandle& handle);

// Raises the poisoned engine lock's RuntimeError and returns false.
bool raise_engine_lock_poisoned();

enum class Access : uint8_t { Shared, Exclusive };

// Runs `body(engine)` with the access `mode` asks for: the owner check, then
// the engine lock (shared for reads unless a transaction is open). `body`
// runs C++ only and returns a value (usually a Result) that the caller turns
// into Python objects after the lock is released. Returns nullopt with the
// Python exception set when access is refused. A C++ exception escaping
// `body` poisons the lock and propagates.
template <class F>
auto with_engine(SharedHandle& handle, Access mode, F&& body)
    -> std::optional<std::invoke_result_t<F&, Database&>> {
  if (!check_owner(handle)) return std::nullopt;
  const bool exclusive = mode == Access::Exclusive || handle.open_transactions.load() != 0;
  EngineLock::Hold hold = handle.lock.acquire(exclusive);
  if (!hold) {
    raise_engine_lock_poisoned();
    return std::nullopt;
  }
  try {
    return body(handle.engine());
  } catch (...) {
    hold.poison();
    throw;
  }
}

// Begins a transaction for the calling thread. A thread that does not own
// the open transaction is refused before anything changes; an engine failure
// (a transaction already open) leaves the gate as it was. On success the
// returned guard makes the caller the owner. Returns nullopt with the Python
// exception set on failure.
std::optional<GateGuard> begin_transaction(const std::shared_ptr<SharedHandle>& handle,
                                           uint8_t async_flag);

// Ends the open transaction: rolls back when `rollback`, else commits (a
// failed commit discards the transaction too). Returns the commit's status,
// or nullopt with the Python exception set when access was refused.
std::optional<Status> end_transaction(SharedHandle& handle, bool rollback);

// Discards the transaction of a guard whose holder is going away without
// ending it, provided the guard still holds the gate. Runs C++ only (safe in
// a deallocator), takes the lock without the owner check, and leaves a
// poisoned lock alone.
void abandon_transaction(GateGuard guard);

}  // namespace quill::py
