#include "binding/dbapi_cursor.h"

#include <array>
#include <deque>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "binding/args.h"
#include "binding/boundary.h"
#include "binding/class_flags.h"
#include "binding/database.h"
#include "binding/dbapi.h"
#include "binding/dbapi_statement.h"
#include "binding/errors.h"
#include "core/query/execute.h"
#include "core/query/sql/parser.h"

namespace quill::py {
namespace {

// How many tuples `fetchall` converts at a time.
constexpr size_t kFetchAllBatch = 1024;

struct CursorState {
  PyRef database;  // a `Database`; null once closed
  bool closed = false;
  // Set while a method runs: conversions may call Python code (a
  // parameter's `__index__`, say) that must not reach the cursor again.
  bool busy = false;
  std::optional<DbapiStatement> statement;
  // The statement's rows: opened by the first fetch after `execute`.
  std::unique_ptr<QueryCursor> rows;
  bool rows_started = false;  // the first row was asked for
  bool rows_done = false;
  std::deque<PyRef> buffer;  // tuples converted, not yet fetched
  PyRef description;         // null means None
};

struct CursorObject {
  PyObject_HEAD
  CursorState state;
};

PyObject* raise_runtime_error(const char* text) {
  PyErr_SetString(PyExc_RuntimeError, text);
  return nullptr;
}

// Marks the cursor in use for the length of one method call; a second call
// reaching it meanwhile (from Python code a conversion runs) is refused.
class Borrow {
 public:
  explicit Borrow(CursorState& state) : state_(state), held_(!state.busy) {
    if (held_)
      state_.busy = true;
    else
      raise_runtime_error("cursor is already in use by another call");
  }
  Borrow(const Borrow&) = delete;
  Borrow& operator=(const Borrow&) = delete;
  ~Borrow() {
    if (held_) state_.busy = false;
  }
  explicit operator bool() const { return held_; }

