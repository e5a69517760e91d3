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
#include <string_view>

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

using Schema = std::shared_ptr<const CollectionInfo>;

// The collection's current schema, read under a shared access that ends
// before the caller converts values against it. The schema is shared and
// immutable, so it stays valid whatever happens to the catalog meanwhile.
// Null with the Python exception set: the engine's error for an unknown
// name, or a refused access.
Schema resolve_schema(SharedHandle& handle, std::string_view name);

}  // namespace quill::py
