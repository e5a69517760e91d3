#include "binding/database.h"

#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "binding/args.h"
#include "binding/boundary.h"
#include "binding/class_flags.h"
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
  PyRef message = PyRef::steal(
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  if (message) PyErr_SetObject(PyExc_ValueError, message.get());
  return nullptr;
}

// None for a successful status; the engine error otherwise.
PyObject* none_or_raise(const Status& status) {
  if (!status.ok()) return raise_engine_error(status.error());
  Py_RETURN_NONE;
}

PyObject* open_result(Result<std::unique_ptr<Database>> opened) {
  if (!opened.ok()) return raise_engine_error(opened.error());
  return new_database(std::move(opened).value());
}

// The primary key of `schema` from a Python value.
bool primary_key_of(const CollectionInfo& schema, PyObject* pk, ScalarValue& out) {
  if (!schema.primary_field) {
    raise_value_error("collection has no primary key");
    return false;
  }
  for (const FieldDef& field : schema.current().fields) {
    if (field.path.is_single(*schema.primary_field))
      return scalar_from_py(pk, field.field_type, out);
  }
  raise_value_error("primary field not in schema");
  return false;
}

struct SchemaArgs {
  std::vector<FieldDef> fields;
  std::vector<IndexDef> indexes;
};

// Reads `fields_json` and `indexes_json` (None, or white space only, means
// no indexes). Their messages are raised as ValueError.
bool schema_args_of(PyObject* fields_json, PyObject* indexes_json, SchemaArgs& out) {
  std::string_view fields_text;
  if (!utf8_of(fields_json, fields_text)) return false;
  auto fields = parse_fields_json(fields_text);
  if (!fields.ok()) {
    raise_value_error(fields.message());
    return false;
  }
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
  out.fields = std::move(fields).value();
  out.indexes = std::move(indexes).value();
  return true;
}

