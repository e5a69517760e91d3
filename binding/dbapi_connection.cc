/*
 * Defines the `Connection` heap type: `new_connection` takes a new reference to a `Database`
 * object, `cursor` passes that database to `new_cursor`, and `close` drops the connection's
 * reference while cursors already made keep theirs. The type is read from `dbapi_types()`, so
 * `create_connection_type` must have run (through `create_dbapi_module`) before any
 * `new_connection` call.
 */
#include "binding/dbapi_connection.h"

#include <new>
#include <utility>

#include "binding/boundary.h"
#include "binding/class_flags.h"
#include "binding/dbapi.h"
#include "binding/dbapi_cursor.h"

namespace quill::py {
namespace {

// The `PyRef` member sits in raw memory from `tp_alloc`, so `new_connection` constructs it with
// placement new and `connection_dealloc` destroys it by hand.
struct ConnectionObject {
  PyObject_HEAD
  PyRef database;  // a `Database`; null once closed
  bool closed;
};

PyObject* connection_cursor(ConnectionObject* self) {
  if (self->closed) {
    PyErr_SetString(PyExc_RuntimeError, "connection is closed");
    return nullptr;
  }
  // `new_cursor` borrows the database into its own reference, so the cursor outlives a later
  // `close`.
  return new_cursor(self->database.get());
}

// Moving the database into a local means the connection is already marked closed when that
// reference is released at return.
PyObject* connection_close(ConnectionObject* self) {
  self->closed = true;
  // Cursors made earlier hold their own reference and keep working.
  PyRef database = std::move(self->database);
  Py_RETURN_NONE;
}

// Nothing is ever written through a connection: both succeed and do nothing,
// open or closed.
PyObject* connection_commit(ConnectionObject*) { Py_RETURN_NONE; }
PyObject* connection_rollback(ConnectionObject*) { Py_RETURN_NONE; }

PyMethodDef connection_methods[] = {
    {"cursor", as_cfunction(noargs_boundary<ConnectionObject, connection_cursor>), METH_NOARGS,
     "cursor($self)\n--\n\n"
     "Make a new cursor on the connection's database."},
    {"close", as_cfunction(noargs_boundary<ConnectionObject, connection_close>), METH_NOARGS,
     "close($self)\n--\n\n"
     "Close the connection; cursors made before keep working."},
    {"commit", as_cfunction(noargs_boundary<ConnectionObject, connection_commit>), METH_NOARGS,
     "commit($self)\n--\n\n"
     "Do nothing: a connection never writes."},
    {"rollback", as_cfunction(noargs_boundary<ConnectionObject, connection_rollback>),
     METH_NOARGS, "rollback($self)\n--\n\n"
     "Do nothing: a connection never writes."},
    {nullptr, nullptr, 0, nullptr},
};

void connection_dealloc(PyObject* obj) {
  auto* self = reinterpret_cast<ConnectionObject*>(obj);
  PyTypeObject* type = Py_TYPE(obj);
  // Destroyed explicitly to match the placement construction; `tp_free` only frees the memory.
  self->database.~PyRef();
  type->tp_free(obj);
  // An instance of a heap type holds a reference to its type, released only after the memory is
  // gone.
  Py_DECREF(type);
}

// A connection refers only to its `Database`, which refers to no Python
// object: no reference cycle can pass through it.
PyType_Slot connection_slots[] = {
    {Py_tp_doc, const_cast<char*>("")},
    {Py_tp_methods, connection_methods},
    {Py_tp_dealloc, reinterpret_cast<void*>(connection_dealloc)},
#if PY_VERSION_HEX < 0x030A0000
    {Py_tp_new, reinterpret_cast<void*>(refuse_new)},
#endif
    {0, nullptr},
};

PyType_Spec connection_spec = {
    "builtins.Connection", sizeof(ConnectionObject), 0, kClassFlags, connection_slots,
};

}  // namespace

PyTypeObject* create_connection_type() {
  return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&connection_spec));
}

PyObject* new_connection(PyObject* database) {
  PyTypeObject* type = dbapi_types().connection_type;
  auto* self = reinterpret_cast<ConnectionObject*>(type->tp_alloc(type, 0));
  if (!self) return nullptr;
  new (&self->database) PyRef(PyRef::borrow(database));
  self->closed = false;
  return reinterpret_cast<PyObject*>(self);
}

}  // namespace quill::py
