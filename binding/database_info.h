// Read-only introspection methods of `Database` for tools that inspect a
// database: the image's format and log, a collection's schema and counts,
// a consistency check, and a walk over a collection's rows. Each takes
// shared access only and changes nothing.
#pragma once

#include "binding/pyref.h"

namespace quill::py {

// Each method exists twice: `database_*` for `Database` (results) and
// `async_database_*` for `AsyncDatabase` (awaitables of the same results;
// scan_rows calls its callback on the worker thread, holding the
// interpreter lock).
//
// storage_info($self) -> dict: "format_major", "format_minor", "file_bytes",
// "checkpoint_offset" (int or None), "log_bytes_since_checkpoint".
// collection_info($self, name) -> dict: "name", "id", "primary_key" (str or
// None), "schema_version", "schema_versions" (list of int), "fields_json",
// "indexes_json", "row_count", "indexes" (list of dicts "name", "path",
// "kind").
// verify($self) -> dict: "rows", "index_entries", "problems" (list of str,
// empty when the rows and the indexes agree).
// scan_rows($self, collection_name, callback) -> None: calls callback(row)
// with each row's dict in primary-key byte order, over the state as it was
// at the call; stops at the first exception the callback raises.
#define QS_DECLARE_INFO_METHODS(prefix)                                                   \
  PyObject* prefix##storage_info(PyObject* self, PyObject* unused);                       \
  PyObject* prefix##collection_info(PyObject* self, PyObject* const* args, Py_ssize_t nargs, \
                                    PyObject* kwnames);                                   \
  PyObject* prefix##verify(PyObject* self, PyObject* unused);                             \
  PyObject* prefix##scan_rows(PyObject* self, PyObject* const* args, Py_ssize_t nargs,    \
                              PyObject* kwnames);
QS_DECLARE_INFO_METHODS(database_)
QS_DECLARE_INFO_METHODS(async_database_)
#undef QS_DECLARE_INFO_METHODS

}  // namespace quill::py

// The method table entries; `prefix` is database_ or async_database_.
#define QS_INFO_METHOD_ENTRIES(prefix)                                                            \
  {"storage_info", ::quill::py::prefix##storage_info, METH_NOARGS,                          \
   "storage_info($self)\n--\n\n"                                                              \
   "Describe the image: format version, file size and the log since the last checkpoint."},   \
      {"collection_info",                                                                     \
       reinterpret_cast<PyCFunction>(                                                         \
           reinterpret_cast<void (*)(void)>(::quill::py::prefix##collection_info)),          \
       METH_FASTCALL | METH_KEYWORDS, "collection_info($self, name)\n--\n\n"                  \
       "Describe a collection: schema versions and texts, row count and indexes."},           \
      {"verify", ::quill::py::prefix##verify, METH_NOARGS, "verify($self)\n--\n\n"           \
       "Check that rows and secondary indexes agree; problems lists what does not."},         \
      {"scan_rows",                                                                           \
       reinterpret_cast<PyCFunction>(                                                         \
           reinterpret_cast<void (*)(void)>(::quill::py::prefix##scan_rows)),                \
       METH_FASTCALL | METH_KEYWORDS, "scan_rows($self, collection_name, callback)\n--\n\n"   \
       "Call callback with each row's dict in primary-key order, as rows were at the call."}
#define QS_DATABASE_INFO_METHODS QS_INFO_METHOD_ENTRIES(database_)
#define QS_ASYNC_DATABASE_INFO_METHODS QS_INFO_METHOD_ENTRIES(async_database_)
