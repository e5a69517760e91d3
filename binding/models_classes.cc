/*
 * Provides the ModelCollection and ModelQuery Python classes, which carry a model class, its kind
 * and a shared plan, and translate between model instances and the dict rows of the database
 * object. Most methods parse their arguments and convert instances or field references. They then
 * call a method of the database, collection or query object through call_method, with method names
 * from models_runtime, and turn the returned rows back into models. update instead works on the
 * engine directly, repeating read, merge and compare-then-write until the row it read is still the
 * one stored. Each ModelQuery builder method returns a new ModelQuery around a new or shared
 * underlying query, keeping or replacing the projection that all() uses.
 */
#include "binding/models_classes.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <structmember.h>

#include "binding/args.h"
#include "binding/boundary.h"
#include "binding/class_flags.h"
#include "binding/database.h"
#include "binding/errors.h"
#include "binding/models_convert.h"
#include "binding/models_specs.h"
#include "binding/models_state.h"
#include "binding/row_values.h"

namespace quill::py {
namespace {

// A new one-item list.
PyObject* list_of_one(PyObject* item) {
  // PyList_SET_ITEM steals a reference, so the item is increfed first and the caller keeps its
  // own.
  PyObject* list = PyList_New(1);
  if (!list) return nullptr;
  Py_INCREF(item);
  PyList_SET_ITEM(list, 0, item);
  return list;
}

// Always returns nullptr; bytes that are not valid UTF-8 become replacement characters.
PyObject* raise_value_error(const std::string& text) {
  PyRef message = PyRef::steal(
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  if (message) PyErr_SetObject(PyExc_ValueError, message.get());
  return nullptr;
}

// argv[0] is the receiver and kwnames names the trailing arguments. With {collection, fields} and
// kwnames ("fields",), n = 2 and positional = 1, so fields goes by keyword. There is room for five
// objects.
PyObject* call_method(PyObject* name, std::initializer_list<PyObject*> args,
                      PyObject* kwnames = nullptr) {
  std::array<PyObject*, 5> argv{};
  size_t n = 0;
  for (PyObject* a : args) argv[n++] = a;
  const size_t positional = kwnames ? n - static_cast<size_t>(PyTuple_GET_SIZE(kwnames)) : n;
  return PyObject_VectorcallMethod(name, argv.data(), positional, kwnames);
}

// The key of `pk_or_obj`: its primary-field attribute when it is an
// instance of the model class, else the object itself. New reference.
PyObject* key_of(PyObject* cls, PyObject* pk_or_obj) {
  // Keys are mostly ints and strs: no instance check needed for those.
  const int is_instance = PyLong_CheckExact(pk_or_obj) || PyUnicode_CheckExact(pk_or_obj)
                              ? 0
                              : PyObject_IsInstance(pk_or_obj, cls);
  if (is_instance < 0) return nullptr;
  // Anything that is not an instance, including an exact int or str, is used as the key itself.
  if (!is_instance) {
    Py_INCREF(pk_or_obj);
    return pk_or_obj;
  }
  std::string primary;
  if (!primary_field_of(cls, primary)) return nullptr;
  // A new reference to the instance's attribute named by the class's primary field.
  return PyObject_GetAttrString(pk_or_obj, primary.c_str());
}

// Rows handed back by the database must be dicts. method names the caller in the TypeError, and
// partial is passed to dict_to_model for projected rows.
PyObject* row_to_model(PyObject* row, PyObject* cls, ModelKind kind, const ModelPlan& plan,
                       bool partial, const char* method) {
  if (!PyDict_Check(row)) {
    PyErr_Format(PyExc_TypeError, "%s() expected a dict row, not %.200s", method,
                 Py_TYPE(row)->tp_name);
    return nullptr;
  }
  return dict_to_model(cls, kind, plan.shape, row, partial);
}

// ---- ModelCollection ------------------------------------------------------------

constexpr Signature<1> kInsert{"insert", {{{"obj", ArgKind::Any}}}};

// Converts the instance with model_to_dict, then calls the database's insert method with the
// collection name and that row, returning its result as is.
PyObject* mc_insert(ModelCollectionObject* self, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames) {
  std::array<PyObject*, 1> a;
  if (!parse_args(kInsert, args, nargs, kwnames, a)) return nullptr;
  const ModelsRuntime* rt = models_runtime();
  if (!rt) return nullptr;
  PyRef row = PyRef::steal(model_to_dict(a[0], self->cls, self->kind, self->plan->shape));
  if (!row) return nullptr;
  return call_method(rt->str_insert, {self->database, self->name, row.get()});
}

constexpr Signature<1> kGet{"get", {{{"pk_or_obj", ArgKind::Any}}}};

// Accepts a key or an instance through key_of. A None row from the database's get is returned
// unchanged; any other row becomes a full model instance.
PyObject* mc_get(ModelCollectionObject* self, PyObject* const* args, Py_ssize_t nargs,
                 PyObject* kwnames) {
  std::array<PyObject*, 1> a;
  if (!parse_args(kGet, args, nargs, kwnames, a)) return nullptr;
  const ModelsRuntime* rt = models_runtime();
  if (!rt) return nullptr;
  PyRef key = PyRef::steal(key_of(self->cls, a[0]));
  if (!key) return nullptr;
  PyRef row = PyRef::steal(call_method(rt->str_get, {self->database, self->name, key.get()}));
  if (!row) return nullptr;
  if (row.get() == Py_None) return row.release();
  return row_to_model(row.get(), self->cls, self->kind, *self->plan, false, "get");
}

constexpr Signature<1> kDelete{"delete", {{{"pk_or_obj", ArgKind::Any}}}};

PyObject* mc_delete(ModelCollectionObject* self, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames) {
  std::array<PyObject*, 1> a;
  if (!parse_args(kDelete, args, nargs, kwnames, a)) return nullptr;
  const ModelsRuntime* rt = models_runtime();
  if (!rt) return nullptr;
  PyRef key = PyRef::steal(key_of(self->cls, a[0]));
  if (!key) return nullptr;
  // The database's delete result is checked only for failure; None is returned either way.
  PyRef done = PyRef::steal(call_method(rt->str_delete, {self->database, self->name, key.get()}));
  if (!done) return nullptr;
  Py_RETURN_NONE;
}

// Merges `patch` into `target` (a dict of our own): a key whose old and new
// values are both dicts merges them the same way, any other key takes the
// patch's value. Nested dicts of `target` are ours too (fresh from a row).
bool merge_into(PyObject* target, PyObject* patch) {
  // Items are taken as a list first, so the loop walks a fixed snapshot of the patch. Target {a:
  // {x: 1, y: 2}, b: 1} with patch {a: {y: 3}, b: {z: 1}} becomes {a: {x: 1, y: 3}, b: {z: 1}}.
  PyRef items = PyRef::steal(PyDict_Items(patch));
  if (!items) return false;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    PyObject* pair = PyList_GET_ITEM(items.get(), i);
    PyObject* key = PyTuple_GET_ITEM(pair, 0);
    PyObject* value = PyTuple_GET_ITEM(pair, 1);
    // Checked key by key, so a patch with a non-str key fails after the keys before it were
    // already merged into target.
    if (!PyUnicode_Check(key)) {
      PyErr_Format(PyExc_TypeError, "update patch keys must be str, not %.200s",
                   Py_TYPE(key)->tp_name);
      return false;
    }
    // Borrowed. Null without an exception means the key is absent, and the patch value is simply
    // set.
    PyObject* old = PyDict_GetItemWithError(target, key);
    if (!old && PyErr_Occurred()) return false;
    if (old && PyDict_Check(old) && PyDict_Check(value)) {
      // A copy, so that merging never changes a dict the caller handed in.
      PyRef nested = PyRef::steal(PyDict_Copy(old));
      if (!nested || !merge_into(nested.get(), value)) return false;
      if (PyDict_SetItem(target, key, nested.get()) < 0) return false;
    } else if (PyDict_SetItem(target, key, value) < 0) {
      return false;
    }
  }
  return true;
}

// The primary key of the collection's schema from a Python value, with the
// messages `Database.get` uses.
bool primary_key_of(const CollectionInfo& schema, PyObject* pk, ScalarValue& out,
                    const FieldDef*& primary) {
  // Finds the schema field whose path is the single segment named by the primary field and
  // converts pk to that field's type; primary then points at that field.
  if (!schema.primary_field) {
    raise_value_error("collection has no primary key");
    return false;
  }
  for (const FieldDef& field : schema.current().fields) {
    if (field.path.is_single(*schema.primary_field)) {
      primary = &field;
      return scalar_from_py(pk, field.field_type, out);
    }
  }
  raise_value_error("primary field not in schema");
  return false;
}

// Number of read-merge-write rounds mc_update tries before it gives up with RuntimeError.
constexpr int kMaxUpdateAttempts = 1000;

constexpr Signature<2> kUpdate{"update", {{{"pk", ArgKind::Any}, {"patch", ArgKind::Any}}}};

// Reads the row, merges the patch into it and writes the result. The read
// and the merge run without any lock (the merge may run Python code); the
// write then checks, under exclusive access, that the row is still the one
// that was read, and otherwise starts over from the newer row. So a patch is
// never applied to a stale row and no concurrent change is lost, whoever
// made it. Inside an open transaction of this thread the same steps run in
// the transaction.
PyObject* mc_update(ModelCollectionObject* self, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames) {
  std::array<PyObject*, 2> a;
  if (!parse_args(kUpdate, args, nargs, kwnames, a)) return nullptr;
  std::string_view name;
  if (!utf8_of(self->name, name)) return nullptr;
  // The engine handle is reached through the DatabaseObject this collection holds.
  SharedHandle& handle = *reinterpret_cast<DatabaseObject*>(self->database)->handle;
  // Resolved once, here only for the key's type and the primary field's name; each attempt builds
  // its row against a schema resolved again.
  Schema schema = resolve_schema(handle, name);
  if (!schema) return nullptr;
  ScalarValue key;
  const FieldDef* primary_def = nullptr;
  if (!primary_key_of(*schema, a[0], key, primary_def)) return nullptr;
  const std::string primary_name = *schema->primary_field;
  // Converted on the first attempt and kept, so a model patch's conversion runs only once however
  // many rounds follow.
  PyRef patch;
  for (int attempt = 0;; ++attempt) {
    // Contention ends after a few rounds; a row that changes on every round
    // (a patch whose conversion writes the row itself) would never settle.
    if (attempt == kMaxUpdateAttempts) {
      PyErr_SetString(PyExc_RuntimeError,
                      "update gave up: the row changed during every attempt to write it");
      return nullptr;
    }
    // Shared access is held only to resolve the name and fetch the row. A missing row, including
    // one deleted between rounds, ends the update with ValueError.
    auto read = with_engine(handle, Access::Shared,
                            [&](Database& engine) -> Result<std::optional<Row>> {
                              QS_ASSIGN_OR_RETURN(uint32_t id,
                                                  engine.resolve_collection_name(name));
                              return engine.get(id, key);
                            });
    if (!read) return nullptr;
    if (!read->ok()) return raise_engine_error(read->error());
    if (!read->value()) return raise_value_error("cannot update missing row");
    // Kept unchanged, to compare with the stored row at write time.
    const Row existing = std::move(*read->value());
    PyRef merged = PyRef::steal(row_to_dict(existing));
    if (!merged) return nullptr;
    if (!patch) {
      // A dict patch is used as given. A model instance is first dumped to a dict, so every key of
      // that dump overwrites the row's value.
      patch = PyDict_Check(a[1])
                  ? PyRef::borrow(a[1])
                  : PyRef::steal(model_to_dict(a[1], self->cls, self->kind, self->plan->shape));
      if (!patch) return nullptr;
    }
    if (!merge_into(merged.get(), patch.get())) return nullptr;
    if (self->kind == ModelKind::Pydantic) {
      // The merged row must still be a valid model; what is written is the
      // validated model's own dump.
      PyRef model = PyRef::steal(dict_to_model(self->cls, self->kind, self->plan->shape,
                                               merged.get(), false));
      if (!model) return nullptr;
      merged = PyRef::steal(model_to_dict(model.get(), self->cls, self->kind, self->plan->shape));
      if (!merged) return nullptr;
    }
    // Resolved again so the row is built against the schema current at this attempt, which may be
    // newer than the one used for the key.
    Schema current = resolve_schema(handle, name);
    if (!current) return nullptr;
    Row row;
    const std::string* primary = current->primary_field ? &*current->primary_field : nullptr;
    if (!row_from_dict(merged.get(), current->current().fields, primary, row)) return nullptr;
    // The primary value must be present and equal in both rows: updating key 7 with patch {id: 8}
    // is refused with ValueError before any write.
    const RowValue* old_key = existing.find(primary_name);
    const RowValue* new_key = row.find(primary_name);
    if (!old_key || !new_key || !(*old_key == *new_key))
      return raise_value_error("update patch cannot change primary field " +
                               render_quoted(primary_name));
    // Under exclusive access the row is read again and compared with existing. A missing or
    // different row returns false and the loop starts over, so a row deleted meanwhile fails the
    // next read as missing.
    auto written = with_engine(handle, Access::Exclusive, [&](Database& engine) -> Result<bool> {
      QS_ASSIGN_OR_RETURN(uint32_t id, engine.resolve_collection_name(name));
      QS_ASSIGN_OR_RETURN(std::optional<Row> now, engine.get(id, key));
      if (!now || !(*now == existing)) return false;
      QS_TRY(engine.insert(id, std::move(row)));
      return true;
    });
    if (!written) return nullptr;
    if (!written->ok()) return raise_engine_error(written->error());
    // False falls through to the next attempt with a fresh read.
    if (written->value()) Py_RETURN_NONE;
    // The row changed since it was read: merge into the newer row.
  }
}

constexpr Signature<2> kWhere{"where", {{{"path", ArgKind::Any}, {"value", ArgKind::Any}}}};

// Fetches the database's collection object by name and calls its where with the unwrapped path;
// the resulting query is wrapped as a ModelQuery with no projection.
PyObject* mc_where(ModelCollectionObject* self, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames) {
  std::array<PyObject*, 2> a;
  if (!parse_args(kWhere, args, nargs, kwnames, a)) return nullptr;
  const ModelsRuntime* rt = models_runtime();
  if (!rt) return nullptr;
  PyRef collection =
      PyRef::steal(call_method(rt->str_collection_method, {self->database, self->name}));
  if (!collection) return nullptr;
  PyRef path = PyRef::steal(unwrap_path(a[0]));
  if (!path) return nullptr;
  PyRef query = PyRef::steal(call_method(rt->str_where, {collection.get(), path.get(), a[1]}));
  if (!query) return nullptr;
  return new_model_query(query.get(), self->cls, nullptr, self->kind, self->plan);
}

constexpr Signature<1> kAll{"all", {{{"fields", ArgKind::Any, true, true}}}};

PyObject* mc_all(ModelCollectionObject* self, PyObject* const* args, Py_ssize_t nargs,
                 PyObject* kwnames) {
  std::array<PyObject*, 1> a;
  if (!parse_args(kAll, args, nargs, kwnames, a)) return nullptr;
  const ModelsRuntime* rt = models_runtime();
  if (!rt) return nullptr;
  // fields is optional and None stands in when it is absent; only a value other than None makes
  // the instances partial.
  PyObject* fields = a[0] ? a[0] : Py_None;
  PyRef collection =
      PyRef::steal(call_method(rt->str_collection_method, {self->database, self->name}));
  if (!collection) return nullptr;
  // fields goes by keyword, named in kwnames_fields.
  PyRef rows =
      PyRef::steal(call_method(rt->str_all, {collection.get(), fields}, rt->kwnames_fields));
  if (!rows) return nullptr;
  return rows_to_models(rows.get(), self->cls, self->kind, *self->plan, fields != Py_None);
}

// Returns a new reference to the stored name.
PyObject* mc_name(ModelCollectionObject* self) {
  Py_INCREF(self->name);
  return self->name;
}

// ---- ModelQuery -------------------------------------------------------------------

PyObject* wrap(ModelQueryObject* self, PyObject* query, PyObject* projection) {
  if (!query) return nullptr;
  PyRef owned = PyRef::steal(query);
  return new_model_query(owned.get(), self->cls, projection, self->kind, self->plan);
}

constexpr Signature<2> kAndWhere{"and_where",
                                 {{{"path", ArgKind::Any}, {"value", ArgKind::Any}}}};

PyObject* mq_and_where(ModelQueryObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
  std::array<PyObject*, 2> a;
  if (!parse_args(kAndWhere, args, nargs, kwnames, a)) return nullptr;
  const ModelsRuntime* rt = models_runtime();
  if (!rt) return nullptr;
  PyRef path = PyRef::steal(unwrap_path(a[0]));
  if (!path) return nullptr;
  // The stored projection carries over to the new query.
  return wrap(self, call_method(rt->str_and_where, {self->query, path.get(), a[1]}),
              self->projection);
}

constexpr Signature<2> kOrderBy{"order_by",
                                {{{"path", ArgKind::Any}, {"desc", ArgKind::Any, true, true}}}};

PyObject* mq_order_by(ModelQueryObject* self, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
  std::array<PyObject*, 2> a;
  if (!parse_args(kOrderBy, args, nargs, kwnames, a)) return nullptr;
  const ModelsRuntime* rt = models_runtime();
  if (!rt) return nullptr;
  PyRef path = PyRef::steal(unwrap_path(a[0]));
  if (!path) return nullptr;
  // desc defaults to False and is passed by keyword, named in kwnames_desc.
  PyObject* desc = a[1] ? a[1] : Py_False;
  return wrap(self,
              call_method(rt->str_order_by, {self->query, path.get(), desc}, rt->kwnames_desc),
              self->projection);
}

constexpr Signature<1> kLimit{"limit", {{{"n", ArgKind::Any}}}};

PyObject* mq_limit(ModelQueryObject* self, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames) {
  std::array<PyObject*, 1> a;
  if (!parse_args(kLimit, args, nargs, kwnames, a)) return nullptr;
  const ModelsRuntime* rt = models_runtime();
  if (!rt) return nullptr;
  // n is handed to the underlying query's limit as given.
  return wrap(self, call_method(rt->str_limit, {self->query, a[0]}), self->projection);
}

constexpr Signature<1> kSelect{"select", {{{"fields", ArgKind::Any}}}};

PyObject* mq_select(ModelQueryObject* self, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames) {
  std::array<PyObject*, 1> a;
  if (!parse_args(kSelect, args, nargs, kwnames, a)) return nullptr;
  PyRef projection;
  // A list becomes a list of unwrapped paths, and any other value is taken as one path.
  // PySequence_Tuple copies the list, so n matches the items walked.
  if (PyList_Check(a[0])) {
    PyRef members = PyRef::steal(PySequence_Tuple(a[0]));
    if (!members) return nullptr;
    const Py_ssize_t n = PyTuple_GET_SIZE(members.get());
    projection = PyRef::steal(PyList_New(n));
    if (!projection) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* path = unwrap_path(PyTuple_GET_ITEM(members.get(), i));
      // On failure the new list still has null slots, which the list's deallocation skips.
      if (!path) return nullptr;
      PyList_SET_ITEM(projection.get(), i, path);
    }
  } else {
    PyRef path = PyRef::steal(unwrap_path(a[0]));
    if (!path) return nullptr;
    projection = PyRef::steal(list_of_one(path.get()));
    if (!projection) return nullptr;
  }
  // Only the projection changes: the underlying query object is shared with this ModelQuery, and
  // the projection is applied when all() runs.
  return new_model_query(self->query, self->cls, projection.get(), self->kind, self->plan);
}

// Returns the underlying query's explain result as is.
PyObject* mq_explain(ModelQueryObject* self) {
  const ModelsRuntime* rt = models_runtime();
  if (!rt) return nullptr;
  return call_method(rt->str_explain, {self->query});
}

PyObject* mq_all(ModelQueryObject* self, PyObject* const* args, Py_ssize_t nargs,
                 PyObject* kwnames) {
  std::array<PyObject*, 1> a;
  if (!parse_args(kAll, args, nargs, kwnames, a)) return nullptr;
  const ModelsRuntime* rt = models_runtime();
  if (!rt) return nullptr;
  // A fields argument other than None overrides the stored projection. With neither, None is
  // passed and full instances are built.
  PyObject* projection = a[0] && a[0] != Py_None ? a[0] : self->projection;
  if (!projection) projection = Py_None;
  PyRef rows =
      PyRef::steal(call_method(rt->str_all, {self->query, projection}, rt->kwnames_fields));
  if (!rows) return nullptr;
  return rows_to_models(rows.get(), self->cls, self->kind, *self->plan, projection != Py_None);
}

// ---- The classes ----------------------------------------------------------------------

constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

template <class Self, PyObject* (*Impl)(Self*, PyObject* const*, Py_ssize_t, PyObject*)>
PyCFunction method() {
  return as_cfunction(fastcall_boundary<Self, Impl>);
}

// Each docstring starts with a signature line ended by "--\n\n", which CPython reads as the
// method's __text_signature__. Py_GenericAlias as __class_getitem__ lets ModelCollection[Book] be
// written at runtime.
PyMethodDef mc_methods[] = {
    {"insert", method<ModelCollectionObject, mc_insert>(), kFast, "insert($self, obj)\n--\n\n"
     "Insert the model instance, or replace the row with its primary key."},
    {"get", method<ModelCollectionObject, mc_get>(), kFast, "get($self, pk_or_obj)\n--\n\n"
     "Read the row with this key (or this instance's key) as a model instance, or None."},
    {"delete", method<ModelCollectionObject, mc_delete>(), kFast,
     "delete($self, pk_or_obj)\n--\n\n"
     "Delete the row with this key (or this instance's key), if there is one."},
    {"update", method<ModelCollectionObject, mc_update>(), kFast,
     "update($self, pk, patch)\n--\n\n"
     "Merge patch (a dict or a model instance) into the row with key pk and write it back."},
    {"where", method<ModelCollectionObject, mc_where>(), kFast,
     "where($self, path, value)\n--\n\n"
     "Start a model query for rows whose field at path equals value."},
    {"all", method<ModelCollectionObject, mc_all>(), kFast, "all($self, *, fields=None)\n--\n\n"
     "Read every row as a model instance; partial instances when fields is given."},
    {"__class_getitem__", Py_GenericAlias, METH_O | METH_CLASS,
     "__class_getitem__($cls, item, /)\n--\n\n"
     "The class parametrised by a model class (as in ModelCollection[Book])."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef mc_getset[] = {
    {"name", getter_boundary<ModelCollectionObject, mc_name>, nullptr,
     "Name of the collection.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef mq_methods[] = {
    {"and_where", method<ModelQueryObject, mq_and_where>(), kFast,
     "and_where($self, path, value)\n--\n\n"
     "Return a new query that also requires the field at path to equal value."},
    {"order_by", method<ModelQueryObject, mq_order_by>(), kFast,
     "order_by($self, path, *, desc=False)\n--\n\n"
     "Return a new query ordered by the field at path, descending when desc is true."},
    {"limit", method<ModelQueryObject, mq_limit>(), kFast, "limit($self, n)\n--\n\n"
     "Return a new query keeping at most n rows."},
    {"select", method<ModelQueryObject, mq_select>(), kFast, "select($self, fields)\n--\n\n"
     "Return a new query whose rows hold only the given fields."},
    {"explain", as_cfunction(noargs_boundary<ModelQueryObject, mq_explain>), METH_NOARGS,
     "explain($self)\n--\n\n"
     "Describe the plan that runs this query."},
    {"all", method<ModelQueryObject, mq_all>(), kFast, "all($self, *, fields=None)\n--\n\n"
     "Run the query and build model instances; partial instances when projected."},
    {"__class_getitem__", Py_GenericAlias, METH_O | METH_CLASS,
     "__class_getitem__($cls, item, /)\n--\n\n"
     "The class parametrised by a model class (as in ModelCollection[Book])."},
    {nullptr, nullptr, 0, nullptr},
};

// The traverse and dealloc slots go with the Py_TPFLAGS_HAVE_GC flag in mc_spec.
PyType_Slot mc_slots[] = {
    {Py_tp_doc, const_cast<char*>("A registered model-backed collection.")},
    {Py_tp_methods, mc_methods},
    {Py_tp_getset, mc_getset},
    {Py_tp_traverse, reinterpret_cast<void*>(model_collection_traverse)},
    {Py_tp_dealloc, reinterpret_cast<void*>(model_collection_dealloc)},
#if PY_VERSION_HEX < 0x030A0000
    {Py_tp_new, reinterpret_cast<void*>(refuse_new)},
#endif
    {0, nullptr},
};

PyType_Slot mq_slots[] = {
    {Py_tp_doc, const_cast<char*>("Query builder that returns model instances.")},
    {Py_tp_methods, mq_methods},
    {Py_tp_traverse, reinterpret_cast<void*>(model_query_traverse)},
    {Py_tp_dealloc, reinterpret_cast<void*>(model_query_dealloc)},
#if PY_VERSION_HEX < 0x030A0000
    {Py_tp_new, reinterpret_cast<void*>(refuse_new)},
#endif
    {0, nullptr},
};

// The part of the name before the dot becomes the class's __module__, so the class reports
// builtins as its module.
PyType_Spec mc_spec = {
    "builtins.ModelCollection", sizeof(ModelCollectionObject), 0,
    kClassFlags | Py_TPFLAGS_HAVE_GC, mc_slots,
};

PyType_Spec mq_spec = {
    "builtins.ModelQuery", sizeof(ModelQueryObject), 0, kClassFlags | Py_TPFLAGS_HAVE_GC,
    mq_slots,
};

}  // namespace

// A new reference to the heap type, or null with an exception set.
PyTypeObject* create_model_collection_type() {
  return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&mc_spec));
}

PyTypeObject* create_model_query_type() {
  return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&mq_spec));
}

