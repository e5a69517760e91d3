#include "binding/async_util.h"

#include <exception>
#include <string>

#include "binding/errors.h"

namespace quill::py {
namespace {

constexpr const char kJoinFailed[] = "joining the blocking task failed: ";
constexpr const char kJobCapsule[] = "quillstore.async_job";

// The Python objects the asynchronous calls use on every call, filled once
// on first use and kept for the life of the process (as the module state
// is): the pool must outlive every job, and a job may still be queued when
// the module's objects go.
struct Bridge {
  PyObject* get_running_loop = nullptr;  // asyncio.get_running_loop
  PyObject* submit = nullptr;            // the pool's bound `submit`
  PyObject* resolve = nullptr;           // `resolve_future` below, as a function
  PyObject* str_create_future = nullptr;
  PyObject* str_call_soon_threadsafe = nullptr;
  PyObject* str_done = nullptr;
  PyObject* str_set_result = nullptr;
  PyObject* str_set_exception = nullptr;
  PyObject* kwnames_context = nullptr;  // ("context",)
};

Bridge g_bridge;
bool g_bridge_filled = false;

// One job on its way through the pool: the job, and where its outcome goes.
struct JobState {
  std::unique_ptr<AsyncJob> job;
  PyRef loop;     // null for a job without a future
  PyRef future;
  PyRef context;  // the caller's context, in which the future is resolved
  bool ran = false;
};

void destroy_job_state(PyObject* capsule) {
  delete static_cast<JobState*>(PyCapsule_GetPointer(capsule, kJobCapsule));
}

JobState* job_state_of(PyObject* capsule) {
  return static_cast<JobState*>(PyCapsule_GetPointer(capsule, kJobCapsule));
}

// A RuntimeError for a job the pool did not run to its end.
PyObject* join_failure(const std::string& description) {
  const std::string text = kJoinFailed + description;
  PyRef message = PyRef::steal(
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  if (!message) return nullptr;
  return PyObject_CallOneArg(PyExc_RuntimeError, message.get());
}

// The pending exception as one normalised instance with its traceback
// attached; clears the error indicator.
PyRef take_exception() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value && traceback) PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  return PyRef::steal(value);
}

// The text of the pending exception, cleared.
std::string take_exception_text() {
  PyRef exc = take_exception();
  if (!exc) return "unknown failure";
  PyRef text = PyRef::steal(PyObject_Str(exc.get()));
  if (!text) {
    PyErr_Clear();
    return "unknown failure";
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.get(), &size);
  if (!data) {
    PyErr_Clear();
    return "unknown failure";
  }
  return std::string(data, static_cast<size_t>(size));
}

// True when `future` is already done (cancelled: nothing else finishes it).
// An error asking counts as done: the outcome then has nowhere to go.
bool future_done(PyObject* future) {
  PyRef done = PyRef::steal(PyObject_CallMethodNoArgs(future, g_bridge.str_done));
  if (!done) {
    PyErr_Clear();
    return true;
  }
  return PyObject_IsTrue(done.get()) != 0;
}

// On the loop's thread, in the caller's context:
// resolve_future(future, ok, value, drop_hook). Sets the result (`ok`) or
// the exception `value`, unless the future was cancelled meanwhile; then the
// outcome is dropped and `drop_hook` (None or a callable) is called.
PyObject* resolve_future(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 4) {
    PyErr_SetString(PyExc_TypeError, "resolve_future takes 4 arguments");
    return nullptr;
  }
  PyObject* future = args[0];
  if (future_done(future)) {
    if (args[3] != Py_None) return PyObject_CallNoArgs(args[3]);
    Py_RETURN_NONE;
  }
  PyObject* setter = args[1] == Py_True ? g_bridge.str_set_result : g_bridge.str_set_exception;
  return PyObject_CallMethodOneArg(future, setter, args[2]);
}

PyMethodDef resolve_def = {"resolve_future", reinterpret_cast<PyCFunction>(
                                                 reinterpret_cast<void (*)(void)>(resolve_future)),
                           METH_FASTCALL, nullptr};

// The drop hook of a job whose future was cancelled before its outcome
// arrived; runs on the loop's thread.
PyObject* job_dropped(PyObject* capsule, PyObject* /*unused*/) {
  JobState* state = job_state_of(capsule);
  if (!state) return nullptr;
  try {
    state->job->dropped(false);
  } catch (...) {
    return raise_current_cpp_exception();
  }
  Py_RETURN_NONE;
}

