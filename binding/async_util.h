// The asynchronous call: how the asyncio classes run a call's engine step.
//
// A call of an asynchronous method converts and checks its arguments on the
// calling thread, exactly as the synchronous method does, so every argument
// error raises at the call. It then creates a future on the running event
// loop (asyncio's own RuntimeError outside a running loop), captures the
// current context and submits a job to the module's thread pool. On a
// worker thread the job runs the engine step (without the interpreter lock,
// as `with_engine` does on any thread), converts the outcome there (rows to
// dicts, engine errors to exceptions) and hands it to the loop with
// `call_soon_threadsafe`, which resolves the future in the captured context
// unless it was cancelled meanwhile. A dropped outcome (a cancelled future,
// a closed loop) does not undo the engine work; a job that must undo
// something then (a begun transaction) is told through `dropped`.
//
// The pool is a `concurrent.futures.ThreadPoolExecutor` with one named
// thread per processor, created on first use. At interpreter exit the
// executor's own exit hook runs the queued jobs to their end and joins its
// threads before the interpreter is torn down; a job holds its
// `SharedHandle`, so the engine outlives every job that uses it.
#pragma once

#include <memory>
#include <utility>

#include "binding/database.h"

namespace quill::py {

// Work for a worker thread of the pool.
class AsyncJob {
 public:
  AsyncJob() = default;
  AsyncJob(const AsyncJob&) = delete;
  AsyncJob& operator=(const AsyncJob&) = delete;
  virtual ~AsyncJob() = default;

  // Runs on a worker thread holding the interpreter lock (released around
  // the engine work). The outcome as a new reference, or nullptr with the
  // exception set. Called once.
  virtual PyObject* run() = 0;

  // The outcome of `run` was dropped: its future had been cancelled, or its
  // loop was closed. Holding the interpreter lock, on the worker thread
  // (`on_worker`) or else on the loop's thread, where it must not block.
  virtual void dropped(bool /*on_worker*/) {}
  // Whether `dropped` has anything to do (only then is the loop's thread
  // told of a cancellation).
  virtual bool wants_drop_notice() const { return false; }

 protected:
  // True when the job's future is done already (cancelled): its outcome
  // will be dropped. False for a job without a future. Holding the
  // interpreter lock.
  bool future_cancelled() const;

 private:
  friend PyObject* start_async(std::unique_ptr<AsyncJob> job);
  PyObject* future_ = nullptr;  // borrowed: the job's state holds it
};

// Gets the running loop, creates its future, captures the context and
// submits `job`. Returns the future, or nullptr with the exception set (no
// running loop). A pool that refuses the job leaves the future raising the
// join-failure RuntimeError.
PyObject* start_async(std::unique_ptr<AsyncJob> job);

// Runs `job` on the pool, its outcome discarded; when the pool refuses it
// (the interpreter is exiting) runs it at once on the calling thread.
void start_detached(std::unique_ptr<AsyncJob> job);

// A call's engine step under access to a handle, and its conversion.
template <class Body, class Convert>
class EngineJob final : public AsyncJob {
 public:
  EngineJob(std::shared_ptr<SharedHandle> handle, Access mode, EngineWork work, Body body,
            Convert convert)
      : handle_(std::move(handle)),
        mode_(mode),
        work_(work),
        body_(std::move(body)),
        convert_(std::move(convert)) {}

  PyObject* run() override {
    return RunNow::call(handle_, mode_, work_, std::move(body_), std::move(convert_));
  }

 private:
  std::shared_ptr<SharedHandle> handle_;  // kept alive until the job is gone
  Access mode_;
  EngineWork work_;
  Body body_;
  Convert convert_;
};

// An engine step without a handle (an open, a restore) and its conversion.
template <class Body, class Convert>
class DetachedEngineJob final : public AsyncJob {
 public:
  DetachedEngineJob(Body body, Convert convert)
      : body_(std::move(body)), convert_(std::move(convert)) {}

  PyObject* run() override { return RunNow::detached(std::move(body_), std::move(convert_)); }

 private:
  Body body_;
  Convert convert_;
};

// The runner of the asynchronous classes: the same steps as `RunNow`, on a
// worker thread, returning the future at once.
struct RunAsync {
  template <class Body, class Convert>
  static PyObject* call(const std::shared_ptr<SharedHandle>& handle, Access mode, EngineWork work,
                        Body body, Convert convert) {
    // A closed handle refuses at the call; a close that comes after it
    // refuses on the worker, through the awaitable.
    if (!check_open(*handle)) return nullptr;
    return start_async(std::make_unique<EngineJob<Body, Convert>>(handle, mode, work,
                                                                  std::move(body),
                                                                  std::move(convert)));
  }

  template <class Body, class Convert>
  static PyObject* detached(Body body, Convert convert) {
    return start_async(
        std::make_unique<DetachedEngineJob<Body, Convert>>(std::move(body), std::move(convert)));
  }

  static PyObject* wrap(std::unique_ptr<Database> engine) {
    return new_async_database(std::move(engine));
  }
};

}  // namespace quill::py