PyObject* text_list(const std::vector<std::string>& items) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < items.size(); ++i) {
    PyObject* item = PyUnicode_DecodeUTF8(items[i].data(),
                                          static_cast<Py_ssize_t>(items[i].size()), "replace");
    if (!item) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

// Runs `op(engine, collection id)` under exclusive access after resolving
// the collection's name; returns None, or raises the engine's error.
template <class Op>
PyObject* write_collection(SharedHandle& handle, std::string_view collection, Op op) {
  auto done = with_engine(handle, Access::Exclusive, [&](Database& engine) -> Status {
    QS_ASSIGN_OR_RETURN(uint32_t id, engine.resolve_collection_name(collection));
    return op(engine, id);
  });
  if (!done) return nullptr;
  return none_or_raise(*done);
}

// Converts `value` for the field at `path` of the collection and writes it
// into every row.
PyObject* backfill(SharedHandle& handle, std::string_view collection,
                   const std::vector<std::string>& path, PyObject* value,
                   const std::string& unknown_message) {
  Schema schema = resolve_schema(handle, collection);
  if (!schema) return nullptr;
  const FieldDef* target = nullptr;
  for (const FieldDef& field : schema->current().fields) {
    if (field.path.segments() == path) {
      target = &field;
      break;
    }
  }
  if (!target) return raise_value_error(unknown_message);
  RowValue converted;
  if (!value_from_py(value, target->field_type, converted)) return nullptr;
  return write_collection(handle, collection, [&](Database& engine, uint32_t id) {
    return engine.backfill_field_at_path(id, FieldPath(path), std::move(converted));
  });
}

// ---- Static constructors ----------------------------------------------------

constexpr Signature<3> kOpen{"open",
                             {{{"path", ArgKind::Str},
                               {"read_only", ArgKind::Bool, true, true},
                               {"recovery", ArgKind::OptStr, true, true}}}};

PyObject* db_open(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, 3> a;
  if (!parse_args(kOpen, args, nargs, kwnames, a)) return nullptr;
  std::string path;
  if (!path_of(a[0], path)) return nullptr;
  const bool read_only = a[1] == Py_True;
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
  return open_result(Database::open_file(path, !read_only, mode));
}

PyObject* db_open_in_memory(PyObject*) { return open_result(Database::open_in_memory()); }

constexpr Signature<1> kOpenSnapshotBytes{"open_snapshot_bytes", {{{"data", ArgKind::Bytes}}}};

PyObject* db_open_snapshot_bytes(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  std::array<PyObject*, 1> a;
  if (!parse_args(kOpenSnapshotBytes, args, nargs, kwnames, a)) return nullptr;
  std::string bytes(PyBytes_AS_STRING(a[0]), static_cast<size_t>(PyBytes_GET_SIZE(a[0])));
  return open_result(Database::open_snapshot_bytes(std::move(bytes)));
}

constexpr Signature<1> kOpenSnapshot{"open_snapshot", {{{"path", ArgKind::Str}}}};

PyObject* db_open_snapshot(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, 1> a;
  if (!parse_args(kOpenSnapshot, args, nargs, kwnames, a)) return nullptr;
  std::string path;
  if (!path_of(a[0], path)) return nullptr;
  return open_result(Database::open_snapshot_file(path));
}

constexpr Signature<2> kRestoreSnapshot{
    "restore_snapshot", {{{"snapshot_path", ArgKind::Str}, {"dest_path", ArgKind::Str}}}};

PyObject* db_restore_snapshot(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  std::array<PyObject*, 2> a;
  if (!parse_args(kRestoreSnapshot, args, nargs, kwnames, a)) return nullptr;
  std::string snapshot_path;
  std::string dest_path;
  if (!path_of(a[0], snapshot_path) || !path_of(a[1], dest_path)) return nullptr;
  return none_or_raise(Database::restore_snapshot(snapshot_path, dest_path));
}

// ---- Reads ------------------------------------------------------------------

PyObject* db_path(DatabaseObject* self) {
  auto path = with_engine(*self->handle, Access::Shared,
                          [](Database& engine) { return engine.path(); });
  if (!path) return nullptr;
  return PyUnicode_DecodeFSDefaultAndSize(path->data(), static_cast<Py_ssize_t>(path->size()));
}

PyObject* db_recovery_info(DatabaseObject* self) {
  // An in-memory handle reports no recovery: its bytes were never a file
  // that a crash could have left behind.
  auto info = with_engine(*self->handle, Access::Shared, [](Database& engine) {
    return engine.is_in_memory() ? RecoveryInfo{} : engine.recovery_info();
  });
  if (!info) return nullptr;
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  PyRef truncated = PyRef::steal(PyLong_FromUnsignedLongLong(info->truncated_bytes));
  if (!truncated || PyDict_SetItemString(dict.get(), "truncated_bytes", truncated.get()) < 0)
    return nullptr;
  PyRef reason;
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

PyObject* db_collection_names(DatabaseObject* self) {
  auto names = with_engine(*self->handle, Access::Shared,
                           [](Database& engine) { return engine.collection_names(); });
  if (!names) return nullptr;
  if (!names->ok()) return raise_engine_error(names->error());
  return text_list(names->value());
}

constexpr Signature<1> kCollection{"collection", {{{"name", ArgKind::Str}}}};

PyObject* db_collection(DatabaseObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  std::array<PyObject*, 1> a;
  if (!parse_args(kCollection, args, nargs, kwnames, a)) return nullptr;
  std::string_view name;
  if (!utf8_of(a[0], name)) return nullptr;
  // Only the lookup: a name the catalog does not know is refused here.
  if (!resolve_schema(*self->handle, name)) return nullptr;
  return new_collection(reinterpret_cast<PyObject*>(self), std::string(name));
}

constexpr Signature<2> kGet{"get", {{{"collection_name", ArgKind::Str}, {"pk", ArgKind::Any}}}};

PyObject* db_get(DatabaseObject* self, PyObject* const* args, Py_ssize_t nargs,
                 PyObject* kwnames) {
  std::array<PyObject*, 2> a;
  if (!parse_args(kGet, args, nargs, kwnames, a)) return nullptr;
  std::string_view collection;
  if (!utf8_of(a[0], collection)) return nullptr;
  SharedHandle& handle = *self->handle;
  Schema schema = resolve_schema(handle, collection);
  if (!schema) return nullptr;
  ScalarValue key;
  if (!primary_key_of(*schema, a[1], key)) return nullptr;
  auto found = with_engine(handle, Access::Shared,
                           [&](Database& engine) -> Result<std::optional<Row>> {
                             QS_ASSIGN_OR_RETURN(uint32_t id,
                                                 engine.resolve_collection_name(collection));
                             return engine.get(id, key);
                           });
  if (!found) return nullptr;
  if (!found->ok()) return raise_engine_error(found->error());
  const std::optional<Row>& row = found->value();
  if (!row) Py_RETURN_NONE;
  return row_to_dict(*row);
}

constexpr Signature<3> kPlanSchemaVersion{"plan_schema_version",
                                          {{{"collection_name", ArgKind::Str},
                                            {"fields_json", ArgKind::Str},
                                            {"indexes_json", ArgKind::OptStr, true}}}};

PyObject* plan_to_py(const SchemaPlan& plan) {
  const char* change = "safe";
  if (plan.change == SchemaPlan::Change::Breaking) change = "breaking";
  if (plan.change == SchemaPlan::Change::NeedsMigration) change = "needs_migration";
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  PyRef change_text = PyRef::steal(PyUnicode_FromString(change));
  if (!change_text || PyDict_SetItemString(dict.get(), "change", change_text.get()) < 0)
    return nullptr;
  if (plan.change != SchemaPlan::Change::Safe) {
    PyRef reason = PyRef::steal(PyUnicode_DecodeUTF8(
        plan.reason.data(), static_cast<Py_ssize_t>(plan.reason.size()), "replace"));
    if (!reason || PyDict_SetItemString(dict.get(), "reason", reason.get()) < 0) return nullptr;
  }
  PyRef steps = PyRef::steal(text_list(plan.steps()));
  if (!steps || PyDict_SetItemString(dict.get(), "steps", steps.get()) < 0) return nullptr;
  return dict.release();
}

PyObject* db_plan_schema_version(DatabaseObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  std::array<PyObject*, 3> a;
  if (!parse_args(kPlanSchemaVersion, args, nargs, kwnames, a)) return nullptr;
  std::string_view collection;
  if (!utf8_of(a[0], collection)) return nullptr;
  SchemaArgs schema;
  if (!schema_args_of(a[1], a[2], schema)) return nullptr;
  auto plan = with_engine(*self->handle, Access::Shared,
                          [&](Database& engine) -> Result<SchemaPlan> {
                            QS_ASSIGN_OR_RETURN(uint32_t id,
                                                engine.resolve_collection_name(collection));
                            return engine.plan_schema_version(id, schema.fields, schema.indexes);
                          });
  if (!plan) return nullptr;
  if (!plan->ok()) return raise_engine_error(plan->error());
  return plan_to_py(plan->value());
}

PyObject* db_snapshot_bytes(DatabaseObject* self) {
  SharedHandle& handle = *self->handle;
  if (!handle.is_in_memory())
    return raise_value_error("snapshot_bytes is only supported for in-memory databases");
  auto bytes = with_engine(handle, Access::Shared,
                           [](Database& engine) { return engine.snapshot_bytes(); });
  if (!bytes) return nullptr;
  if (!bytes->ok()) return raise_engine_error(bytes->error());
  const std::string& data = bytes->value();
  return PyBytes_FromStringAndSize(data.data(), static_cast<Py_ssize_t>(data.size()));
}

// ---- Writes -----------------------------------------------------------------

constexpr Signature<4> kRegisterCollection{"register_collection",
                                           {{{"name", ArgKind::Str},
                                             {"fields_json", ArgKind::Str},
                                             {"primary_field", ArgKind::Str},
                                             {"indexes_json", ArgKind::OptStr, true}}}};

PyObject* db_register_collection(DatabaseObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  std::array<PyObject*, 4> a;
  if (!parse_args(kRegisterCollection, args, nargs, kwnames, a)) return nullptr;
  std::string_view name;
  std::string_view primary_field;
  if (!utf8_of(a[0], name) || !utf8_of(a[2], primary_field)) return nullptr;
  SchemaArgs schema;
  if (!schema_args_of(a[1], a[3], schema)) return nullptr;
  auto registered = with_engine(*self->handle, Access::Exclusive, [&](Database& engine) {
    return engine.register_collection(name, std::move(schema.fields), primary_field,
                                      std::move(schema.indexes));
  });
  if (!registered) return nullptr;
  if (!registered->ok()) return raise_engine_error(registered->error());
  const auto [id, version] = registered->value();
  return Py_BuildValue("(II)", static_cast<unsigned int>(id), static_cast<unsigned int>(version));
}

constexpr Signature<2> kInsert{"insert",
                               {{{"collection_name", ArgKind::Str}, {"row", ArgKind::Dict}}}};

PyObject* db_insert(DatabaseObject* self, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames) {
  std::array<PyObject*, 2> a;
  if (!parse_args(kInsert, args, nargs, kwnames, a)) return nullptr;
  std::string_view collection;
  if (!utf8_of(a[0], collection)) return nullptr;
  SharedHandle& handle = *self->handle;
  Schema schema = resolve_schema(handle, collection);
  if (!schema) return nullptr;
  Row row;
  const std::string* primary = schema->primary_field ? &*schema->primary_field : nullptr;
  if (!row_from_dict(a[1], schema->current().fields, primary, row)) return nullptr;
  return write_collection(handle, collection, [&](Database& engine, uint32_t id) {
    return engine.insert(id, std::move(row));
  });
}

constexpr Signature<2> kDelete{"delete",
                               {{{"collection_name", ArgKind::Str}, {"pk", ArgKind::Any}}}};

PyObject* db_delete(DatabaseObject* self, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames) {
  std::array<PyObject*, 2> a;
  if (!parse_args(kDelete, args, nargs, kwnames, a)) return nullptr;
  std::string_view collection;
  if (!utf8_of(a[0], collection)) return nullptr;
  SharedHandle& handle = *self->handle;
  Schema schema = resolve_schema(handle, collection);
  if (!schema) return nullptr;
  ScalarValue key;
  if (!primary_key_of(*schema, a[1], key)) return nullptr;
  return write_collection(handle, collection, [&](Database& engine, uint32_t id) {
    return engine.remove(id, key);
  });
}

constexpr Signature<4> kRegisterSchemaVersion{"register_schema_version",
                                              {{{"collection_name", ArgKind::Str},
                                                {"fields_json", ArgKind::Str},
                                                {"indexes_json", ArgKind::OptStr, true},
                                                {"force", ArgKind::Bool, true}}}};

PyObject* db_register_schema_version(DatabaseObject* self, PyObject* const* args,
                                     Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, 4> a;
  if (!parse_args(kRegisterSchemaVersion, args, nargs, kwnames, a)) return nullptr;
  std::string_view collection;
  if (!utf8_of(a[0], collection)) return nullptr;
  SchemaArgs schema;
  if (!schema_args_of(a[1], a[2], schema)) return nullptr;
  const bool force = a[3] == Py_True;
  auto version = with_engine(*self->handle, Access::Exclusive,
                             [&](Database& engine) -> Result<uint32_t> {
                               QS_ASSIGN_OR_RETURN(uint32_t id,
                                                   engine.resolve_collection_name(collection));
                               return engine.register_schema_version(
                                   id, std::move(schema.fields), std::move(schema.indexes), force);
                             });
  if (!version) return nullptr;
  if (!version->ok()) return raise_engine_error(version->error());
  return PyLong_FromUnsignedLong(version->value());
}

constexpr Signature<3> kBackfillTopLevel{"backfill_top_level_field",
                                         {{{"collection_name", ArgKind::Str},
                                           {"field", ArgKind::Str},
                                           {"value", ArgKind::Any}}}};

PyObject* db_backfill_top_level_field(DatabaseObject* self, PyObject* const* args,
                                      Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, 3> a;
  if (!parse_args(kBackfillTopLevel, args, nargs, kwnames, a)) return nullptr;
  std::string_view collection;
  std::string_view field;
  if (!utf8_of(a[0], collection) || !utf8_of(a[1], field)) return nullptr;
  return backfill(*self->handle, collection, {std::string(field)}, a[2],
                  "unknown field " + render_quoted(field));
}

constexpr Signature<3> kBackfillAtPath{"backfill_field_at_path",
                                       {{{"collection_name", ArgKind::Str},
                                         {"path", ArgKind::StrSeq},
                                         {"value", ArgKind::Any}}}};

PyObject* db_backfill_field_at_path(DatabaseObject* self, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
  std::array<PyObject*, 3> a;
  if (!parse_args(kBackfillAtPath, args, nargs, kwnames, a)) return nullptr;
  std::string_view collection;
  if (!utf8_of(a[0], collection)) return nullptr;
  std::vector<std::string> path;
  if (!str_sequence_of(kBackfillAtPath.function, "path", a[1], path)) return nullptr;
  return backfill(*self->handle, collection, path, a[2],
                  "unknown field path " + render_path_list(path));
}

constexpr Signature<1> kRebuildIndexes{"rebuild_indexes",
                                       {{{"collection_name", ArgKind::Str}}}};

PyObject* db_rebuild_indexes(DatabaseObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  std::array<PyObject*, 1> a;
  if (!parse_args(kRebuildIndexes, args, nargs, kwnames, a)) return nullptr;
  std::string_view collection;
  if (!utf8_of(a[0], collection)) return nullptr;
  return write_collection(*self->handle, collection, [&](Database& engine, uint32_t id) {
    return engine.rebuild_indexes(id);
  });
}

// ---- Checkpoints, compaction, snapshots ---------------------------------------

constexpr Signature<1> kExportSnapshot{"export_snapshot", {{{"dest_path", ArgKind::Str}}}};

PyObject* db_export_snapshot(DatabaseObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  std::array<PyObject*, 1> a;
  if (!parse_args(kExportSnapshot, args, nargs, kwnames, a)) return nullptr;
  std::string dest;
  if (!path_of(a[0], dest)) return nullptr;
  auto done = with_engine(*self->handle, Access::Exclusive,
                          [&](Database& engine) { return engine.export_snapshot(dest); });
  if (!done) return nullptr;
  return none_or_raise(*done);
}

// Compaction builds its image from the handle's current state, which inside
// a transaction holds the staged writes, and compaction in place ends the
// transaction. Both are refused while a transaction is open, as a checkpoint
// is: otherwise uncommitted writes would become durable and a later rollback
// would not undo them.
constexpr Signature<1> kCompactTo{"compact_to", {{{"dest_path", ArgKind::Str}}}};

PyObject* db_compact_to(DatabaseObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  std::array<PyObject*, 1> a;
  if (!parse_args(kCompactTo, args, nargs, kwnames, a)) return nullptr;
  std::string dest;
  if (!path_of(a[0], dest)) return nullptr;
  SharedHandle& handle = *self->handle;
  if (handle.is_in_memory())
    return raise_value_error("compact_to is only supported for file-backed databases");
  auto done = with_engine(handle, Access::Exclusive, [&](Database& engine) -> Status {
    if (engine.in_transaction()) return EngineError::nested_transaction();
    return engine.compact_to(dest);
  });
  if (!done) return nullptr;
  return none_or_raise(*done);
}

PyObject* db_compact(DatabaseObject* self) {
  SharedHandle& handle = *self->handle;
  if (handle.is_in_memory())
    return raise_value_error("compact_in_place is only supported for file-backed databases");
  auto done = with_engine(handle, Access::Exclusive, [](Database& engine) -> Status {
    if (engine.in_transaction()) return EngineError::nested_transaction();
    return engine.compact_in_place();
  });
  if (!done) return nullptr;
  return none_or_raise(*done);
}

PyObject* db_checkpoint(DatabaseObject* self) {
  auto done = with_engine(*self->handle, Access::Exclusive,
                          [](Database& engine) { return engine.checkpoint(); });
  if (!done) return nullptr;
  return none_or_raise(*done);
}

PyObject* db_transaction(DatabaseObject* self) {
  return new_transaction(reinterpret_cast<PyObject*>(self));
}

// ---- The class ----------------------------------------------------------------

template <PyObject* (*Impl)(DatabaseObject*, PyObject* const*, Py_ssize_t, PyObject*)>
PyCFunction method() {
  return as_cfunction(fastcall_boundary<DatabaseObject, Impl>);
}
template <PyObject* (*Impl)(DatabaseObject*)>
PyCFunction method() {
  return as_cfunction(noargs_boundary<DatabaseObject, Impl>);
}
template <PyObject* (*Impl)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*)>
PyCFunction static_method() {
  return as_cfunction(fastcall_boundary<PyObject, Impl>);
}

PyObject* open_in_memory_entry(PyObject* /*cls*/, PyObject* /*unused*/) {
  try {
    return db_open_in_memory(nullptr);
  } catch (...) {
    return raise_current_cpp_exception();
  }
}

constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef db_methods[] = {
    {"open", static_method<db_open>(), kFast | METH_STATIC,
     "open(path, *, read_only=False, recovery=None)\n--\n\n"},
    {"open_in_memory", as_cfunction(open_in_memory_entry), METH_NOARGS | METH_STATIC,
     "open_in_memory()\n--\n\n"},
    {"open_snapshot_bytes", static_method<db_open_snapshot_bytes>(), kFast | METH_STATIC,
     "open_snapshot_bytes(data)\n--\n\n"},
    {"open_snapshot", static_method<db_open_snapshot>(), kFast | METH_STATIC,
     "open_snapshot(path)\n--\n\n"},
    {"restore_snapshot", static_method<db_restore_snapshot>(), kFast | METH_STATIC,
     "restore_snapshot(snapshot_path, dest_path)\n--\n\n"},
    {"path", method<db_path>(), METH_NOARGS, "path($self)\n--\n\n"},
    {"register_collection", method<db_register_collection>(), kFast,
     "register_collection($self, name, fields_json, primary_field, indexes_json=None)\n--\n\n"},
    {"collection_names", method<db_collection_names>(), METH_NOARGS,
     "collection_names($self)\n--\n\n"},
    {"collection", method<db_collection>(), kFast, "collection($self, name)\n--\n\n"},
    {"insert", method<db_insert>(), kFast, "insert($self, collection_name, row)\n--\n\n"},
    {"get", method<db_get>(), kFast, "get($self, collection_name, pk)\n--\n\n"},
    {"delete", method<db_delete>(), kFast, "delete($self, collection_name, pk)\n--\n\n"},
    {"register_schema_version", method<db_register_schema_version>(), kFast,
     "register_schema_version($self, collection_name, fields_json, indexes_json=None, "
     "force=False)\n--\n\n"},
    {"plan_schema_version", method<db_plan_schema_version>(), kFast,
     "plan_schema_version($self, collection_name, fields_json, indexes_json=None)\n--\n\n"},
    {"backfill_top_level_field", method<db_backfill_top_level_field>(), kFast,
     "backfill_top_level_field($self, collection_name, field, value)\n--\n\n"},
    {"backfill_field_at_path", method<db_backfill_field_at_path>(), kFast,
     "backfill_field_at_path($self, collection_name, path, value)\n--\n\n"},
    {"rebuild_indexes", method<db_rebuild_indexes>(), kFast,
     "rebuild_indexes($self, collection_name)\n--\n\n"},
    {"snapshot_bytes", method<db_snapshot_bytes>(), METH_NOARGS, "snapshot_bytes($self)\n--\n\n"},
    {"export_snapshot", method<db_export_snapshot>(), kFast,
     "export_snapshot($self, dest_path)\n--\n\n"},
    {"compact_to", method<db_compact_to>(), kFast, "compact_to($self, dest_path)\n--\n\n"},
    {"compact", method<db_compact>(), METH_NOARGS, "compact($self)\n--\n\n"},
    {"checkpoint", method<db_checkpoint>(), METH_NOARGS, "checkpoint($self)\n--\n\n"},
    {"transaction", method<db_transaction>(), METH_NOARGS, "transaction($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef db_getset[] = {
    {"recovery_info", getter_boundary<DatabaseObject, db_recovery_info>, nullptr, nullptr,
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

void db_dealloc(PyObject* obj) {
  auto* self = reinterpret_cast<DatabaseObject*>(obj);
  PyTypeObject* type = Py_TYPE(obj);
  // Dropping the last reference closes the engine: C++ only, no Python code.
  self->handle.~shared_ptr();
  type->tp_free(obj);
  Py_DECREF(type);
}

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

PyType_Spec db_spec = {
    "builtins.Database",
    sizeof(DatabaseObject),
    0,
    kClassFlags,
    db_slots,
};

}  // namespace

Schema resolve_schema(SharedHandle& handle, std::string_view name) {
  auto resolved = with_engine(handle, Access::Shared, [&](Database& engine) -> Result<Schema> {
    QS_ASSIGN_OR_RETURN(uint32_t id, engine.resolve_collection_name(name));
    return engine.collection_info(id);
  });
  if (!resolved) return nullptr;
  if (!resolved->ok()) {
    if (resolved->error().is(SchemaVariant::UnknownCollection))
      raise_value_error("collection missing after resolve");
    else
      raise_engine_error(resolved->error());
    return nullptr;
  }
  return std::move(*resolved).value();
}

PyTypeObject* create_database_type() {
  return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&db_spec));
}

PyObject* new_database(std::unique_ptr<Database> engine) {
  auto handle = std::make_shared<SharedHandle>(std::move(engine));
  PyTypeObject* type = module_state().database_type;
  auto* self = reinterpret_cast<DatabaseObject*>(type->tp_alloc(type, 0));
  if (!self) return nullptr;
  new (&self->handle) std::shared_ptr<SharedHandle>(std::move(handle));
  return reinterpret_cast<PyObject*>(self);
}

}  // namespace quill::py