PyMethodDef dropped_def = {"job_dropped", job_dropped, METH_NOARGS, nullptr};

// Hands the outcome to the loop. Nothing here raises: a closed loop, or a
// future cancelled before the outcome arrived, drops the outcome.
void deliver(PyObject* capsule, JobState& state, bool ok, PyRef value) {
  if (!value) {
    // Even the exception could not be built (no memory): nothing to hand on.
    PyErr_Clear();
    value = PyRef::borrow(Py_None);
    ok = true;
  }
  if (future_done(state.future.get())) {
    state.job->dropped(true);
    return;
  }
  PyRef hook;
  if (state.job->wants_drop_notice()) {
    hook = PyRef::steal(PyCFunction_New(&dropped_def, capsule));
    if (!hook) {
      PyErr_Clear();
      state.job->dropped(true);
      return;
    }
  } else {
    hook = PyRef::borrow(Py_None);
  }
  PyObject* args[] = {state.loop.get(), g_bridge.resolve,    state.future.get(),
                      ok ? Py_True : Py_False, value.get(), hook.get(), state.context.get()};
  PyRef scheduled = PyRef::steal(
      PyObject_VectorcallMethod(g_bridge.str_call_soon_threadsafe, args,
                                6 | PY_VECTORCALL_ARGUMENTS_OFFSET, g_bridge.kwnames_context));
  if (!scheduled) {
    // The loop is closed (or cannot take the callback): the outcome has
    // nowhere to go, and a worker thread has no one to raise to.
    PyErr_Clear();
    state.job->dropped(true);
  }
}

// What the pool calls on a worker thread: runs the job, then delivers.
PyObject* job_entry(PyObject* capsule, PyObject* /*unused*/) {
  JobState* state = job_state_of(capsule);
  if (!state) return nullptr;
  if (state->ran) Py_RETURN_NONE;
  state->ran = true;
  PyObject* result = nullptr;
  try {
    result = state->job->run();
  } catch (const std::exception& e) {
    PyErr_Clear();
    PyRef failure = PyRef::steal(join_failure(e.what()));
    if (failure) PyErr_SetObject(PyExc_RuntimeError, failure.get());
  } catch (...) {
    PyErr_Clear();
    PyRef failure = PyRef::steal(join_failure("unknown C++ exception"));
    if (failure) PyErr_SetObject(PyExc_RuntimeError, failure.get());
  }
  if (!state->future) {
    if (!result) PyErr_Clear();
    Py_XDECREF(result);
    Py_RETURN_NONE;
  }
  if (result) {
    deliver(capsule, *state, true, PyRef::steal(result));
  } else {
    deliver(capsule, *state, false, take_exception());
  }
  Py_RETURN_NONE;
}

PyMethodDef entry_def = {"job_entry", job_entry, METH_NOARGS, nullptr};

PyObject* import_attr(const char* module, const char* name) {
  PyRef mod = PyRef::steal(PyImport_ImportModule(module));
  if (!mod) return nullptr;
  return PyObject_GetAttrString(mod.get(), name);
}

// The pool: one thread per processor, named after the module.
PyObject* create_pool() {
  PyRef executor_class =
      PyRef::steal(import_attr("concurrent.futures", "ThreadPoolExecutor"));
  if (!executor_class) return nullptr;
  PyRef cpu_count = PyRef::steal(import_attr("os", "cpu_count"));
  if (!cpu_count) return nullptr;
  PyRef cpus = PyRef::steal(PyObject_CallNoArgs(cpu_count.get()));
  if (!cpus) return nullptr;
  if (cpus.get() == Py_None) cpus = PyRef::steal(PyLong_FromLong(1));
  PyRef kwargs = PyRef::steal(PyDict_New());
  PyRef prefix = PyRef::steal(PyUnicode_FromString("quillstore-worker"));
  PyRef no_args = PyRef::steal(PyTuple_New(0));
  if (!cpus || !kwargs || !prefix || !no_args ||
      PyDict_SetItemString(kwargs.get(), "max_workers", cpus.get()) < 0 ||
      PyDict_SetItemString(kwargs.get(), "thread_name_prefix", prefix.get()) < 0)
    return nullptr;
  return PyObject_Call(executor_class.get(), no_args.get(), kwargs.get());
}

void drop_bridge(Bridge& b) {
  PyObject* objects[] = {b.get_running_loop,         b.submit,   b.resolve,
                         b.str_create_future,        b.str_done, b.str_set_result,
                         b.str_call_soon_threadsafe, b.str_set_exception, b.kwnames_context};
  for (PyObject* o : objects) Py_XDECREF(o);
  b = Bridge();
}