 private:
  CursorState& state_;
  bool held_;
};

SharedHandle& handle_of(PyObject* database) {
  return *reinterpret_cast<DatabaseObject*>(database)->handle;
}

// ---- execute -------------------------------------------------------------------

// The parameters as a tuple of exactly `expected` items (a list is copied,
// as the conversions may run code that changes it).
PyRef parameters_of(PyObject* params, size_t expected) {
  PyRef items;
  if (!params || params == Py_None) {
    items = PyRef::steal(PyTuple_New(0));
  } else if (PyTuple_Check(params)) {
    items = PyRef::borrow(params);
  } else if (PyList_Check(params)) {
    items = PyRef::steal(PyList_AsTuple(params));
  } else {
    dbapi_value_error("params must be a tuple or list");
    return PyRef();
  }
  if (!items) return items;
  const size_t given = static_cast<size_t>(PyTuple_GET_SIZE(items.get()));
  if (given != expected) {
    dbapi_value_error("expected " + std::to_string(expected) + " SQL parameters, got " +
                      std::to_string(given));
    return PyRef();
  }
  return items;
}

constexpr Signature<2> kExecute{"execute",
                                {{{"sql", ArgKind::Str}, {"params", ArgKind::Any, true}}}};

PyObject* cursor_execute(CursorObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  std::array<PyObject*, 2> a;
  if (!parse_args(kExecute, args, nargs, kwnames, a)) return nullptr;
  CursorState& state = self->state;
  Borrow borrow(state);
  if (!borrow) return nullptr;
  if (state.closed) return raise_runtime_error("cursor is closed");
  std::string_view sql;
  if (!utf8_of(a[0], sql)) return nullptr;
  Result<sql::SqlSelect> parsed = sql::parse_select(sql);
  if (!parsed.ok()) return raise_engine_error(parsed.error());
  PyRef params = parameters_of(a[1], parsed->parameter_count);
  if (!params) return nullptr;

  SharedHandle& handle = handle_of(state.database.get());
  Schema schema = resolve_schema(handle, parsed->collection);
  if (!schema) return nullptr;
  DbapiStatement statement;
  if (!bind_statement(*parsed, schema->current().fields, PySequence_Fast_ITEMS(params.get()),
                      statement))
    return nullptr;
  auto id = with_engine(handle, Access::Shared, EngineWork::Brief, [&](Database& engine) {
    return engine.resolve_collection_name(statement.collection);
  });
  if (!id) return nullptr;
  if (!id->ok()) return raise_engine_error(id->error());
  statement.collection_id = id->value();
  PyRef description = PyRef::steal(description_of(statement));
  if (!description) return nullptr;

  // Nothing can fail from here on: the cursor changes only now.
  state.statement = std::move(statement);
  state.rows.reset();
  state.rows_started = false;
  state.rows_done = false;
  state.buffer.clear();
  state.description = std::move(description);
  Py_RETURN_NONE;
}

// ---- fetching ------------------------------------------------------------------

// Opens the statement's rows: the cursor executor over the state reads see
// now, taken under shared access.
bool open_rows(CursorState& state) {
  const DbapiStatement& statement = *state.statement;
  QuerySpec spec;
  spec.collection_id = statement.collection_id;
  spec.filter = statement.filter;
  spec.order = statement.order;
  spec.limit = statement.limit;
  // Opening copies the state (which shares every row) and plans: brief.
  auto opened = with_engine(handle_of(state.database.get()), Access::Shared, EngineWork::Brief,
                            [&](Database& engine) { return engine.open_cursor(std::move(spec)); });
  if (!opened) return false;
  if (!opened->ok()) {
    raise_engine_error(opened->error());
    return false;
  }
  state.rows = std::move(*opened).value();
  return true;
}

// The statement's first row. The executor reads its whole input here (an
// ordered statement is sorted, spilling runs to a file), so the interpreter
// lock is released meanwhile: the cursor is marked busy, and the executor
// works on its own copy of the state and touches no Python object.
Result<std::optional<RowPtr>> first_row(CursorState& state) {
  state.rows_started = true;
  AllowThreads released;
  return state.rows->next();
}

// Converts rows into the buffer until it holds `wanted` tuples or the rows
// run out. False with an exception set on failure.
bool fill_buffer(CursorState& state, size_t wanted) {
  if (state.closed) {
    raise_runtime_error("cursor is closed");
    return false;
  }
  if (!state.statement) return true;
  if (!state.rows && !open_rows(state)) return false;
  while (state.buffer.size() < wanted && !state.rows_done) {
    Result<std::optional<RowPtr>> next =
        state.rows_started ? state.rows->next() : first_row(state);
    if (!next.ok()) {
      raise_engine_error(next.error());
      return false;
    }
    if (!next.value()) {
      state.rows_done = true;
      break;
    }
    PyRef tuple = PyRef::steal(row_tuple(*state.statement, **next.value()));
    if (!tuple) return false;
    state.buffer.push_back(std::move(tuple));
  }
  return true;
}

// Moves up to `count` buffered tuples into a new list.
PyObject* take_buffered(CursorState& state, size_t count, PyObject* list) {
  while (count-- > 0 && !state.buffer.empty()) {
    if (PyList_Append(list, state.buffer.front().get()) < 0) return nullptr;
    state.buffer.pop_front();
  }
  return list;
}

PyObject* cursor_fetchone(CursorObject* self) {
  CursorState& state = self->state;
  Borrow borrow(state);
  if (!borrow || !fill_buffer(state, 1)) return nullptr;
  if (state.buffer.empty()) Py_RETURN_NONE;
  PyObject* row = state.buffer.front().release();
  state.buffer.pop_front();
  return row;
}

constexpr Signature<1> kFetchMany{"fetchmany", {{{"size", ArgKind::Any, true}}}};

PyObject* cursor_fetchmany(CursorObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  std::array<PyObject*, 1> a;
  if (!parse_args(kFetchMany, args, nargs, kwnames, a)) return nullptr;
  size_t size = 1;
  if (a[0]) {
    if (!PyLong_Check(a[0])) {
      PyErr_Format(PyExc_TypeError, "fetchmany() argument 'size' must be int, not %.200s",
                   Py_TYPE(a[0])->tp_name);
      return nullptr;
    }
    const long long requested = PyLong_AsLongLong(a[0]);
    if (requested == -1 && PyErr_Occurred()) return nullptr;
    if (requested < 0) return dbapi_value_error("size must be a non-negative int");
    size = static_cast<size_t>(requested);
  }
  CursorState& state = self->state;
  Borrow borrow(state);
  if (!borrow || !fill_buffer(state, size)) return nullptr;
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list || !take_buffered(state, size, list.get())) return nullptr;
  return list.release();
}

PyObject* cursor_fetchall(CursorObject* self) {
  CursorState& state = self->state;
  Borrow borrow(state);
  if (!borrow) return nullptr;
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  while (true) {
    if (!fill_buffer(state, kFetchAllBatch)) return nullptr;
    if (state.buffer.empty()) break;
    if (!take_buffered(state, state.buffer.size(), list.get())) return nullptr;
  }
  return list.release();
}

PyObject* cursor_close(CursorObject* self) {
  CursorState& state = self->state;
  Borrow borrow(state);
  if (!borrow) return nullptr;
  state.closed = true;
  state.statement.reset();
  state.rows.reset();
  state.rows_started = false;
  state.rows_done = false;
  // Dropping these may release the last reference to the database and to
  // row values; the cursor is already in its final state by then.
  std::deque<PyRef> buffer = std::move(state.buffer);
  state.buffer.clear();
  PyRef description = std::move(state.description);
  PyRef database = std::move(state.database);
  Py_RETURN_NONE;
}

PyObject* cursor_description(CursorObject* self) {
  PyObject* description = self->state.description.get();
  if (!description) Py_RETURN_NONE;
  Py_INCREF(description);
  return description;
}

// ---- The class -----------------------------------------------------------------

constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef cursor_methods[] = {
    {"execute", as_cfunction(fastcall_boundary<CursorObject, cursor_execute>), kFast,
     "execute($self, sql, params=None)\n--\n\n"
     "Parse and bind one SELECT statement, one parameter per ? placeholder."},
    {"fetchone", as_cfunction(noargs_boundary<CursorObject, cursor_fetchone>), METH_NOARGS,
     "fetchone($self)\n--\n\n"
     "Return the next row as a tuple, or None when no row is left."},
    {"fetchmany", as_cfunction(fastcall_boundary<CursorObject, cursor_fetchmany>), kFast,
     "fetchmany($self, size=1)\n--\n\n"
     "Return a list of up to size rows."},
    {"fetchall", as_cfunction(noargs_boundary<CursorObject, cursor_fetchall>), METH_NOARGS,
     "fetchall($self)\n--\n\n"
     "Return a list of every remaining row."},
    {"close", as_cfunction(noargs_boundary<CursorObject, cursor_close>), METH_NOARGS,
     "close($self)\n--\n\n"
     "Close the cursor and release its database."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef cursor_getset[] = {
    {"description", getter_boundary<CursorObject, cursor_description>, nullptr,
     "One 7-tuple per column of the executed statement (its name, then six Nones), or None.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

void cursor_dealloc(PyObject* obj) {
  auto* self = reinterpret_cast<CursorObject*>(obj);
  PyTypeObject* type = Py_TYPE(obj);
  self->state.~CursorState();
  type->tp_free(obj);
  Py_DECREF(type);
}

// A cursor refers to its `Database` (which refers to no Python object) and
// to tuples of plain values, so it takes part in no reference cycle.
PyType_Slot cursor_slots[] = {
    {Py_tp_doc, const_cast<char*>("")},
    {Py_tp_methods, cursor_methods},
    {Py_tp_getset, cursor_getset},
    {Py_tp_dealloc, reinterpret_cast<void*>(cursor_dealloc)},
#if PY_VERSION_HEX < 0x030A0000
    {Py_tp_new, reinterpret_cast<void*>(refuse_new)},
#endif
    {0, nullptr},
};

PyType_Spec cursor_spec = {
    "builtins.Cursor", sizeof(CursorObject), 0, kClassFlags, cursor_slots,
};

}  // namespace

PyTypeObject* create_cursor_type() {
  return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&cursor_spec));
}

PyObject* new_cursor(PyObject* database) {
  PyTypeObject* type = dbapi_types().cursor_type;
  auto* self = reinterpret_cast<CursorObject*>(type->tp_alloc(type, 0));
  if (!self) return nullptr;
  new (&self->state) CursorState();
  self->state.database = PyRef::borrow(database);
  return reinterpret_cast<PyObject*>(self);
}

}  // namespace quill::py
