// The `Collection` and `Query` classes: dict rows through an immutable query
// builder.
//
// `Database.collection(name)` returns a `Collection`; its `where` and
// `gte_where` start a `Query`, whose builder methods each return a new
// `Query` and leave the receiver as it was. Both hold a strong reference to
// the `Database` object (and so to its `SharedHandle`) and the collection
// name as it was given. Comparison values are converted with the declared
// type of the field at the path, against the collection's current schema;
// `all` runs the query under shared access and converts the rows after the
// access ends; `explain` returns the planner's text.
#pragma once

#include <memory>
#include <string>

#include "binding/pyref.h"

namespace quill::py {

// Create the heap types "builtins.Collection" and "builtins.Query".
PyTypeObject* create_collection_type();
PyTypeObject* create_query_type();

// A new `Collection` of `database` (a `Database` object) named `name`.
PyObject* new_collection(PyObject* database, std::string name);

// The asynchronous twins "builtins.AsyncCollection" and "builtins.AsyncQuery":
// the same builders, with `all` and `explain` returning awaitables.
PyTypeObject* create_async_collection_type();
PyTypeObject* create_async_query_type();

// A new `AsyncCollection` of `database` (an `AsyncDatabase` object).
PyObject* new_async_collection(PyObject* database, std::string name);

// What the asynchronous model classes make of a result's row dicts: called
// on the worker thread, holding the interpreter lock, with the list of
// dicts; returns the value the awaitable resolves to (a new reference), or
// nullptr with the exception set.
class RowsAdapter {
 public:
  virtual ~RowsAdapter() = default;
  virtual PyObject* adapt(PyObject* rows) = 0;
};

// `all(fields)` of an `AsyncCollection` or `AsyncQuery` (`source`), whose
// rows go through `adapter` before the awaitable resolves.
PyObject* async_all_adapted(PyObject* source, PyObject* fields,
                            std::shared_ptr<RowsAdapter> adapter);

}  // namespace quill::py
