/*
 * Defines the AsyncModelCollection and AsyncModelQuery classes and the async_collection,
 * async_plan and async_apply functions of the models submodule. Most methods prepare their
 * arguments on the calling thread (a model to a dict, an instance to its key, a path through
 * unwrap_path). They then call a method named by an interned string of the ModelsRuntime on the
 * database or an underlying query object, and return that call's result. get instead hands an
 * engine lookup to RunAsync::call and builds the instance in its second callback; update runs a
 * synchronous twin's update in a ModelCallJob; all passes a ModelRows adapter to
 * async_all_adapted. Each query method returns a new AsyncModelQuery that carries the class, kind,
 * plan and projection forward; none changes self.
 */
#include "binding/async_models.h"

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "binding/args.h"
#include "binding/async_util.h"
#include "binding/boundary.h"
#include "binding/class_flags.h"
#include "binding/database.h"
#include "binding/errors.h"
#include "binding/models_classes.h"
#include "binding/models_catalog.h"
#include "binding/models_convert.h"
#include "binding/models_module.h"
#include "binding/models_state.h"
#include "binding/module_state.h"
#include "binding/query.h"
#include "binding/row_values.h"

namespace quill::py {
namespace {

// Calls the method `name` on the first argument with the rest as arguments; at most five fit in
// argv. When kwnames is given, its names label the trailing arguments: three arguments with a
// one-name tuple pass the target and one more positionally and the last by keyword.
PyObject* call_method(PyObject* name, std::initializer_list<PyObject*> args,
                      PyObject* kwnames = nullptr) {
  std::array<PyObject*, 5> argv{};
  size_t n = 0;
  for (PyObject* a : args) argv[n++] = a;
  const size_t positional = kwnames ? n - static_cast<size_t>(PyTuple_GET_SIZE(kwnames)) : n;
  return PyObject_VectorcallMethod(name, argv.data(), positional, kwnames);
}

// The memory from tp_alloc is raw, so the shared_ptr is constructed in place; query and cls gain
// new references, and a null projection means no projection.
PyObject* new_async_model_query(PyObject* query, PyObject* cls, PyObject* projection,
                                ModelKind kind, std::shared_ptr<const ModelPlan> plan) {
  PyTypeObject* type = models_state().async_model_query_type;
  auto* self = reinterpret_cast<ModelQueryObject*>(type->tp_alloc(type, 0));
  if (!self) return nullptr;
  new (&self->plan) std::shared_ptr<const ModelPlan>(std::move(plan));
  Py_INCREF(query);
  self->query = query;
  Py_INCREF(cls);
  self->cls = cls;
  Py_XINCREF(projection);
  self->projection = projection;
  self->kind = kind;
  return reinterpret_cast<PyObject*>(self);
}

// The key of `pk_or_obj`: its primary-field attribute when it is an
// instance of the model class, else the object itself. New reference.
PyObject* key_of(PyObject* cls, PyObject* pk_or_obj) {
  // An exact int or str is taken as a key without an isinstance check; any other object is a key
  // only when it is not an instance of cls, and an instance yields its primary-field attribute.
  const int is_instance = PyLong_CheckExact(pk_or_obj) || PyUnicode_CheckExact(pk_or_obj)
                              ? 0
                              : PyObject_IsInstance(pk_or_obj, cls);
  // A negative result from PyObject_IsInstance means an exception is set.
  if (is_instance < 0) return nullptr;
  // Turned into a new reference so both branches return an owned object.
  if (!is_instance) return PyRef::borrow(pk_or_obj).release();
  std::string primary;
  if (!primary_field_of(cls, primary)) return nullptr;
  return PyObject_GetAttrString(pk_or_obj, primary.c_str());
}

// Row dicts to model instances, on the worker.
class ModelRows final : public RowsAdapter {
 public:
  ModelRows(PyObject* cls, ModelKind kind, std::shared_ptr<const ModelPlan> plan, bool partial)
      : cls_(PyRef::borrow(cls)), kind_(kind), plan_(std::move(plan)), partial_(partial) {}
  // Builds full instances, or partial ones when partial_ is set, from the row dicts through
  // rows_to_models.
  PyObject* adapt(PyObject* rows) override {
    return rows_to_models(rows, cls_.get(), kind_, *plan_, partial_);
  }