// tp_alloc gives raw C memory, so the shared plan pointer is constructed in place and destroyed by
// hand in model_collection_dealloc; database, cls and name are held as strong references.
PyObject* new_model_collection(PyObject* database, PyObject* cls, PyObject* name, ModelKind kind,
                               std::shared_ptr<const ModelPlan> plan) {
  PyTypeObject* type = models_state().model_collection_type;
  auto* self = reinterpret_cast<ModelCollectionObject*>(type->tp_alloc(type, 0));
  if (!self) return nullptr;
  new (&self->plan) std::shared_ptr<const ModelPlan>(std::move(plan));
  Py_INCREF(database);
  self->database = database;
  Py_INCREF(cls);
  self->cls = cls;
  Py_INCREF(name);
  self->name = name;
  self->kind = kind;
  return reinterpret_cast<PyObject*>(self);
}

PyObject* new_model_query(PyObject* query, PyObject* cls, PyObject* projection, ModelKind kind,
                          std::shared_ptr<const ModelPlan> plan) {
  PyTypeObject* type = models_state().model_query_type;
  auto* self = reinterpret_cast<ModelQueryObject*>(type->tp_alloc(type, 0));
  if (!self) return nullptr;
  new (&self->plan) std::shared_ptr<const ModelPlan>(std::move(plan));
  Py_INCREF(query);
  self->query = query;
  Py_INCREF(cls);
  self->cls = cls;
  // projection may be null, meaning no projection, hence Py_XINCREF.
  Py_XINCREF(projection);
  self->projection = projection;
  self->kind = kind;
  return reinterpret_cast<PyObject*>(self);
}

