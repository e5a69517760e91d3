// The `Database` class: the synchronous Python handle on one open database.
//
// Instances come only from the static constructors (`open`,
// `open_in_memory`, `open_snapshot_bytes`, `open_snapshot`); each owns a
// reference to one `SharedHandle`. Every method converts its arguments,
// takes access to the engine, calls one engine operation and converts the
// result (or raises the engine error) after the access ends. Engine work
// that may take long (a sync to disk, an open, a checkpoint) runs with the
// interpreter lock released, so other Python threads go on meanwhile.
//
// Each method is written once, as three steps over a runner: convert and
// check the arguments (holding the interpreter lock), the engine step (a
// C++-only body that owns its converted arguments), and the conversion of
// its outcome. `RunNow` runs the last two at once on the calling thread;
// the asynchronous classes run them on a worker thread (async_util.h).
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "binding/pyref.h"
#include "binding/shared_handle.h"

namespace quill::py {

struct DatabaseObject {
  PyObject_HEAD
  std::shared_ptr<SharedHandle> handle;
};

// Creates the `Database` heap type ("builtins.Database").
PyTypeObject* create_database_type();

// Wraps a freshly opened engine handle in a new `Database` object.
PyObject* new_database(std::unique_ptr<Database> engine);

// The `AsyncDatabase` heap type ("builtins.AsyncDatabase"), whose objects
// have the layout of `DatabaseObject`, and a new one around an engine.
PyTypeObject* create_async_database_type();
PyObject* new_async_database(std::unique_ptr<Database> engine);

using Schema = std::shared_ptr<const CollectionInfo>;

// The primary key of a collection with `schema` from a Python value, as
// `get` and `delete` convert it ("collection has no primary key", "primary
// field not in schema", or the scalar conversion's error). False with the
// Python exception set.
bool primary_key_from_py(const CollectionInfo& schema, PyObject* pk, ScalarValue& out);

// Runs a call's engine step and the conversion of its outcome at once, on
// the calling thread (which holds the interpreter lock).
struct RunNow {
  // `body(engine)` under the access `mode` asks for, then `convert(outcome)`.
  template <class Body, class Convert>
  static PyObject* call(const std::shared_ptr<SharedHandle>& handle, Access mode, EngineWork work,
                        Body body, Convert convert) {
    auto outcome = with_engine(*handle, mode, work, body);
    if (!outcome) return nullptr;
    return convert(*outcome);
  }

  // `body()` (an open or a file operation without a handle) with the
  // interpreter lock released, then `convert(outcome)`.
  template <class Body, class Convert>
  static PyObject* detached(Body body, Convert convert) {
    std::optional<std::invoke_result_t<Body&>> outcome;
    {
      AllowThreads unlocked;
      outcome.emplace(body());
    }
    return convert(*outcome);
  }

  // The Python object of a freshly opened engine handle.
  static PyObject* wrap(std::unique_ptr<Database> engine) { return new_database(std::move(engine)); }
};

// The collection's current schema, read under a shared access that ends
// before the caller converts values against it. The schema is shared and
// immutable, so it stays valid whatever happens to the catalog meanwhile.
// Null with the Python exception set: the engine's error for an unknown
// name, or a refused access.
Schema resolve_schema(SharedHandle& handle, std::string_view name);

}  // namespace quill::py