 private:
  // A strong reference, so the class outlives the pending work.
  PyRef cls_;
  ModelKind kind_;
  std::shared_ptr<const ModelPlan> plan_;
  bool partial_;
};

// Runs a method of a synchronous `ModelCollection` on a worker thread.
class ModelCallJob final : public AsyncJob {
 public:
  ModelCallJob(PyRef target, PyObject* method, PyRef arg0, PyRef arg1)
      : target_(std::move(target)), method_(method), arg0_(std::move(arg0)), arg1_(std::move(arg1)) {}
  // The target is the first vector entry, so the method receives arg0 and arg1 as its two
  // positional arguments.
  PyObject* run() override { return call_method(method_, {target_.get(), arg0_.get(), arg1_.get()}); }

 private:
  PyRef target_;
  PyObject* method_;  // an interned name, kept by the models runtime
  PyRef arg0_;
  PyRef arg1_;
};

// ---- AsyncModelCollection -------------------------------------------------------

constexpr Signature<1> kInsert{"insert", {{{"obj", ArgKind::Any}}}};

PyObject* amc_insert(ModelCollectionObject* self, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) {
  std::array<PyObject*, 1> a;
  if (!parse_args(kInsert, args, nargs, kwnames, a)) return nullptr;
  const ModelsRuntime* rt = models_runtime();
  if (!rt) return nullptr;
  // The dict is built here, on the calling thread, and only then handed to the database's insert
  // method along with the collection name.
  PyRef row = PyRef::steal(model_to_dict(a[0], self->cls, self->kind, self->plan->shape));
  if (!row) return nullptr;
  return call_method(rt->str_insert, {self->database, self->name, row.get()});
}

constexpr Signature<1> kGet{"get", {{{"pk_or_obj", ArgKind::Any}}}};

PyObject* amc_get(ModelCollectionObject* self, PyObject* const* args, Py_ssize_t nargs,
                  PyObject* kwnames) {
  std::array<PyObject*, 1> a;
  if (!parse_args(kGet, args, nargs, kwnames, a)) return nullptr;
  std::string_view name;
  // The view points into the Python str, so the engine callback below captures a std::string copy
  // instead of the view.
  if (!utf8_of(self->name, name)) return nullptr;
  PyRef pk = PyRef::steal(key_of(self->cls, a[0]));
  if (!pk) return nullptr;
  const std::shared_ptr<SharedHandle>& handle =
      reinterpret_cast<DatabaseObject*>(self->database)->handle;
  // Resolved before any work is queued, so the key can be checked against the schema at once; a
  // false schema returns with the exception already set.
  Schema schema = resolve_schema(*handle, name);
  if (!schema) return nullptr;
  ScalarValue key;
  // A key of the wrong type therefore fails in this call rather than in the engine callback.
  if (!primary_key_from_py(*schema, pk.get(), key)) return nullptr;
  // The first callback runs against the engine, resolving the name to an id and reading the row by
  // key; the second turns its result into a raised engine error, None, or a full model instance
  // (partial is false).
  return RunAsync::call(
      handle, Access::Shared, EngineWork::Brief,
      [name = std::string(name),
       key = std::move(key)](Database& engine) -> Result<std::optional<Row>> {
        QS_ASSIGN_OR_RETURN(uint32_t id, engine.resolve_collection_name(name));
        return engine.get(id, key);
      },
      [cls = PyRef::borrow(self->cls), kind = self->kind,
       plan = self->plan](const Result<std::optional<Row>>& found) -> PyObject* {
        if (!found.ok()) return raise_engine_error(found.error());
        if (!found.value()) Py_RETURN_NONE;
        PyRef row = PyRef::steal(row_to_dict(*found.value()));
        if (!row) return nullptr;
        return dict_to_model(cls.get(), kind, plan->shape, row.get(), false);
      });
}

constexpr Signature<1> kDelete{"delete", {{{"pk_or_obj", ArgKind::Any}}}};

PyObject* amc_delete(ModelCollectionObject* self, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) {
  std::array<PyObject*, 1> a;
  if (!parse_args(kDelete, args, nargs, kwnames, a)) return nullptr;
  const ModelsRuntime* rt = models_runtime();
  if (!rt) return nullptr;
  PyRef key = PyRef::steal(key_of(self->cls, a[0]));
  if (!key) return nullptr;
  // As with get, an instance is reduced to its key before the database's delete method is called.
  return call_method(rt->str_delete, {self->database, self->name, key.get()});
}

constexpr Signature<2> kUpdate{"update", {{{"pk", ArgKind::Any}, {"patch", ArgKind::Any}}}};

// The read, merge and checked write of `ModelCollection.update` (which
// starts over when the row changed meanwhile) runs as one job on a worker:
// its merge calls Python code between the engine steps.
PyObject* amc_update(ModelCollectionObject* self, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) {
  std::array<PyObject*, 2> a;
  if (!parse_args(kUpdate, args, nargs, kwnames, a)) return nullptr;
  const ModelsRuntime* rt = models_runtime();
  if (!rt) return nullptr;
  // A synchronous twin over the same handle; its `update` works on the
  // engine directly, so the asynchronous database serves it as well.
  PyRef twin =
      PyRef::steal(new_model_collection(self->database, self->cls, self->name, self->kind,
                                        self->plan));
  if (!twin) return nullptr;
  // Interned on the first call and reused afterwards for the life of the process.
  static PyObject* const update_name = PyUnicode_InternFromString("update");  // kept for good
  if (!update_name) return nullptr;
  // The job owns the twin and both arguments; a[0] and a[1] are borrowed from the call and gain
  // references here.
  return start_async(std::make_unique<ModelCallJob>(std::move(twin), update_name,
                                                    PyRef::borrow(a[0]), PyRef::borrow(a[1])));
}

constexpr Signature<2> kWhere{"where", {{{"path", ArgKind::Any}, {"value", ArgKind::Any}}}};

PyObject* amc_where(ModelCollectionObject* self, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames) {
  std::array<PyObject*, 2> a;
  if (!parse_args(kWhere, args, nargs, kwnames, a)) return nullptr;
  const ModelsRuntime* rt = models_runtime();
  if (!rt) return nullptr;
  // The database's collection object for this name; the where query is built on it and wrapped
  // with no projection.
  PyRef collection =
      PyRef::steal(call_method(rt->str_collection_method, {self->database, self->name}));
  if (!collection) return nullptr;
  PyRef path = PyRef::steal(unwrap_path(a[0]));
  if (!path) return nullptr;
  PyRef query = PyRef::steal(call_method(rt->str_where, {collection.get(), path.get(), a[1]}));
  if (!query) return nullptr;
  return new_async_model_query(query.get(), self->cls, nullptr, self->kind, self->plan);
}

constexpr Signature<1> kAll{"all", {{{"fields", ArgKind::Any, true, true}}}};

PyObject* amc_all(ModelCollectionObject* self, PyObject* const* args, Py_ssize_t nargs,
                  PyObject* kwnames) {
  std::array<PyObject*, 1> a;
  if (!parse_args(kAll, args, nargs, kwnames, a)) return nullptr;
  const ModelsRuntime* rt = models_runtime();
  if (!rt) return nullptr;
  // fields is keyword-only; omitted means None, and only a non-None value makes the instances
  // partial.
  PyObject* fields = a[0] ? a[0] : Py_None;
  PyRef collection =
      PyRef::steal(call_method(rt->str_collection_method, {self->database, self->name}));
  if (!collection) return nullptr;
  return async_all_adapted(
      collection.get(), fields,
      std::make_shared<ModelRows>(self->cls, self->kind, self->plan, fields != Py_None));
}

PyObject* amc_name(ModelCollectionObject* self) { return PyRef::borrow(self->name).release(); }

// ---- AsyncModelQuery -----------------------------------------------------------------

PyObject* wrap(ModelQueryObject* self, PyObject* query, PyObject* projection) {
  // A null query means the runtime call raised; the exception passes through unchanged.
  if (!query) return nullptr;
  PyRef owned = PyRef::steal(query);
  // new_async_model_query takes its own reference, and `owned` drops the call's reference when
  // this returns.
  return new_async_model_query(owned.get(), self->cls, projection, self->kind, self->plan);
}

constexpr Signature<2> kAndWhere{"and_where",
                                 {{{"path", ArgKind::Any}, {"value", ArgKind::Any}}}};

PyObject* amq_and_where(ModelQueryObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  std::array<PyObject*, 2> a;
  if (!parse_args(kAndWhere, args, nargs, kwnames, a)) return nullptr;
  const ModelsRuntime* rt = models_runtime();
  if (!rt) return nullptr;
  PyRef path = PyRef::steal(unwrap_path(a[0]));
  if (!path) return nullptr;
  // The projection chosen earlier by select is carried into the new query.
  return wrap(self, call_method(rt->str_and_where, {self->query, path.get(), a[1]}),
              self->projection);
}

constexpr Signature<2> kOrderBy{"order_by",
                                {{{"path", ArgKind::Any}, {"desc", ArgKind::Any, true, true}}}};

PyObject* amq_order_by(ModelQueryObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
  std::array<PyObject*, 2> a;
  if (!parse_args(kOrderBy, args, nargs, kwnames, a)) return nullptr;
  const ModelsRuntime* rt = models_runtime();
  if (!rt) return nullptr;
  PyRef path = PyRef::steal(unwrap_path(a[0]));
  if (!path) return nullptr;
  // desc is optional and keyword-only; it defaults to False and reaches the query's order_by by
  // keyword through kwnames_desc.
  PyObject* desc = a[1] ? a[1] : Py_False;
  return wrap(self,
              call_method(rt->str_order_by, {self->query, path.get(), desc}, rt->kwnames_desc),
              self->projection);
}

constexpr Signature<1> kLimit{"limit", {{{"n", ArgKind::Any}}}};

PyObject* amq_limit(ModelQueryObject* self, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames) {
  std::array<PyObject*, 1> a;
  if (!parse_args(kLimit, args, nargs, kwnames, a)) return nullptr;
  const ModelsRuntime* rt = models_runtime();
  if (!rt) return nullptr;
  return wrap(self, call_method(rt->str_limit, {self->query, a[0]}), self->projection);
}

constexpr Signature<1> kSelect{"select", {{{"fields", ArgKind::Any}}}};

PyObject* amq_select(ModelQueryObject* self, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) {
  std::array<PyObject*, 1> a;
  if (!parse_args(kSelect, args, nargs, kwnames, a)) return nullptr;
  PyRef projection;
  // Only a list is taken as several fields; any other object, a tuple included, is treated as a
  // single path.
  if (PyList_Check(a[0])) {
    // A tuple snapshot of the list, so the loop reads a fixed set of members even if the list
    // changes meanwhile.
    PyRef members = PyRef::steal(PySequence_Tuple(a[0]));
    if (!members) return nullptr;
    const Py_ssize_t n = PyTuple_GET_SIZE(members.get());
    projection = PyRef::steal(PyList_New(n));
    if (!projection) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* path = unwrap_path(PyTuple_GET_ITEM(members.get(), i));
      if (!path) return nullptr;
      // PyList_SET_ITEM steals the new path reference; if a later member fails, the list is freed
      // with its unset slots still null.
      PyList_SET_ITEM(projection.get(), i, path);
    }
  } else {
    PyRef path = PyRef::steal(unwrap_path(a[0]));
    if (!path) return nullptr;
    projection = PyRef::steal(PyList_New(1));
    if (!projection) return nullptr;
    // release hands the reference over to the list, which steals it.
    PyList_SET_ITEM(projection.get(), 0, path.release());
  }
  // The same underlying query is reused; only the projection changes, replacing any earlier
  // select.
  return new_async_model_query(self->query, self->cls, projection.get(), self->kind, self->plan);
}

PyObject* amq_explain(ModelQueryObject* self) {
  const ModelsRuntime* rt = models_runtime();
  if (!rt) return nullptr;
  return call_method(rt->str_explain, {self->query});
}

PyObject* amq_all(ModelQueryObject* self, PyObject* const* args, Py_ssize_t nargs,
                  PyObject* kwnames) {
  std::array<PyObject*, 1> a;
  if (!parse_args(kAll, args, nargs, kwnames, a)) return nullptr;
  // An explicit non-None fields argument wins over the stored projection: q.select("title").all()
  // projects "title", but q.all(fields=["isbn"]) on that query projects "isbn".
  PyObject* projection = a[0] && a[0] != Py_None ? a[0] : self->projection;
  // With neither given, None is passed and full instances are built.
  if (!projection) projection = Py_None;
  return async_all_adapted(
      self->query, projection,
      std::make_shared<ModelRows>(self->cls, self->kind, self->plan, projection != Py_None));
}

// ---- The classes ----------------------------------------------------------------------

constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

// Adapts a fast-call implementation through fastcall_boundary to the PyCFunction form a
// PyMethodDef stores.
template <class Self, PyObject* (*Impl)(Self*, PyObject* const*, Py_ssize_t, PyObject*)>
PyCFunction method() {
  return as_cfunction(fastcall_boundary<Self, Impl>);
}

// Each docstring opens with a signature line followed by "--" and a blank line, the form from
// which Python reads a text signature.
PyMethodDef amc_methods[] = {
    {"insert", method<ModelCollectionObject, amc_insert>(), kFast, "insert($self, obj)\n--\n\n"
     "Insert the model instance, or replace the row with its primary key."},
    {"get", method<ModelCollectionObject, amc_get>(), kFast, "get($self, pk_or_obj)\n--\n\n"
     "Read the row with this key (or this instance's key) as a model instance, or None."},
    {"delete", method<ModelCollectionObject, amc_delete>(), kFast,
     "delete($self, pk_or_obj)\n--\n\n"
     "Delete the row with this key (or this instance's key), if there is one."},
    {"update", method<ModelCollectionObject, amc_update>(), kFast,
     "update($self, pk, patch)\n--\n\n"
     "Merge patch (a dict or a model instance) into the row with key pk and write it back."},
    {"where", method<ModelCollectionObject, amc_where>(), kFast,
     "where($self, path, value)\n--\n\n"
     "Start a model query for rows whose field at path equals value."},
    {"all", method<ModelCollectionObject, amc_all>(), kFast,
     "all($self, *, fields=None)\n--\n\n"
     "Read every row as a model instance; partial instances when fields is given."},
    {"__class_getitem__", Py_GenericAlias, METH_O | METH_CLASS,
     "__class_getitem__($cls, item, /)\n--\n\n"
     "The class parametrised by a model class (as in ModelCollection[Book])."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef amc_getset[] = {
    {"name", getter_boundary<ModelCollectionObject, amc_name>, nullptr,
     "Name of the collection.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef amq_methods[] = {
    {"and_where", method<ModelQueryObject, amq_and_where>(), kFast,
     "and_where($self, path, value)\n--\n\n"
     "Return a new query that also requires the field at path to equal value."},
    {"order_by", method<ModelQueryObject, amq_order_by>(), kFast,
     "order_by($self, path, *, desc=False)\n--\n\n"
     "Return a new query ordered by the field at path, descending when desc is true."},
    {"limit", method<ModelQueryObject, amq_limit>(), kFast, "limit($self, n)\n--\n\n"
     "Return a new query keeping at most n rows."},
    {"select", method<ModelQueryObject, amq_select>(), kFast, "select($self, fields)\n--\n\n"
     "Return a new query whose rows hold only the given fields."},
    {"explain", as_cfunction(noargs_boundary<ModelQueryObject, amq_explain>), METH_NOARGS,
     "explain($self)\n--\n\n"
     "Describe the plan that runs this query."},
    {"all", method<ModelQueryObject, amq_all>(), kFast, "all($self, *, fields=None)\n--\n\n"
     "Run the query and build model instances; partial instances when projected."},
    {"__class_getitem__", Py_GenericAlias, METH_O | METH_CLASS,
     "__class_getitem__($cls, item, /)\n--\n\n"
     "The class parametrised by a model class (as in ModelCollection[Book])."},
    {nullptr, nullptr, 0, nullptr},
};

// The objects hold references to the database, class and name, so the type is collected by the GC
// and supplies a traverse slot.
PyType_Slot amc_slots[] = {
    {Py_tp_doc, const_cast<char*>("Async model-backed collection (see [`AsyncDatabase`]).")},
    {Py_tp_methods, amc_methods},
    {Py_tp_getset, amc_getset},
    {Py_tp_traverse, reinterpret_cast<void*>(model_collection_traverse)},
    {Py_tp_dealloc, reinterpret_cast<void*>(model_collection_dealloc)},
#if PY_VERSION_HEX < 0x030A0000
    {Py_tp_new, reinterpret_cast<void*>(refuse_new)},
#endif
    {0, nullptr},
};

PyType_Slot amq_slots[] = {
    {Py_tp_doc, const_cast<char*>("Async query builder returning model instances.")},
    {Py_tp_methods, amq_methods},
    {Py_tp_traverse, reinterpret_cast<void*>(model_query_traverse)},
    {Py_tp_dealloc, reinterpret_cast<void*>(model_query_dealloc)},
#if PY_VERSION_HEX < 0x030A0000
    {Py_tp_new, reinterpret_cast<void*>(refuse_new)},
#endif
    {0, nullptr},
};

// PyType_FromSpec takes the part before the last dot of the name as the class's module.
PyType_Spec amc_spec = {
    "builtins.AsyncModelCollection", sizeof(ModelCollectionObject), 0,
    kClassFlags | Py_TPFLAGS_HAVE_GC, amc_slots,
};

PyType_Spec amq_spec = {
    "builtins.AsyncModelQuery", sizeof(ModelQueryObject), 0, kClassFlags | Py_TPFLAGS_HAVE_GC,
    amq_slots,
};

// ---- Functions of the `models` submodule ----------------------------------------------

bool check_async_database(const char* function, PyObject* db) {
  // An exact type comparison, so a subclass of AsyncDatabase is refused; %.200s caps the reported
  // type name at 200 characters.
  if (Py_TYPE(db) == module_state().async_database_type) return true;
  PyErr_Format(PyExc_TypeError, "%s() argument 'db' must be AsyncDatabase, not %.200s", function,
               Py_TYPE(db)->tp_name);
  return false;
}

constexpr Signature<2> kAsyncCollection{"async_collection",
                                        {{{"db", ArgKind::Any}, {"model_cls", ArgKind::Any}}}};

// The whole of `collection` (derivation, then registration or the catalog
// check) on the calling thread; the result is returned at once.
PyObject* models_async_collection(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
  std::array<PyObject*, 2> a;
  if (!parse_args(kAsyncCollection, args, nargs, kwnames, a)) return nullptr;
  if (!check_async_database(kAsyncCollection.function, a[0])) return nullptr;
  ModelCollectionSpec spec;
  if (!model_collection_spec_of(a[1], spec)) return nullptr;
  SharedHandle& handle = *reinterpret_cast<DatabaseObject*>(a[0])->handle;
  // A false result leaves its exception set and no collection object is made.
  if (!ensure_model_collection(handle, spec.name, spec.primary_field, spec.plan->shape.defs,
                               spec.indexes))
    return nullptr;
  // "replace" turns bytes that are not valid UTF-8 into U+FFFD instead of failing.
  PyRef name = PyRef::steal(PyUnicode_DecodeUTF8(
      spec.name.data(), static_cast<Py_ssize_t>(spec.name.size()), "replace"));
  if (!name) return nullptr;
  return new_async_model_collection(a[0], a[1], name.get(), spec.kind, std::move(spec.plan));
}

constexpr Signature<3> kAsyncApply{"async_apply",
                                   {{{"db", ArgKind::Any},
                                     {"model_cls", ArgKind::Any},
                                     {"force", ArgKind::Bool, true, true}}}};

// The awaitable of the database's `register_schema_version`.
PyObject* models_async_apply(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  std::array<PyObject*, 3> a;
  if (!parse_args(kAsyncApply, args, nargs, kwnames, a)) return nullptr;
  if (!check_async_database(kAsyncApply.function, a[0])) return nullptr;
  const ModelsRuntime* rt = models_runtime();
  if (!rt) return nullptr;
  ModelSchemaTexts texts;
  if (!model_schema_texts_of(a[1], texts)) return nullptr;
  // force is optional and keyword-only; omitted means False.
  PyObject* force = a[2] ? a[2] : Py_False;
  // argv[0] is the database, the method's target; the three schema texts follow positionally and
  // force comes last, named by kwnames_force, so nargs is 4 of 5 entries.
  PyObject* argv[] = {a[0], texts.name.get(), texts.fields_json.get(), texts.indexes_json.get(),
                      force};
  return PyObject_VectorcallMethod(rt->str_register_schema_version, argv, 4, rt->kwnames_force);
}

constexpr Signature<2> kAsyncPlan{"async_plan",
                                  {{{"db", ArgKind::Any}, {"model_cls", ArgKind::Any}}}};

// The awaitable of the database's `plan_schema_version`.
PyObject* models_async_plan(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  std::array<PyObject*, 2> a;
  if (!parse_args(kAsyncPlan, args, nargs, kwnames, a)) return nullptr;
  if (!check_async_database(kAsyncPlan.function, a[0])) return nullptr;
  const ModelsRuntime* rt = models_runtime();
  if (!rt) return nullptr;
  ModelSchemaTexts texts;
  if (!model_schema_texts_of(a[1], texts)) return nullptr;
  PyObject* argv[] = {a[0], texts.name.get(), texts.fields_json.get(), texts.indexes_json.get()};
  // The same call without force: four positional entries, the database first.
  return PyObject_VectorcallMethod(rt->str_plan_schema_version, argv, 4, nullptr);
}

// As method, but for module-level functions, whose self is the module object.
template <PyObject* (*Impl)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*)>
PyCFunction function() {
  return as_cfunction(fastcall_boundary<PyObject, Impl>);
}

PyMethodDef async_collection_def = {"async_collection", function<models_async_collection>(),
                                    kFast, "async_collection(db, model_cls)\n--\n\n"
                                    "As collection, for an AsyncDatabase; the "
                                    "AsyncModelCollection comes at once."};
PyMethodDef async_plan_def = {"async_plan", function<models_async_plan>(), kFast,
                              "async_plan(db, model_cls)\n--\n\n"
                              "As plan, for an AsyncDatabase."};
PyMethodDef async_apply_def = {"async_apply", function<models_async_apply>(), kFast,
                               "async_apply(db, model_cls, *, force=False)\n--\n\n"
                               "As apply, for an AsyncDatabase."};

}  // namespace

// The definitions are static, so the returned pointers stay valid for the life of the process.
PyMethodDef* async_collection_function() { return &async_collection_def; }
PyMethodDef* async_plan_function() { return &async_plan_def; }
PyMethodDef* async_apply_function() { return &async_apply_def; }

// Null with an exception set when PyType_FromSpec fails.
PyTypeObject* create_async_model_collection_type() {
  return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&amc_spec));
}

PyTypeObject* create_async_model_query_type() {
  return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&amq_spec));
}

// Mirrors new_async_model_query: the plan is placed in raw memory and the database, class and name
// each gain a reference held by the object.
PyObject* new_async_model_collection(PyObject* database, PyObject* cls, PyObject* name,
                                     ModelKind kind, std::shared_ptr<const ModelPlan> plan) {
  PyTypeObject* type = models_state().async_model_collection_type;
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

}  // namespace quill::py