PyObject* unwrap_path(PyObject* path) {
  // A field reference becomes a one-item tuple holding its name; any other value is returned with
  // a new reference.
  if (is_field_ref(path)) return PyTuple_Pack(1, reinterpret_cast<FieldRefObject*>(path)->name);
  Py_INCREF(path);
  return path;
}

PyObject* rows_to_models(PyObject* rows, PyObject* cls, ModelKind kind, const ModelPlan& plan,
                         bool partial) {
  if (!PyList_Check(rows)) {
    PyErr_Format(PyExc_TypeError, "all() expected a list of rows, not %.200s",
                 Py_TYPE(rows)->tp_name);
    return nullptr;
  }
  // Stops at the first row that fails. The slots not yet set are null, and out releases the
  // partial list.
  const Py_ssize_t n = PyList_GET_SIZE(rows);
  PyRef out = PyRef::steal(PyList_New(n));
  if (!out) return nullptr;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* model = row_to_model(PyList_GET_ITEM(rows, i), cls, kind, plan, partial, "all");
    if (!model) return nullptr;
    PyList_SET_ITEM(out.get(), i, model);
  }
  return out.release();
}

int model_collection_traverse(PyObject* obj, visitproc visit, void* arg) {
  auto* self = reinterpret_cast<ModelCollectionObject*>(obj);
  // The type is visited because each instance holds a reference to its heap type, which dealloc
  // releases; the plan is a C++ object and is not visited.
  Py_VISIT(Py_TYPE(obj));
  Py_VISIT(self->database);
  Py_VISIT(self->cls);
  return 0;
}

