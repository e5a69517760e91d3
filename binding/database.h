// The `Database` class: the synchronous Python handle on one open database.
//
// Instances come only from the static constructors (`open`,
// `open_in_memory`, `open_snapshot_bytes`, `open_snapshot`); each owns a
// reference to one `SharedHandle`. Every method converts its arguments,
// takes access to the engine, calls one engine operation and converts the
// result (or raises the engine error) after the access ends. The methods
// keep the interpreter lock for the whole call.
#pragma once

#include <memory>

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

}  // namespace quill::py
