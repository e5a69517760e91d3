/*
 * Implements the Python classes `Database` and `AsyncDatabase` over one shared layout, a
 * `DatabaseObject` that holds only a `std::shared_ptr<SharedHandle>`. Most methods are templates
 * over a runner `Run`, either `RunNow` or `RunAsync`. Each parses and converts its arguments on
 * the calling thread, then passes `Run::call` (or `Run::detached` for opens) an engine lambda and
 * an outcome lambda that turns the engine's Status or Result into a Python object. The
 * `QS_DATABASE_METHODS` macro builds both method tables from these templates, so the two classes
 * stay in step. Schema lookups go through `resolve_schema` under shared access before any row or
 * key is converted.
 */
#include "binding/database.h"

#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "binding/args.h"
#include "binding/async_util.h"
#include "binding/boundary.h"
#include "binding/class_flags.h"
#include "binding/database_info.h"
#include "binding/errors.h"
#include "binding/module_state.h"
#include "binding/query.h"
#include "binding/query_path.h"
#include "binding/row_values.h"
#include "binding/transaction.h"
#include "core/error.h"
#include "core/schema_json.h"

namespace quill::py {
namespace {

// ---- Steps shared by the methods ------------------------------------------

PyObject* raise_value_error(const std::string& text) {
  // Decodes with "replace", so engine text that is not valid UTF-8 still yields a message. It
  // returns nullptr in every case, so callers can write `return raise_value_error(...)`. If the
  // decode itself fails, its own exception is left set instead of the ValueError.
  PyRef message = PyRef::steal(
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  if (message) PyErr_SetObject(PyExc_ValueError, message.get());
  return nullptr;
}

// None for a successful status; the engine error otherwise.
PyObject* none_or_raise(const Status& status) {
  // The shape every Status-returning engine step takes on its way back to Python: None on success,
  // the mapped engine exception otherwise.
  if (!status.ok()) return raise_engine_error(status.error());
  Py_RETURN_NONE;
}

// The new database object of a successful open, for the runner's class.
template <class Run>
auto open_outcome() {
  // Takes the Result by reference and moves the engine out of it, so ownership passes to the new
  // Python object. `Run::wrap` picks the class: `Database` for `RunNow`, `AsyncDatabase` for
  // `RunAsync`.
  return [](Result<std::unique_ptr<Database>>& opened) -> PyObject* {
    if (!opened.ok()) return raise_engine_error(opened.error());
    return Run::wrap(std::move(opened).value());
  };
}

// None for a successful status.
inline auto none_outcome() {
  // Wrapped in a lambda so it can be passed as the `Convert` argument that the runners and the job
  // templates take by value.
  return [](const Status& status) { return none_or_raise(status); };
}

// Values of a Result converted by `to_py`, or the engine error raised.
template <class ToPy>
auto result_outcome(ToPy to_py) {
  // A generic lambda, so one helper serves any `Result<T>`; `to_py` is captured by copy because
  // the outcome may run later on a worker thread.
  return [to_py](auto& result) -> PyObject* {
    if (!result.ok()) return raise_engine_error(result.error());
    return to_py(result.value());
  };
}

// The primary key of `schema` from a Python value.
bool primary_key_of(const CollectionInfo& schema, PyObject* pk, ScalarValue& out) {
  // A collection without a primary field cannot be read or deleted by key, so this is refused
  // before any engine work.
  if (!schema.primary_field) {
    raise_value_error("collection has no primary key");
    return false;
  }
  // Only a field whose path is the single segment named by the primary field matches. The key is
  // converted with that field's declared type, so a wrong key type raises here, on the calling
  // thread.
  for (const FieldDef& field : schema.current().fields) {
    if (field.path.is_single(*schema.primary_field))
      return scalar_from_py(pk, field.field_type, out);
  }
  // Reached when the current fields hold no single-segment path equal to the primary field's name.
  raise_value_error("primary field not in schema");
  return false;
}

// Parsed field and index definitions, built on the calling thread and moved whole into the engine
// lambda that registers or plans a schema.
struct SchemaArgs {
  std::vector<FieldDef> fields;
  std::vector<IndexDef> indexes;
};

// Reads `fields_json` and `indexes_json` (None, or white space only, means
// no indexes). Their messages are raised as ValueError.
bool schema_args_of(PyObject* fields_json, PyObject* indexes_json, SchemaArgs& out) {
  // Fields are parsed first because the index parse takes the parsed fields as an argument. A
  // field parse error therefore stops the call before the index text is even read.
  std::string_view fields_text;
  if (!utf8_of(fields_json, fields_text)) return false;
  auto fields = parse_fields_json(fields_text);
  if (!fields.ok()) {
    raise_value_error(fields.message());
    return false;
  }
  // Stays empty when `indexes_json` is omitted (null) or None, which the parser treats as no
  // indexes.
  std::optional<std::string_view> indexes_text;
  if (indexes_json && indexes_json != Py_None) {
    std::string_view text;
    if (!utf8_of(indexes_json, text)) return false;
    indexes_text = text;
  }
  auto indexes = parse_indexes_json(indexes_text, fields.value());
  if (!indexes.ok()) {
    raise_value_error(indexes.message());
    return false;
  }
  // `out` is written only after both parses succeed, so a failed call leaves it as it was.
  out.fields = std::move(fields).value();
  out.indexes = std::move(indexes).value();
  return true;
}

// Builds a list of str from engine strings, decoding with "replace" so one bad byte does not fail
// the whole list.
PyObject* text_list(const std::vector<std::string>& items) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < items.size(); ++i) {
    PyObject* item = PyUnicode_DecodeUTF8(items[i].data(),
                                          static_cast<Py_ssize_t>(items[i].size()), "replace");
    // On failure, the PyRef drops the list; the slots not yet filled are still NULL, which list
    // deallocation tolerates.
    if (!item) return nullptr;
    // `PyList_SET_ITEM` steals `item`, so nothing else releases it.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

// Runs `op(engine, collection id)` under exclusive access after resolving
// the collection's name (trimmed by the engine); None, or the engine error.
template <class Run, class Op>
PyObject* write_collection(DatabaseObject* self, std::string_view collection, Op op) {
  // The name is copied into a std::string because, under `RunAsync`, the lambda outlives the
  // caller's string_view. The name is resolved inside the exclusive step, so the id used is the
  // one current at the moment of the write.
  return Run::call(
      self->handle, Access::Exclusive, EngineWork::Long,
      [name = std::string(collection), op = std::move(op)](Database& engine) mutable -> Status {
        QS_ASSIGN_OR_RETURN(uint32_t id, engine.resolve_collection_name(name));
        return op(engine, id);
      },
      none_outcome());
}

// Converts `value` for the field at `path` of the collection and writes it
// into every row.
template <class Run>
PyObject* backfill(DatabaseObject* self, std::string_view collection,
                   std::vector<std::string> path, PyObject* value,
                   const std::string& unknown_message) {
  // The schema is read on the calling thread so the value can be converted and checked before the
  // write is queued.
  Schema schema = resolve_schema(*self->handle, collection);
  if (!schema) return nullptr;
  // Only an exact match of all segments counts. For example, the path {"a"} does not match a field
  // at {"a","b"}.
  const FieldDef* target = nullptr;
  for (const FieldDef& field : schema->current().fields) {
    if (field.path.segments() == path) {
      target = &field;
      break;
    }
  }
  if (!target) return raise_value_error(unknown_message);
  // The field's place, for the note on a value that does not convert.
  std::vector<ValuePath> place(path.size());
  for (size_t i = 0; i < path.size(); ++i)
    place[i] = ValuePath{i == 0 ? nullptr : &place[i - 1], path[i]};
  RowValue converted;
  // The value is converted against the field's type now, so a bad value raises at the call and the
  // engine only ever sees a converted RowValue.
  if (!value_from_py(value, target->field_type, converted, place.empty() ? nullptr : &place.back()))
    return nullptr;
  // The path and the converted value are moved into the write lambda, which runs under exclusive
  // access after the name is resolved again.
  return write_collection<Run>(
      self, collection,
      [path = std::move(path), converted = std::move(converted)](Database& engine,
                                                                 uint32_t id) mutable {
        return engine.backfill_field_at_path(id, FieldPath(std::move(path)), std::move(converted));
      });
}

// ---- Static constructors ----------------------------------------------------

constexpr Signature<3> kOpen{"open",
                             {{{"path", ArgKind::Path},
                               {"read_only", ArgKind::Bool, true, true},
                               {"recovery", ArgKind::OptStr, true, true}}}};

// `open(path, *, read_only=False, recovery=None)`; every argument is checked before the engine is
// touched.
template <class Run>
PyObject* db_open(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, 3> a;
  if (!parse_args(kOpen, args, nargs, kwnames, a)) return nullptr;
  std::string path;
  if (!path_of(kOpen.function, "path", a[0], path)) return nullptr;
  // Only the True object counts; an omitted argument (null) means False.
  const bool read_only = a[1] == Py_True;
  // The default depends on `read_only`: Strict for a read-only open, AutoTruncate otherwise. An
  // explicit `recovery` overrides it, so `read_only=True, recovery="auto_truncate"` gives
  // AutoTruncate.
  RecoveryMode mode = read_only ? RecoveryMode::Strict : RecoveryMode::AutoTruncate;
  if (a[2] && a[2] != Py_None) {
    std::string_view recovery;
    if (!utf8_of(a[2], recovery)) return nullptr;
    if (recovery == "strict")
      mode = RecoveryMode::Strict;
    else if (recovery == "auto_truncate")
      mode = RecoveryMode::AutoTruncate;
    else
      return raise_value_error("recovery must be 'strict' or 'auto_truncate', got " +
                               render_quoted(recovery));
  }
  // A detached run: there is no handle yet, so there is no access to take. The outcome wraps the
  // opened engine in this runner's class.
  return Run::detached(
      [path = std::move(path), read_only, mode] {
        // The second argument is the negation of `read_only`: true asks for a writable open.
        return Database::open_file(path, !read_only, mode);
      },
      open_outcome<Run>());
}

template <class Run>
PyObject* db_open_in_memory() {
  // No arguments to check, so everything happens in the detached step.
  return Run::detached([] { return Database::open_in_memory(); }, open_outcome<Run>());
}

template <class Run>
PyObject* open_snapshot_image(std::string bytes) {
  return Run::detached(
      [bytes = std::move(bytes)]() mutable {
        return Database::open_snapshot_bytes(std::move(bytes));
      },
      open_outcome<Run>());
}

constexpr Signature<1> kOpenSnapshotBytes{"open_snapshot_bytes", {{{"data", ArgKind::Bytes}}}};

// The synchronous form accepts only bytes (ArgKind::Bytes); the asynchronous form further down
// accepts anything a bytes field converts.
PyObject* db_open_snapshot_bytes(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  std::array<PyObject*, 1> a;
  if (!parse_args(kOpenSnapshotBytes, args, nargs, kwnames, a)) return nullptr;
  // The unchecked macros rely on `parse_args` having checked that `a[0]` is a bytes object. The
  // data is copied so the engine step does not reference Python memory.
  std::string bytes(PyBytes_AS_STRING(a[0]), static_cast<size_t>(PyBytes_GET_SIZE(a[0])));
  // Always `RunNow`: this entry appears only in the synchronous table.
  return open_snapshot_image<RunNow>(std::move(bytes));
}

constexpr Signature<1> kOpenSnapshot{"open_snapshot", {{{"path", ArgKind::Path}}}};

template <class Run>
PyObject* db_open_snapshot(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, 1> a;
  if (!parse_args(kOpenSnapshot, args, nargs, kwnames, a)) return nullptr;
  std::string path;
  if (!path_of(kOpenSnapshot.function, "path", a[0], path)) return nullptr;
  return Run::detached([path = std::move(path)] { return Database::open_snapshot_file(path); },
                       open_outcome<Run>());
}

constexpr Signature<2> kRestoreSnapshot{
    "restore_snapshot", {{{"snapshot_path", ArgKind::Path}, {"dest_path", ArgKind::Path}}}};

template <class Run>
PyObject* db_restore_snapshot(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  // Both paths are converted before any work, so an error in the second path restores nothing. The
  // step resolves to None.
  std::array<PyObject*, 2> a;
  if (!parse_args(kRestoreSnapshot, args, nargs, kwnames, a)) return nullptr;
  std::string snapshot_path;
  std::string dest_path;
  if (!path_of(kRestoreSnapshot.function, "snapshot_path", a[0], snapshot_path) ||
      !path_of(kRestoreSnapshot.function, "dest_path", a[1], dest_path))
    return nullptr;
  return Run::detached(
      [snapshot_path = std::move(snapshot_path), dest_path = std::move(dest_path)] {
        return Database::restore_snapshot(snapshot_path, dest_path);
      },
      none_outcome());
}

// ---- Reads ------------------------------------------------------------------

template <class Run>
PyObject* db_path(DatabaseObject* self) {
  // A brief shared read. The path is decoded with the filesystem encoding, the inverse of how
  // `path_of` produced it.
  return Run::call(
      self->handle, Access::Shared, EngineWork::Brief,
      [](Database& engine) { return engine.path(); },
      [](const std::string& path) {
        return PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size()));
      });
}

// Only `Database` has this getter. It runs `with_engine` directly on the calling thread rather
// than through a runner.
PyObject* db_recovery_info(DatabaseObject* self) {
  // An in-memory handle reports no recovery: its bytes were never a file
  // that a crash could have left behind.
  auto info = with_engine(*self->handle, Access::Shared, [](Database& engine) {
    return engine.is_in_memory() ? RecoveryInfo{} : engine.recovery_info();
  });
  // A null `info` means access was refused, with the exception already set.
  if (!info) return nullptr;
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  // `truncated_bytes` is always present; it is zero for an in-memory handle, since its
  // RecoveryInfo is default-built.
  PyRef truncated = PyRef::steal(PyLong_FromUnsignedLongLong(info->truncated_bytes));
  if (!truncated || PyDict_SetItemString(dict.get(), "truncated_bytes", truncated.get()) < 0)
    return nullptr;
  PyRef reason;
  // `truncate_reason` is None unless the engine recorded a reason.
  if (info->truncate_reason) {
    const std::string& text = *info->truncate_reason;
    reason = PyRef::steal(
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  } else {
    reason = PyRef::borrow(Py_None);
  }
  if (!reason || PyDict_SetItemString(dict.get(), "truncate_reason", reason.get()) < 0)
    return nullptr;
  return dict.release();
}

template <class Run>
PyObject* db_collection_names(DatabaseObject* self) {
  // The names come back in the engine's order and are decoded with "replace" by `text_list`.
  return Run::call(
      self->handle, Access::Shared, EngineWork::Brief,
      [](Database& engine) { return engine.collection_names(); },
      result_outcome([](const std::vector<std::string>& names) { return text_list(names); }));
}

constexpr Signature<1> kCollection{"collection", {{{"name", ArgKind::Str}}}};

// `Make` is `new_collection` or `new_async_collection`, chosen in the method table; the lookup
// below is the same for both.
template <PyObject* (*Make)(PyObject*, std::string)>
PyObject* db_collection(DatabaseObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  std::array<PyObject*, 1> a;
  if (!parse_args(kCollection, args, nargs, kwnames, a)) return nullptr;
  std::string_view name;
  if (!utf8_of(a[0], name)) return nullptr;
  // Only the lookup: a name the catalog does not know is refused here.
  if (!resolve_schema(*self->handle, name)) return nullptr;
  // The query object gets the database object itself, plus its own copy of the name.
  return Make(reinterpret_cast<PyObject*>(self), std::string(name));
}

constexpr Signature<2> kGet{"get", {{{"collection_name", ArgKind::Str}, {"pk", ArgKind::Any}}}};

// A row as a get returns it: the dict, or None when absent.
PyObject* got_row_to_py(const RowPtr& row) {
  if (!row) Py_RETURN_NONE;
  return row_to_dict(*row);
}

// A get with the schema kept from an earlier call on this handle: one engine
// step that resolves the name, checks the kept schema is still the
// collection's, and reads the row. Returns false (and no Python error) when
// nothing is kept, or when the kept schema proved stale or the step failed:
// the caller then does the get afresh, which raises whatever the get raises.
// True with `out` set (a row, None, or null with the key's conversion error
// raised) otherwise.
bool get_with_kept_schema(DatabaseObject* self, std::string_view collection, PyObject* pk,
                          PyObject*& out) {
  // `handle.schemas` keeps schemas by collection name. Only synchronous `get` reads it or fills
  // it.
  SharedHandle& handle = *self->handle;
  const Schema kept = handle.schemas.find(collection);
  if (!kept) return false;
  ScalarValue key;
  // The pending error is set aside so that `resolve_schema`, which may raise, can run without
  // clobbering it.
  if (!primary_key_of(*kept, pk, key)) {
    // The key's error stands if the kept schema is the current one; a
    // schema that changed since is looked at afresh by the caller.
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    const Schema current = resolve_schema(handle, collection);
    // Pointer identity: the same Schema object means the kept schema is still current, so the
    // key's conversion error is the true answer.
    if (current.get() == kept.get()) {
      PyErr_Restore(type, value, traceback);
      out = nullptr;
      return true;
    }
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    // Clears anything `resolve_schema` raised; the caller's fresh get reports its own errors.
    PyErr_Clear();
    // The kept schema is stale, so it is dropped; the fresh get keeps the current one.
    handle.schemas.forget(collection);
    return false;
  }
  struct Outcome {
    RowPtr row;
    bool done = false;  // false: stale schema or an error; do the get afresh
  };
  // A single brief shared step covers all three: resolve the name, confirm with `holds_schema`
  // that the kept schema is still the collection's, and read the row. Any failure inside yields
  // `done == false`.
  auto outcome = with_engine(handle, Access::Shared, EngineWork::Brief,
                             [&](Database& engine) -> Outcome {
                               auto id = engine.resolve_collection_name(collection);
                               // An engine failure is not raised here; the fresh get repeats the
                               // work and raises it with its usual message.
                               if (!id.ok()) return {};
                               auto current = engine.holds_schema(*id, *kept);
                               if (!current.ok() || !*current) return {};
                               auto row = engine.get_stored(*id, key);
                               if (!row.ok()) return {};
                               return {std::move(row).value(), true};
                             });
  if (!outcome) {
    // Access refused (closed handle, another thread's transaction): the
    // get afresh reports it as the get always has.
    PyErr_Clear();
    return false;
  }
  // Either the schema no longer matches or a step failed. The entry is forgotten, so the next call
  // does not try the same stale schema again.
  if (!outcome->done) {
    handle.schemas.forget(collection);
    return false;
  }
  out = got_row_to_py(outcome->row);
  return true;
}

template <class Run>
PyObject* db_get(DatabaseObject* self, PyObject* const* args, Py_ssize_t nargs,
                 PyObject* kwnames) {
  // The pk is checked against the schema's primary field type, not by `parse_args` (ArgKind::Any).
  std::array<PyObject*, 2> a;
  if (!parse_args(kGet, args, nargs, kwnames, a)) return nullptr;
  std::string_view collection;
  if (!utf8_of(a[0], collection)) return nullptr;
  // Only the synchronous runner uses the kept schema. The asynchronous get always resolves afresh
  // and leaves the cache untouched.
  if constexpr (std::is_same_v<Run, RunNow>) {
    PyObject* row = nullptr;
    if (get_with_kept_schema(self, collection, a[1], row)) return row;
  }
  Schema schema = resolve_schema(*self->handle, collection);
  if (!schema) return nullptr;
  // Kept after a successful resolve, so the next synchronous get on this handle can skip the
  // separate lookup.
  if constexpr (std::is_same_v<Run, RunNow>) self->handle->schemas.keep(collection, schema);
  ScalarValue key;
  if (!primary_key_of(*schema, a[1], key)) return nullptr;
  // The engine step resolves the name again, so the read uses the collection's id at the moment it
  // runs.
  return Run::call(
      self->handle, Access::Shared, EngineWork::Brief,
      [name = std::string(collection),
       key = std::move(key)](Database& engine) -> Result<RowPtr> {
        QS_ASSIGN_OR_RETURN(uint32_t id, engine.resolve_collection_name(name));
        return engine.get_stored(id, key);
      },
      result_outcome(got_row_to_py));
}

constexpr Signature<3> kPlanSchemaVersion{"plan_schema_version",
                                          {{{"collection_name", ArgKind::Str},
                                            {"fields_json", ArgKind::Str},
                                            {"indexes_json", ArgKind::OptStr, true}}}};

// Maps the change kind to "safe", "breaking" or "needs_migration". Any kind other than these two
// comparisons reads as "safe".
PyObject* plan_to_py(const SchemaPlan& plan) {
  const char* change = "safe";
  if (plan.change == SchemaPlan::Change::Breaking) change = "breaking";
  if (plan.change == SchemaPlan::Change::NeedsMigration) change = "needs_migration";
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  PyRef change_text = PyRef::steal(PyUnicode_FromString(change));
  if (!change_text || PyDict_SetItemString(dict.get(), "change", change_text.get()) < 0)
    return nullptr;
  // A `reason` key is added only for a change that is not safe; `steps` is always present,
  // possibly as an empty list.
  if (plan.change != SchemaPlan::Change::Safe) {
    PyRef reason = PyRef::steal(PyUnicode_DecodeUTF8(
        plan.reason.data(), static_cast<Py_ssize_t>(plan.reason.size()), "replace"));
    if (!reason || PyDict_SetItemString(dict.get(), "reason", reason.get()) < 0) return nullptr;
  }
  PyRef steps = PyRef::steal(text_list(plan.steps()));
  if (!steps || PyDict_SetItemString(dict.get(), "steps", steps.get()) < 0) return nullptr;
  return dict.release();
}

template <class Run>
PyObject* db_plan_schema_version(DatabaseObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  // A shared read marked as long work: it only describes the registration and changes nothing.
  std::array<PyObject*, 3> a;
  if (!parse_args(kPlanSchemaVersion, args, nargs, kwnames, a)) return nullptr;
  std::string_view collection;
  if (!utf8_of(a[0], collection)) return nullptr;
  SchemaArgs schema;
  if (!schema_args_of(a[1], a[2], schema)) return nullptr;
  return Run::call(
      self->handle, Access::Shared, EngineWork::Long,
      [name = std::string(collection),
       schema = std::move(schema)](Database& engine) -> Result<SchemaPlan> {
        QS_ASSIGN_OR_RETURN(uint32_t id, engine.resolve_collection_name(name));
        return engine.plan_schema_version(id, schema.fields, schema.indexes);
      },
      result_outcome(plan_to_py));
}

template <class Run>
PyObject* db_snapshot_bytes(DatabaseObject* self) {
  if (!check_open(*self->handle)) return nullptr;
  if (!self->handle->is_in_memory())
    return raise_value_error("snapshot_bytes is only supported for in-memory databases");
  return Run::call(
      self->handle, Access::Shared, EngineWork::Long,
      [](Database& engine) { return engine.snapshot_bytes(); },
      result_outcome([](const std::string& data) {
        return PyBytes_FromStringAndSize(data.data(), static_cast<Py_ssize_t>(data.size()));
      }));
}

// ---- Writes -----------------------------------------------------------------

constexpr Signature<4> kRegisterCollection{"register_collection",
                                           {{{"name", ArgKind::Str},
                                             {"fields_json", ArgKind::Str},
                                             {"primary_field", ArgKind::Str},
                                             {"indexes_json", ArgKind::OptStr, true}}}};

template <class Run>
PyObject* db_register_collection(DatabaseObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  // Name and primary field are both decoded before the schema JSON is parsed, so their type errors
  // come first.
  std::array<PyObject*, 4> a;
  if (!parse_args(kRegisterCollection, args, nargs, kwnames, a)) return nullptr;
  std::string_view name;
  std::string_view primary_field;
  if (!utf8_of(a[0], name) || !utf8_of(a[2], primary_field)) return nullptr;
  SchemaArgs schema;
  if (!schema_args_of(a[1], a[3], schema)) return nullptr;
  // Exclusive access, because this changes the catalog. The result is a tuple of two unsigned
  // ints, (collection id, schema version).
  return Run::call(
      self->handle, Access::Exclusive, EngineWork::Long,
      [name = std::string(name), primary = std::string(primary_field),
       schema = std::move(schema)](Database& engine) mutable {
        return engine.register_collection(name, std::move(schema.fields), primary,
                                          std::move(schema.indexes));
      },
      result_outcome([](const auto& registered) {
        // The engine's result is destructured into its two members, in the order the docstring
        // gives.
        const auto [id, version] = registered;
        return Py_BuildValue("(II)", static_cast<unsigned int>(id),
                             static_cast<unsigned int>(version));
      }));
}

constexpr Signature<2> kInsertMany{
    "insert_many", {{{"collection_name", ArgKind::Str}, {"rows", ArgKind::Any}}}};
// Each item of `rows` is checked as `insert` checks its `row`, with its words.
constexpr Signature<1> kInsertManyRow{"insert", {{{"row", ArgKind::Dict}}}};

// Converts one row (`source` a dict, `hint` null) or every row of an
// iterator (`source`, with the length `hint` of what it iterates) against
// the collection's current schema: straight into encoded rows where the
// schema and the row allow it, else into trees.
bool convert_rows(SharedHandle& handle, const CollectionInfo& schema, PyObject* source,
                  const Py_ssize_t* hint, EncodedRows& out) {
  // The flat encoder is cached per schema on the handle; a null encoder sends every row down the
  // tree path.
  const std::shared_ptr<const FlatRowEncoder> encoder = handle.flat_encoders.get(schema);
  const std::string* primary = schema.primary_field ? &*schema.primary_field : nullptr;
  const std::vector<FieldDef>& fields = schema.current().fields;
  FlatRowScratch scratch;
  auto convert = [&](PyObject* dict) {
    // The fast path writes encoded bytes directly. When it does not take the row, the row is built
    // as a tree with `row_from_dict` against the current fields.
    if (encoder && encode_flat_row(dict, *encoder, scratch, out)) return true;
    Row row;
    if (!row_from_dict(dict, fields, primary, row)) return false;
    out.add_tree(std::move(row));
    return true;
  };
  // A null `hint` marks the single-row case: `source` is the dict itself.
  if (!hint) return convert(source);
  // The reservation is capped at 1,048,576 rows, so a large or wrong length hint cannot reserve
  // unbounded memory. A hint of 10 reserves 10 rows; a hint of 5,000,000 reserves 1,048,576.
  const size_t expected = static_cast<size_t>(*hint < (1 << 20) ? *hint : (1 << 20));
  out.rows.reserve(expected);
  // The record and key buffers are reserved only when there is an encoder, since only the flat
  // path fills them.
  if (encoder) {
    out.records.reserve(expected * 64);
    out.keys.reserve(expected * 8);
  }
  // `PyIter_Next` returns null both at the end and on an error; the final check tells the two
  // apart.
  while (PyRef item = PyRef::steal(PyIter_Next(source))) {
    PyObject* const row_args[] = {item.get()};
    std::array<PyObject*, 1> row;
    // Each item is checked with `insert`'s signature, so a non-dict item raises the same error
    // that `insert(..., row)` would.
    if (!parse_args(kInsertManyRow, row_args, 1, nullptr, row)) return false;
    if (!convert(item.get())) return false;
  }
  // True only if the loop ended because the iterator was exhausted, not because it raised.
  return !PyErr_Occurred();
}

constexpr Signature<2> kInsert{"insert",
                               {{{"collection_name", ArgKind::Str}, {"row", ArgKind::Dict}}}};

template <class Run>
PyObject* db_insert(DatabaseObject* self, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames) {
  std::array<PyObject*, 2> a;
  // `parse_args` has already checked that `row` is a dict, as `convert_rows` expects in the
  // single-row case.
  if (!parse_args(kInsert, args, nargs, kwnames, a)) return nullptr;
  std::string_view collection;
  if (!utf8_of(a[0], collection)) return nullptr;
  // The row is converted against the schema resolved now; the write then resolves the name again
  // under exclusive access.
  Schema schema = resolve_schema(*self->handle, collection);
  if (!schema) return nullptr;
  EncodedRows rows;
  if (!convert_rows(*self->handle, *schema, a[1], nullptr, rows)) return nullptr;
  return write_collection<Run>(self, collection,
                               [rows = std::move(rows)](Database& engine, uint32_t id) mutable {
                                 return engine.insert_encoded(id, rows, 0);
                               });
}

// Converts every row first, so a row that does not convert writes nothing;
// the engine then writes them all as one group, or none (inside a
// transaction they are staged like that many inserts).
template <class Run>
PyObject* db_insert_many(DatabaseObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  std::array<PyObject*, 2> a;
  if (!parse_args(kInsertMany, args, nargs, kwnames, a)) return nullptr;
  std::string_view collection;
  if (!utf8_of(a[0], collection)) return nullptr;
  Schema schema = resolve_schema(*self->handle, collection);
  if (!schema) return nullptr;
  // The iterator is taken before the length hint, so a non-iterable raises TypeError from
  // `PyObject_GetIter`.
  PyRef items = PyRef::steal(PyObject_GetIter(a[1]));
  if (!items) return nullptr;
  // The default is 0 when the object gives no hint; a negative result means the hint call raised.
  const Py_ssize_t hint = PyObject_LengthHint(a[1], 0);
  if (hint < 0) return nullptr;
  EncodedRows rows;
  // Every row is converted before any write is queued, which is what makes a bad row write
  // nothing.
  if (!convert_rows(*self->handle, *schema, items.get(), &hint, rows)) return nullptr;
  return write_collection<Run>(self, collection,
                               [rows = std::move(rows)](Database& engine, uint32_t id) mutable {
                                 return engine.insert_many_encoded(id, std::move(rows));
                               });
}

constexpr Signature<2> kDelete{"delete",
                               {{{"collection_name", ArgKind::Str}, {"pk", ArgKind::Any}}}};

template <class Run>
PyObject* db_delete(DatabaseObject* self, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames) {
  // The key is converted against the current schema before the delete is queued, so a key of the
  // wrong type raises at the call.
  std::array<PyObject*, 2> a;
  if (!parse_args(kDelete, args, nargs, kwnames, a)) return nullptr;
  std::string_view collection;
  if (!utf8_of(a[0], collection)) return nullptr;
  Schema schema = resolve_schema(*self->handle, collection);
  if (!schema) return nullptr;
  ScalarValue key;
  if (!primary_key_of(*schema, a[1], key)) return nullptr;
  return write_collection<Run>(self, collection,
                               [key = std::move(key)](Database& engine, uint32_t id) {
                                 return engine.remove(id, key);
                               });
}

constexpr Signature<4> kRegisterSchemaVersion{"register_schema_version",
                                              {{{"collection_name", ArgKind::Str},
                                                {"fields_json", ArgKind::Str},
                                                {"indexes_json", ArgKind::OptStr, true},
                                                {"force", ArgKind::Bool, true}}}};

template <class Run>
PyObject* db_register_schema_version(DatabaseObject* self, PyObject* const* args,
                                     Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, 4> a;
  if (!parse_args(kRegisterSchemaVersion, args, nargs, kwnames, a)) return nullptr;
  std::string_view collection;
  if (!utf8_of(a[0], collection)) return nullptr;
  SchemaArgs schema;
  if (!schema_args_of(a[1], a[2], schema)) return nullptr;
  // Only the True object forces; an omitted `force` is null and reads as False.
  const bool force = a[3] == Py_True;
  // Exclusive access. The result is the new version number as an int.
  return Run::call(
      self->handle, Access::Exclusive, EngineWork::Long,
      [name = std::string(collection), schema = std::move(schema),
       force](Database& engine) mutable -> Result<uint32_t> {
        QS_ASSIGN_OR_RETURN(uint32_t id, engine.resolve_collection_name(name));
        return engine.register_schema_version(id, std::move(schema.fields),
                                              std::move(schema.indexes), force);
      },
      result_outcome([](uint32_t version) { return PyLong_FromUnsignedLong(version); }));
}

constexpr Signature<3> kBackfillTopLevel{"backfill_top_level_field",
                                         {{{"collection_name", ArgKind::Str},
                                           {"field", ArgKind::Str},
                                           {"value", ArgKind::Any}}}};

template <class Run>
PyObject* db_backfill_top_level_field(DatabaseObject* self, PyObject* const* args,
                                      Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, 3> a;
  if (!parse_args(kBackfillTopLevel, args, nargs, kwnames, a)) return nullptr;
  std::string_view collection;
  std::string_view field;
  if (!utf8_of(a[0], collection) || !utf8_of(a[1], field)) return nullptr;
  // A top-level field is the one-segment path {field}, so both backfills share the same lookup and
  // write.
  return backfill<Run>(self, collection, {std::string(field)}, a[2],
                       "unknown field " + render_quoted(field));
}

constexpr Signature<3> kBackfillAtPath{"backfill_field_at_path",
                                       {{{"collection_name", ArgKind::Str},
                                         {"path", ArgKind::StrSeq},
                                         {"value", ArgKind::Any}}}};

template <class Run>
PyObject* db_backfill_field_at_path(DatabaseObject* self, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
  std::array<PyObject*, 3> a;
  if (!parse_args(kBackfillAtPath, args, nargs, kwnames, a)) return nullptr;
  std::string_view collection;
  if (!utf8_of(a[0], collection)) return nullptr;
  std::vector<std::string> path;
  if (!str_sequence_of(kBackfillAtPath.function, "path", a[1], path)) return nullptr;
  // The message is rendered before `path` is moved into `backfill`, which would leave it empty.
  std::string unknown = "unknown field path " + render_path_list(path);
  return backfill<Run>(self, collection, std::move(path), a[2], unknown);
}

constexpr Signature<1> kRebuildIndexes{"rebuild_indexes",
                                       {{{"collection_name", ArgKind::Str}}}};

template <class Run>
PyObject* db_rebuild_indexes(DatabaseObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  std::array<PyObject*, 1> a;
  if (!parse_args(kRebuildIndexes, args, nargs, kwnames, a)) return nullptr;
  std::string_view collection;
  if (!utf8_of(a[0], collection)) return nullptr;
  // Only the collection name is needed; the whole rebuild runs under exclusive access.
  return write_collection<Run>(self, collection, [](Database& engine, uint32_t id) {
    return engine.rebuild_indexes(id);
  });
}

// ---- Checkpoints, compaction, snapshots ---------------------------------------

constexpr Signature<1> kExportSnapshot{"export_snapshot", {{{"dest_path", ArgKind::Path}}}};

template <class Run>
PyObject* db_export_snapshot(DatabaseObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  std::array<PyObject*, 1> a;
  if (!parse_args(kExportSnapshot, args, nargs, kwnames, a)) return nullptr;
  std::string dest;
  if (!path_of(kExportSnapshot.function, "dest_path", a[0], dest)) return nullptr;
  // Exclusive access, so no write runs while the snapshot is taken; the step resolves to None.
  return Run::call(
      self->handle, Access::Exclusive, EngineWork::Long,
      [dest = std::move(dest)](Database& engine) { return engine.export_snapshot(dest); },
      none_outcome());
}

// Compaction builds its image from the handle's current state, which inside
// a transaction holds the staged writes, and compaction in place ends the
// transaction. Both are refused while a transaction is open, as a checkpoint
// is: otherwise uncommitted writes would become durable and a later rollback
// would not undo them.
constexpr Signature<1> kCompactTo{"compact_to", {{{"dest_path", ArgKind::Path}}}};

template <class Run>
PyObject* db_compact_to(DatabaseObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  std::array<PyObject*, 1> a;
  if (!parse_args(kCompactTo, args, nargs, kwnames, a)) return nullptr;
  std::string dest;
  if (!path_of(kCompactTo.function, "dest_path", a[0], dest)) return nullptr;
  // These checks run on the calling thread, so under `RunAsync` a closed or in-memory handle
  // raises at the call rather than through the awaitable.
  if (!check_open(*self->handle)) return nullptr;
  if (self->handle->is_in_memory())
    return raise_value_error("compact_to is only supported for file-backed databases");
  return Run::call(
      self->handle, Access::Exclusive, EngineWork::Long,
      [dest = std::move(dest)](Database& engine) -> Status {
        // The transaction check runs inside the exclusive step, so it sees the handle's state at
        // the moment of compaction, not at the call.
        if (engine.in_transaction()) return EngineError::nested_transaction();
        return engine.compact_to(dest);
      },
      none_outcome());
}

template <class Run>
PyObject* db_compact(DatabaseObject* self) {
  // The same call-time checks as `compact_to`, with this method's own message for an in-memory
  // handle.
  if (!check_open(*self->handle)) return nullptr;
  if (self->handle->is_in_memory())
    return raise_value_error("compact_in_place is only supported for file-backed databases");
  return Run::call(
      self->handle, Access::Exclusive, EngineWork::Long,
      [](Database& engine) -> Status {
        if (engine.in_transaction()) return EngineError::nested_transaction();
        return engine.compact_in_place();
      },
      none_outcome());
}

template <class Run>
PyObject* db_checkpoint(DatabaseObject* self) {
  // Exclusive access: no write can run while the checkpoint is written.
  return Run::call(
      self->handle, Access::Exclusive, EngineWork::Long,
      [](Database& engine) { return engine.checkpoint(); }, none_outcome());
}

template <PyObject* (*Make)(PyObject*)>
PyObject* db_transaction(DatabaseObject* self) {
  // A closed handle is refused when the context manager is made; `Make` builds a synchronous or an
  // asynchronous transaction.
  if (!check_open(*self->handle)) return nullptr;
  return Make(reinterpret_cast<PyObject*>(self));
}

// ---- Closing ----------------------------------------------------------------

PyObject* db_close(DatabaseObject* self) {
  // `close_handle` raises when the close fails; calling it again on a closed handle has no effect,
  // as the docstring says.
  if (!close_handle(*self->handle)) return nullptr;
  Py_RETURN_NONE;
}

// Read straight from the handle, without taking engine access.
PyObject* db_closed(DatabaseObject* self) { return PyBool_FromLong(self->handle->closed()); }

// `with Database.open(path) as db:` binds the database itself.
PyObject* db_enter(DatabaseObject* self) {
  // Returns a new reference to the same object, so `as db` binds the database.
  if (!check_open(*self->handle)) return nullptr;
  return Py_NewRef(reinterpret_cast<PyObject*>(self));
}

constexpr Signature<3> kExit{"__exit__",
                             {{{"exc_type", ArgKind::Any, true},
                               {"_exc_value", ArgKind::Any, true},
                               {"_traceback", ArgKind::Any, true}}}};

// Closes and returns False: an exception raised in the block propagates.
PyObject* db_exit(DatabaseObject* self, PyObject* const* args, Py_ssize_t nargs,
                  PyObject* kwnames) {
  std::array<PyObject*, 3> a;
  // The three arguments are parsed only so their count is checked; their values are not used.
  if (!parse_args(kExit, args, nargs, kwnames, a)) return nullptr;
  if (!close_handle(*self->handle)) return nullptr;
  Py_RETURN_FALSE;
}

// The close of an `AsyncDatabase` on a worker thread, resolving to
// `result` (None for `close`, False for `__aexit__`).
class CloseJob final : public AsyncJob {
 public:
  // The job holds its own shared_ptr, so the handle outlives the database object if that goes
  // first.
  CloseJob(std::shared_ptr<SharedHandle> handle, PyObject* result)
      : handle_(std::move(handle)), result_(result) {}
  PyObject* run() override {
    // A failed close makes the future raise; otherwise the future resolves to `result_`.
    if (!close_handle(*handle_)) return nullptr;
    return Py_NewRef(result_);
  }

 private:
  std::shared_ptr<SharedHandle> handle_;
  PyObject* result_;  // immortal for the process: None or False
};

// Resolves to the `AsyncDatabase` itself, for `async with`.
class EnterJob final : public AsyncJob {
 public:
  // A strong reference keeps the database object alive until the future has resolved to it.
  explicit EnterJob(PyObject* database) : database_(PyRef::borrow(database)) {}
  PyObject* run() override { return Py_NewRef(database_.get()); }

 private:
  PyRef database_;
};

PyObject* async_db_close(DatabaseObject* self) {
  // No open check here: closing an already closed handle has no effect, so an awaited second close
  // resolves to None.
  return start_async(std::make_unique<CloseJob>(self->handle, Py_None));
}

PyObject* async_db_aenter(DatabaseObject* self) {
  // A closed database is refused at the call, so `async with` on it raises before anything is
  // awaited.
  if (!check_open(*self->handle)) return nullptr;
  return start_async(std::make_unique<EnterJob>(reinterpret_cast<PyObject*>(self)));
}

constexpr Signature<3> kAexit{"__aexit__",
                              {{{"exc_type", ArgKind::Any, true},
                                {"_exc_value", ArgKind::Any, true},
                                {"_traceback", ArgKind::Any, true}}}};

PyObject* async_db_aexit(DatabaseObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  std::array<PyObject*, 3> a;
  if (!parse_args(kAexit, args, nargs, kwnames, a)) return nullptr;
  // The block's exception is not looked at; the future resolves to False, so the exception
  // propagates.
  return start_async(std::make_unique<CloseJob>(self->handle, Py_False));
}

// The asynchronous open from a snapshot image takes the image in any form a
// bytes field accepts: bytes, a bytearray or a sequence of ints 0..255.
constexpr Signature<1> kAsyncOpenSnapshotBytes{"open_snapshot_bytes",
                                               {{{"data", ArgKind::Any}}}};

PyObject* async_open_snapshot_bytes(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
  std::array<PyObject*, 1> a;
  // `data` is ArgKind::Any; the bytes-field conversion below decides what counts as an image.
  if (!parse_args(kAsyncOpenSnapshotBytes, args, nargs, kwnames, a)) return nullptr;
  ScalarValue image;
  // Converts as a bytes field, so a bytearray or a sequence of ints 0..255 is accepted as well as
  // bytes.
  if (!scalar_from_py(a[0], FieldType::primitive(TypeTag::Bytes), image)) return nullptr;
  // The image's data is moved out of the Bytes alternative into the job, so it is not copied a
  // second time.
  return open_snapshot_image<RunAsync>(std::move(std::get<Bytes>(image.variant()).data));
}

// ---- The class ----------------------------------------------------------------

template <PyObject* (*Impl)(DatabaseObject*, PyObject* const*, Py_ssize_t, PyObject*)>
PyCFunction method() {
  // The overload is chosen by `Impl`'s signature: this one for fastcall methods, the next for
  // no-argument methods.
  return as_cfunction(fastcall_boundary<DatabaseObject, Impl>);
}
template <PyObject* (*Impl)(DatabaseObject*)>
PyCFunction method() {
  return as_cfunction(noargs_boundary<DatabaseObject, Impl>);
}
template <PyObject* (*Impl)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*)>
PyCFunction static_method() {
  // Static methods get the class (or null) as their first argument, so the boundary's `Self` is
  // plain PyObject.
  return as_cfunction(fastcall_boundary<PyObject, Impl>);
}

// A no-argument static method has no boundary template with the right shape, so it catches C++
// exceptions itself.
template <class Run>
PyObject* open_in_memory_entry(PyObject* /*cls*/, PyObject* /*unused*/) {
  try {
    return db_open_in_memory<Run>();
  } catch (...) {
    return raise_current_cpp_exception();
  }
}

// The calling convention of every method that parses arguments with `parse_args`.
constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

// The methods both classes share, with their text signatures; `Run` decides
// whether they return results or awaitables.
#define QS_CLOSE_DOC                                                                   \
  "Close the database now (again: no effect); an open transaction is rolled back, and " \
  "later calls raise RuntimeError."

// `Run` instantiates every shared method for one runner. Three entries also choose a different
// function by runner: `open_snapshot_bytes` (bytes only, or any bytes-field value), `collection`,
// and `transaction`.
#define QS_DATABASE_METHODS(Run)                                                                \
  {"open", static_method<db_open<Run>>(), kFast | METH_STATIC,                                  \
   "open(path, *, read_only=False, recovery=None)\n--\n\n"                                      \
   "Open the database file at path, creating it unless read_only is true."},                    \
      {"open_in_memory", as_cfunction(open_in_memory_entry<Run>), METH_NOARGS | METH_STATIC,    \
       "open_in_memory()\n--\n\n"                                                               \
       "Open a new, empty in-memory database."},                                                \
      {"open_snapshot_bytes",                                                                   \
       static_method<std::is_same_v<Run, RunNow> ? db_open_snapshot_bytes                      \
                                                 : async_open_snapshot_bytes>(),                \
       kFast | METH_STATIC, "open_snapshot_bytes(data)\n--\n\n"                                 \
       "Open an in-memory database from the bytes of a snapshot."},                             \
      {"open_snapshot", static_method<db_open_snapshot<Run>>(), kFast | METH_STATIC,            \
       "open_snapshot(path)\n--\n\n"                                                            \
       "Open an in-memory database from a snapshot file."},                                     \
      {"restore_snapshot", static_method<db_restore_snapshot<Run>>(), kFast | METH_STATIC,      \
       "restore_snapshot(snapshot_path, dest_path)\n--\n\n"                                     \
       "Restore the snapshot file at snapshot_path as the database file dest_path."},           \
      {"path", method<db_path<Run>>(), METH_NOARGS, "path($self)\n--\n\n"                       \
       "Give the path of the database (\":memory:\" for an in-memory one)."},                   \
      {"register_collection", method<db_register_collection<Run>>(), kFast,                     \
       "register_collection($self, name, fields_json, primary_field, "                          \
       "indexes_json=None)\n--\n\n"                                                             \
       "Register a new collection; the result is (collection id, schema version)."},            \
      {"collection_names", method<db_collection_names<Run>>(), METH_NOARGS,                     \
       "collection_names($self)\n--\n\n"                                                        \
       "List the names of all collections in ascending order."},                                \
      {"collection",                                                                            \
       method<db_collection<std::is_same_v<Run, RunNow> ? new_collection                        \
                                                        : new_async_collection>>(),             \
       kFast, "collection($self, name)\n--\n\n"                                                 \
       "Make a query handle on the named collection."},                                         \
      {"insert", method<db_insert<Run>>(), kFast, "insert($self, collection_name, row)\n--\n\n" \
       "Insert a row, or replace the row with the same primary key."},                          \
      {"insert_many", method<db_insert_many<Run>>(), kFast,                                     \
       "insert_many($self, collection_name, rows)\n--\n\n"                                      \
       "Insert or replace many rows as one write: all of them or none."},                       \
      {"get", method<db_get<Run>>(), kFast, "get($self, collection_name, pk)\n--\n\n"           \
       "Read the row with primary key pk, or None when there is none."},                        \
      {"delete", method<db_delete<Run>>(), kFast,                                               \
       "delete($self, collection_name, pk)\n--\n\n"                                             \
       "Delete the row with primary key pk, if there is one."},                                 \
      {"register_schema_version", method<db_register_schema_version<Run>>(), kFast,             \
       "register_schema_version($self, collection_name, fields_json, indexes_json=None, "       \
       "force=False)\n--\n\n"                                                                   \
       "Register a new schema version of a collection; the result is its number."},             \
      {"plan_schema_version", method<db_plan_schema_version<Run>>(), kFast,                     \
       "plan_schema_version($self, collection_name, fields_json, indexes_json=None)\n--\n\n"    \
       "Describe what registering this schema would mean, without changing anything."},         \
      {"backfill_top_level_field", method<db_backfill_top_level_field<Run>>(), kFast,           \
       "backfill_top_level_field($self, collection_name, field, value)\n--\n\n"                 \
       "Set a top-level field to value in every row of the collection."},                       \
      {"backfill_field_at_path", method<db_backfill_field_at_path<Run>>(), kFast,               \
       "backfill_field_at_path($self, collection_name, path, value)\n--\n\n"                    \
       "Set the nested field at path to value in every row of the collection."},                \
      {"rebuild_indexes", method<db_rebuild_indexes<Run>>(), kFast,                             \
       "rebuild_indexes($self, collection_name)\n--\n\n"                                        \
       "Rebuild the secondary indexes of the collection."},                                     \
      {"snapshot_bytes", method<db_snapshot_bytes<Run>>(), METH_NOARGS,                         \
       "snapshot_bytes($self)\n--\n\n"                                                          \
       "Give the image of an in-memory database as snapshot bytes."},                           \
      {"export_snapshot", method<db_export_snapshot<Run>>(), kFast,                             \
       "export_snapshot($self, dest_path)\n--\n\n"                                              \
       "Write a snapshot of the database to the file dest_path."},                              \
      {"compact_to", method<db_compact_to<Run>>(), kFast, "compact_to($self, dest_path)\n--\n\n" \
       "Write a compacted copy of the database file to dest_path."},                            \
      {"compact", method<db_compact<Run>>(), METH_NOARGS, "compact($self)\n--\n\n"              \
       "Compact the database file in place."},                                                  \
      {"checkpoint", method<db_checkpoint<Run>>(), METH_NOARGS, "checkpoint($self)\n--\n\n"     \
       "Write a checkpoint, so the next open replays only what follows it."},                   \
      {"transaction",                                                                           \
       method<db_transaction<std::is_same_v<Run, RunNow> ? new_transaction                      \
                                                         : new_async_transaction>>(),           \
       METH_NOARGS, "transaction($self)\n--\n\n"                                                \
       "Make a context manager that runs its block as one transaction."}

// The synchronous table adds the info methods, a close that completes on return, and
// `__enter__`/`__exit__`.
PyMethodDef db_methods[] = {
    QS_DATABASE_METHODS(RunNow),
    QS_DATABASE_INFO_METHODS,
    {"close", method<db_close>(), METH_NOARGS, "close($self)\n--\n\n" QS_CLOSE_DOC},
    {"__enter__", method<db_enter>(), METH_NOARGS,
     "__enter__($self)\n--\n\nReturn the database itself, for a with-statement."},
    {"__exit__", method<db_exit>(), kFast,
     "__exit__($self, exc_type=None, _exc_value=None, _traceback=None)\n--\n\n"
     "Close the database; an exception of the block propagates."},
    {nullptr, nullptr, 0, nullptr},
};

// The asynchronous table adds awaitable `close`, `__aenter__` and `__aexit__` in place of the
// synchronous ones.
PyMethodDef async_db_methods[] = {
    QS_DATABASE_METHODS(RunAsync),
    QS_ASYNC_DATABASE_INFO_METHODS,
    {"close", method<async_db_close>(), METH_NOARGS, "close($self)\n--\n\n" QS_CLOSE_DOC},
    {"__aenter__", method<async_db_aenter>(), METH_NOARGS,
     "__aenter__($self)\n--\n\nResolve to the database itself, for an async with-statement."},
    {"__aexit__", method<async_db_aexit>(), kFast,
     "__aexit__($self, exc_type=None, _exc_value=None, _traceback=None)\n--\n\n"
     "Close the database; an exception of the block propagates."},
    {nullptr, nullptr, 0, nullptr},
};

#undef QS_CLOSE_DOC

#undef QS_DATABASE_METHODS

// `recovery_info` exists only here; the asynchronous class offers only `closed`.
PyGetSetDef db_getset[] = {
    {"recovery_info", getter_boundary<DatabaseObject, db_recovery_info>, nullptr,
     "What recovery cut from the log tail at open: truncated_bytes and truncate_reason.",
     nullptr},
    {"closed", getter_boundary<DatabaseObject, db_closed>, nullptr,
     "True once close() has closed the database.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// `closed` is shared with `Database`: it reads the handle directly and is never awaitable.
PyGetSetDef async_db_getset[] = {
    {"closed", getter_boundary<DatabaseObject, db_closed>, nullptr,
     "True once close() has closed the database.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

void db_dealloc(PyObject* obj) {
  // The handle member was built with placement new in `wrap_handle`, so it is destroyed explicitly
  // before the memory is freed.
  auto* self = reinterpret_cast<DatabaseObject*>(obj);
  PyTypeObject* type = Py_TYPE(obj);
  // Dropping the last reference closes the engine: C++ only, no Python code.
  self->handle.~shared_ptr();
  type->tp_free(obj);
  // Each instance of a heap type holds a reference to its type, which is released last.
  Py_DECREF(type);
}

// Before Python 3.10 the `refuse_new` slot stands in for the flag that forbids calling the class.
PyType_Slot db_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "Python `Database`: QuillStore engine with concurrent reads and exclusive "
                    "writes.")},
    {Py_tp_methods, db_methods},
    {Py_tp_getset, db_getset},
    {Py_tp_dealloc, reinterpret_cast<void*>(db_dealloc)},
#if PY_VERSION_HEX < 0x030A0000
    {Py_tp_new, reinterpret_cast<void*>(refuse_new)},
#endif
    {0, nullptr},
};

// No per-item size: the object is a fixed-size header plus the shared_ptr.
PyType_Spec db_spec = {
    "builtins.Database",
    sizeof(DatabaseObject),
    0,
    kClassFlags,
    db_slots,
};

// `AsyncDatabase` has the same layout: the handle is all it holds.
PyType_Slot async_db_slots[] = {
    {Py_tp_doc, const_cast<char*>("Asyncio `Database` handle over the same engine as `Database`, "
                                  "with operations run on a thread pool.")},
    {Py_tp_methods, async_db_methods},
    {Py_tp_getset, async_db_getset},
    {Py_tp_dealloc, reinterpret_cast<void*>(db_dealloc)},
#if PY_VERSION_HEX < 0x030A0000
    {Py_tp_new, reinterpret_cast<void*>(refuse_new)},
#endif
    {0, nullptr},
};

// Same size and flags as `Database`; the classes differ only in their slots.
PyType_Spec async_db_spec = {
    "builtins.AsyncDatabase",
    sizeof(DatabaseObject),
    0,
    kClassFlags,
    async_db_slots,
};

PyObject* wrap_handle(PyTypeObject* type, std::unique_ptr<Database> engine) {
  // The handle is made before allocation; if allocation fails, it goes out of scope and takes the
  // engine with it.
  auto handle = std::make_shared<SharedHandle>(std::move(engine));
  auto* self = reinterpret_cast<DatabaseObject*>(type->tp_alloc(type, 0));
  if (!self) return nullptr;
  // `tp_alloc` returns zeroed memory, not a constructed shared_ptr, so the member is constructed
  // in place.
  new (&self->handle) std::shared_ptr<SharedHandle>(std::move(handle));
  return reinterpret_cast<PyObject*>(self);
}

}  // namespace

Schema resolve_schema(SharedHandle& handle, std::string_view name) {
  // A shared step that resolves the name and reads the collection's info on the calling thread.
  auto resolved = with_engine(handle, Access::Shared, [&](Database& engine) -> Result<Schema> {
    QS_ASSIGN_OR_RETURN(uint32_t id, engine.resolve_collection_name(name));
    return engine.collection_info(id);
  });
  // A null result means access was refused; the exception is already set.
  if (!resolved) return nullptr;
  if (!resolved->ok()) {
    // A name that resolved but whose info reports an unknown collection raises ValueError; any
    // other engine error is raised as mapped.
    if (resolved->error().is(SchemaVariant::UnknownCollection))
      raise_value_error("collection missing after resolve");
    else
      raise_engine_error(resolved->error());
    return nullptr;
  }
  return std::move(*resolved).value();
}

// Called once per module to make the heap type; null with the exception set on failure.
PyTypeObject* create_database_type() {
  return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&db_spec));
}

// Exposed for other files of the binding, with the same errors as `get` and `delete`.
bool primary_key_from_py(const CollectionInfo& schema, PyObject* pk, ScalarValue& out) {
  return primary_key_of(schema, pk, out);
}

PyTypeObject* create_async_database_type() {
  return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&async_db_spec));
}

PyObject* new_database(std::unique_ptr<Database> engine) {
  // The class comes from the module state, so instances belong to the type object this module
  // created.
  return wrap_handle(module_state().database_type, std::move(engine));
}

PyObject* new_async_database(std::unique_ptr<Database> engine) {
  // The same wrapping as `new_database`, with the `AsyncDatabase` type; `RunAsync::wrap` routes
  // opens here.
  return wrap_handle(module_state().async_database_type, std::move(engine));
}

}  // namespace quill::py