// Untracks before clearing, so the collector never sees half-cleared fields. The type is read
// first because tp_free releases the object's memory, and its reference is dropped last.
void model_collection_dealloc(PyObject* obj) {
  auto* self = reinterpret_cast<ModelCollectionObject*>(obj);
  PyTypeObject* type = Py_TYPE(obj);
  PyObject_GC_UnTrack(obj);
  self->plan.~shared_ptr();
  Py_CLEAR(self->database);
  Py_CLEAR(self->cls);
  Py_CLEAR(self->name);
  type->tp_free(obj);
  Py_DECREF(type);
}

// Like model_collection_traverse, but also visits the projection, which Py_VISIT skips when null.
int model_query_traverse(PyObject* obj, visitproc visit, void* arg) {
  auto* self = reinterpret_cast<ModelQueryObject*>(obj);
  Py_VISIT(Py_TYPE(obj));
  Py_VISIT(self->query);
  Py_VISIT(self->cls);
  Py_VISIT(self->projection);
  return 0;
}

void model_query_dealloc(PyObject* obj) {
  auto* self = reinterpret_cast<ModelQueryObject*>(obj);
  PyTypeObject* type = Py_TYPE(obj);
  PyObject_GC_UnTrack(obj);
  self->plan.~shared_ptr();
  Py_CLEAR(self->query);
  Py_CLEAR(self->cls);
  Py_CLEAR(self->projection);
  type->tp_free(obj);
  Py_DECREF(type);
}

}  // namespace quill::py
