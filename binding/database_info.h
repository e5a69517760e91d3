// Read-only introspection methods of `Database` for tools that inspect a
// database: the image's format and log, a collection's schema and counts,
// a consistency check, and a walk over a collection's rows. Each takes
// shared access only and changes nothing.
#pragma once

#include "binding/pyref.h"

namespace quill::py {

// storage_info($self) -> dict: "format_major", "format_minor", "file_bytes",
// "checkpoint_offset" (int or None), "log_bytes_since_checkpoint".
PyObject* database_storage_info(PyObject* self, PyObject* unused);

// collection_info($self, name) -> dict: "name", "id", "primary_key" (str or
// None), "schema_version", "schema_versions" (list of int), "fields_json",
// "indexes_json", "row_count", "indexes" (list of dicts "name", "path",
// "kind").
PyObject* database_collection_info(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames);

// verify($self) -> dict: "rows", "index_entries", "problems" (list of str,
// empty when the rows and the indexes agree).
PyObject* database_verify(PyObject* self, PyObject* unused);

// scan_rows($self, collection_name, callback) -> None: calls callback(row)
// with each row's dict in primary-key byte order, over the state as it was
// at the call; stops at the first exception the callback raises.
PyObject* database_scan_rows(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames);

}  // namespace quill::py

// The method table entries, for the `Database` class.
#define QS_DATABASE_INFO_METHODS                                                              \
  {"storage_info", ::quill::py::database_storage_info, METH_NOARGS,                          \
   "storage_info($self)\n--\n\n"                                                              \
   "Describe the image: format version, file size and the log since the last checkpoint."},   \
      {"collection_info",                                                                     \
       reinterpret_cast<PyCFunction>(                                                         \
           reinterpret_cast<void (*)(void)>(::quill::py::database_collection_info)),          \
       METH_FASTCALL | METH_KEYWORDS, "collection_info($self, name)\n--\n\n"                  \
       "Describe a collection: schema versions and texts, row count and indexes."},           \
      {"verify", ::quill::py::database_verify, METH_NOARGS, "verify($self)\n--\n\n"           \
       "Check that rows and secondary indexes agree; problems lists what does not."},         \
      {"scan_rows",                                                                           \
       reinterpret_cast<PyCFunction>(                                                         \
           reinterpret_cast<void (*)(void)>(::quill::py::database_scan_rows)),                \
       METH_FASTCALL | METH_KEYWORDS, "scan_rows($self, collection_name, callback)\n--\n\n"   \
       "Call callback with each row's dict in primary-key order, as rows were at the call."}