int build_bridge(Bridge& b) {
  if (!(b.get_running_loop = import_attr("asyncio", "get_running_loop"))) return -1;
  PyRef pool = PyRef::steal(create_pool());
  if (!pool) return -1;
  if (!(b.submit = PyObject_GetAttrString(pool.get(), "submit"))) return -1;
  if (!(b.resolve = PyCFunction_New(&resolve_def, nullptr))) return -1;
  if (!(b.str_create_future = PyUnicode_InternFromString("create_future"))) return -1;
  if (!(b.str_call_soon_threadsafe = PyUnicode_InternFromString("call_soon_threadsafe")))
    return -1;
  if (!(b.str_done = PyUnicode_InternFromString("done"))) return -1;
  if (!(b.str_set_result = PyUnicode_InternFromString("set_result"))) return -1;
  if (!(b.str_set_exception = PyUnicode_InternFromString("set_exception"))) return -1;
  PyRef context = PyRef::steal(PyUnicode_InternFromString("context"));
  if (!context || !(b.kwnames_context = PyTuple_Pack(1, context.get()))) return -1;
  return 0;
}

// The filled bridge, or -1 with the exception set.
int ensure_bridge() {
  if (g_bridge_filled) return 0;
  Bridge fresh;
  if (build_bridge(fresh) < 0) {
    drop_bridge(fresh);
    return -1;
  }
  // The imports may let another thread fill it first; the first one wins,
  // so the process has one pool.
  if (g_bridge_filled) {
    drop_bridge(fresh);
    return 0;
  }
  g_bridge = fresh;
  g_bridge_filled = true;
  return 0;
}

// Submits the job's entry to the pool; false with the exception set when
// the pool refuses it.
bool submit(PyObject* capsule) {
  PyRef entry = PyRef::steal(PyCFunction_New(&entry_def, capsule));
  if (!entry) return false;
  PyRef submitted = PyRef::steal(PyObject_CallOneArg(g_bridge.submit, entry.get()));
  return static_cast<bool>(submitted);
}

PyRef wrap_state(JobState* state) {
  PyRef capsule = PyRef::steal(PyCapsule_New(state, kJobCapsule, destroy_job_state));
  if (!capsule) delete state;
  return capsule;
}

}  // namespace

bool AsyncJob::future_cancelled() const { return future_ && future_done(future_); }

PyObject* start_async(std::unique_ptr<AsyncJob> job) {
  if (ensure_bridge() < 0) return nullptr;
  PyRef loop = PyRef::steal(PyObject_CallNoArgs(g_bridge.get_running_loop));
  if (!loop) return nullptr;
  PyRef future = PyRef::steal(PyObject_CallMethodNoArgs(loop.get(), g_bridge.str_create_future));
  if (!future) return nullptr;
  PyRef context = PyRef::steal(PyContext_CopyCurrent());
  if (!context) return nullptr;
  job->future_ = future.get();
  auto* state = new JobState{std::move(job), std::move(loop), PyRef::borrow(future.get()),
                             std::move(context)};
  PyRef capsule = wrap_state(state);
  if (!capsule) return nullptr;
  if (!submit(capsule.get())) {
    // The pool refused the job (it is shut down): the future says so.
    PyRef failure = PyRef::steal(join_failure(take_exception_text()));
    if (!failure) return nullptr;
    PyRef set = PyRef::steal(
        PyObject_CallMethodOneArg(future.get(), g_bridge.str_set_exception, failure.get()));
    if (!set) return nullptr;
  }
  return future.release();
}

void start_detached(std::unique_ptr<AsyncJob> job) {
  AsyncJob* raw = job.get();
  if (ensure_bridge() == 0) {
    PyRef capsule = wrap_state(new JobState{std::move(job), PyRef(), PyRef(), PyRef(), false});
    if (capsule && submit(capsule.get())) return;
    PyErr_Clear();
    // Refused: the capsule still owns the job; run it here, once.
    JobState* state = capsule ? job_state_of(capsule.get()) : nullptr;
    if (!state || state->ran) return;
    state->ran = true;
    PyObject* result = state->job->run();
    if (!result) PyErr_Clear();
    Py_XDECREF(result);
    return;
  }
  PyErr_Clear();
  PyObject* result = raw->run();
  if (!result) PyErr_Clear();
  Py_XDECREF(result);
}

}  // namespace quill::py
