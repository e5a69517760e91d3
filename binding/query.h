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

#include <string>

#include "binding/pyref.h"

namespace quill::py {

// Create the heap types "builtins.Collection" and "builtins.Query".
PyTypeObject* create_collection_type();
PyTypeObject* create_query_type();

// A new `Collection` of `database` (a `Database` object) named `name`.
PyObject* new_collection(PyObject* database, std::string name);

}  // namespace quill::py
