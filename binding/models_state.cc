/*
 * Keeps the model layer's process-wide state: the seven submodule classes, lazily imported
 * standard-library objects and interned names, and a cache of plans derived per model class.
 * Classes and runtime objects are each built into a local struct and copied into the global only
 * when every step succeeded, so a failed build is released and a later call starts over. The plan
 * cache is keyed by class address, and a weak-reference callback removes each entry when its class
 * is destroyed. pydantic.BaseModel is looked up in sys.modules only once the runtime objects
 * exist.
 */
#include "binding/models_state.h"

#include <unordered_map>
#include <utility>

#include "binding/async_models.h"
#include "binding/models_classes.h"
#include "binding/models_specs.h"

namespace quill::py {
namespace {

ModelsState g_types;
bool g_types_filled = false;

ModelsRuntime g_runtime;
bool g_runtime_filled = false;

void drop_types(ModelsState& s) {
  // build_types stops at the first failure and leaves the later slots null, so the XDECREF form
  // handles a partly built state.
  PyTypeObject* types[] = {s.model_collection_type,     s.model_query_type,
                           s.async_model_collection_type, s.async_model_query_type,
                           s.index_spec_type,           s.constraint_spec_type,
                           s.field_ref_type};
  for (PyTypeObject* t : types) Py_XDECREF(reinterpret_cast<PyObject*>(t));
  s = ModelsState();
}

// Returns -1 at the first class that fails, with its exception still set; the caller then releases
// the classes made so far.
int build_types(ModelsState& s) {
  if (!(s.model_collection_type = create_model_collection_type())) return -1;
  if (!(s.model_query_type = create_model_query_type())) return -1;
  if (!(s.async_model_collection_type = create_async_model_collection_type())) return -1;
  if (!(s.async_model_query_type = create_async_model_query_type())) return -1;
  if (!(s.index_spec_type = create_index_spec_type())) return -1;
  if (!(s.constraint_spec_type = create_constraint_spec_type())) return -1;
  if (!(s.field_ref_type = create_field_ref_type())) return -1;
  return 0;
}

// Returns a new reference or null with an exception set; the module reference is released on
// return either way.
PyObject* import_attr(const char* module, const char* name) {
  PyRef mod = PyRef::steal(PyImport_ImportModule(module));
  if (!mod) return nullptr;
  return PyObject_GetAttrString(mod.get(), name);
}

void drop_runtime(ModelsRuntime& r) {
  PyObject** fields[] = {
      &r.get_type_hints, &r.get_origin, &r.get_args, &r.annotated, &r.union_form,
      &r.union_type, &r.none_type, &r.is_dataclass, &r.asdict, &r.dataclass_fields,
      &r.enum_class, &r.class_var, &r.init_var,
      &r.sys_modules, &r.base_model, &r.str_include_extras, &r.str_members,
      &r.str_value, &r.str_name, &r.str_dunder_name, &r.str_primary_key, &r.str_indexes,
      &r.str_collection, &r.str_dataclass_fields, &r.str_field_type, &r.str_model_dump,
      &r.str_model_validate, &r.str_model_construct, &r.str_insert, &r.str_get,
      &r.str_delete, &r.str_collection_method, &r.str_where, &r.str_and_where,
      &r.str_order_by, &r.str_limit, &r.str_explain, &r.str_all,
      &r.str_register_schema_version, &r.str_plan_schema_version, &r.kwnames_fields,
      &r.kwnames_desc, &r.kwnames_force, &r.kwnames_include_extras, &r.empty_tuple};
  // Py_CLEAR nulls each slot, so a struct that was partly filled or already dropped can be dropped
  // again.
  for (PyObject** f : fields) Py_CLEAR(*f);
}

int intern(PyObject*& slot, const char* text) {
  slot = PyUnicode_InternFromString(text);
  return slot ? 0 : -1;
}

int build_runtime(ModelsRuntime& r) {
  if (!(r.get_type_hints = import_attr("typing", "get_type_hints"))) return -1;
  if (!(r.get_origin = import_attr("typing", "get_origin"))) return -1;
  if (!(r.get_args = import_attr("typing", "get_args"))) return -1;
  if (!(r.annotated = import_attr("typing", "Annotated"))) return -1;
  if (!(r.union_form = import_attr("typing", "Union"))) return -1;
  if (!(r.union_type = import_attr("types", "UnionType"))) return -1;
  if (!(r.none_type = import_attr("types", "NoneType"))) return -1;
  if (!(r.is_dataclass = import_attr("dataclasses", "is_dataclass"))) return -1;
  if (!(r.asdict = import_attr("dataclasses", "asdict"))) return -1;
  if (!(r.dataclass_fields = import_attr("dataclasses", "fields"))) return -1;
  if (!(r.enum_class = import_attr("enum", "Enum"))) return -1;
  if (!(r.class_var = import_attr("typing", "ClassVar"))) return -1;
  if (!(r.init_var = import_attr("dataclasses", "InitVar"))) return -1;
  if (!(r.sys_modules = import_attr("sys", "modules"))) return -1;
  const std::pair<PyObject**, const char*> names[] = {
      {&r.str_include_extras, "include_extras"},
      {&r.str_members, "__members__"},
      {&r.str_value, "value"},
      {&r.str_name, "name"},
      {&r.str_dunder_name, "__name__"},
      {&r.str_primary_key, "__quillstore_primary_key__"},
      {&r.str_indexes, "__quillstore_indexes__"},
      {&r.str_collection, "__quillstore_collection__"},
      {&r.str_dataclass_fields, "__dataclass_fields__"},
      {&r.str_field_type, "_field_type"},
      {&r.str_model_dump, "model_dump"},
      {&r.str_model_validate, "model_validate"},
      {&r.str_model_construct, "model_construct"},
      {&r.str_insert, "insert"},
      {&r.str_get, "get"},
      {&r.str_delete, "delete"},
      {&r.str_collection_method, "collection"},
      {&r.str_where, "where"},
      {&r.str_and_where, "and_where"},
      {&r.str_order_by, "order_by"},
      {&r.str_limit, "limit"},
      {&r.str_explain, "explain"},
      {&r.str_all, "all"},
      {&r.str_register_schema_version, "register_schema_version"},
      {&r.str_plan_schema_version, "plan_schema_version"},
  };
  for (const auto& [slot, text] : names)
    if (intern(*slot, text) < 0) return -1;
  // The keyword-name tuples follow the interned names because the include_extras tuple reuses
  // str_include_extras instead of interning it a second time.
  PyRef fields = PyRef::steal(PyUnicode_InternFromString("fields"));
  if (!fields || !(r.kwnames_fields = PyTuple_Pack(1, fields.get()))) return -1;
  PyRef desc = PyRef::steal(PyUnicode_InternFromString("desc"));
  if (!desc || !(r.kwnames_desc = PyTuple_Pack(1, desc.get()))) return -1;
  PyRef force = PyRef::steal(PyUnicode_InternFromString("force"));
  if (!force || !(r.kwnames_force = PyTuple_Pack(1, force.get()))) return -1;
  if (!(r.kwnames_include_extras = PyTuple_Pack(1, r.str_include_extras))) return -1;
  if (!(r.empty_tuple = PyTuple_New(0))) return -1;
  return 0;
}

// ---- The plan cache --------------------------------------------------------

struct CacheEntry {
  // The weak reference's callback only runs while this object is alive, so keeping it here is what
  // lets the entry be removed.
  PyRef watcher;  // a weak reference to the class whose callback drops the entry
  std::shared_ptr<const ModelPlan> plan;
};

// Keyed by the class object's address. An entry never outlives its class:
// the weak reference's callback runs while the class is being destroyed,
// before its memory can be reused. Allocated once and never freed, so no
// Python object is released after the interpreter has gone.
std::unordered_map<PyObject*, CacheEntry>& plan_cache() {
  static auto* cache = new std::unordered_map<PyObject*, CacheEntry>();
  return *cache;
}

// The weak reference's callback; `self` holds the class's address as an int.
PyObject* forget_plan(PyObject* self, PyObject* /*weakref*/) {
  void* key = PyLong_AsVoidPtr(self);
  if (!key && PyErr_Occurred()) return nullptr;
  auto& cache = plan_cache();
  auto it = cache.find(static_cast<PyObject*>(key));
  if (it != cache.end()) {
    // Moved out first: releasing the plan may run Python code that reaches
    // the cache again.
    CacheEntry entry = std::move(it->second);
    cache.erase(it);
  }
  Py_RETURN_NONE;
}

// self is bound to the integer key by PyCFunction_New, and METH_O passes the dead weak reference
// as the single argument.
PyMethodDef forget_plan_def = {"_forget_model_plan", forget_plan, METH_O, nullptr};

}  // namespace

const ModelsState& models_state() { return g_types; }

// The classes are built into a local struct and published only when all seven exist, so a failure
// leaves the global empty and a later call rebuilds from scratch.
int ensure_models_types() {
  if (g_types_filled) return 0;
  ModelsState fresh;
  if (build_types(fresh) < 0) {
    drop_types(fresh);
    return -1;
  }
  g_types = fresh;
  g_types_filled = true;
  return 0;
}

// Once filled, the same pointer is returned on every call; a failed build is released completely,
// so the next call retries all imports.
const ModelsRuntime* models_runtime() {
  if (g_runtime_filled) return &g_runtime;
  ModelsRuntime fresh;
  if (build_runtime(fresh) < 0) {
    drop_runtime(fresh);
    return nullptr;
  }
  // The imports may have let another thread fill it first.
  if (g_runtime_filled) {
    drop_runtime(fresh);
    return &g_runtime;
  }
  g_runtime = fresh;
  g_runtime_filled = true;
  return &g_runtime;
}

PyObject* pydantic_base_model() {
  ModelsRuntime& r = g_runtime;
  if (r.base_model) return r.base_model;
  // Before models_runtime has succeeded, sys_modules is null, so pydantic cannot be found and null
  // is returned.
  if (!r.sys_modules) return nullptr;
  // PyDict_GetItemString returns a borrowed reference and sets no exception when the key is
  // absent.
  PyObject* module = PyDict_Check(r.sys_modules)
                         ? PyDict_GetItemString(r.sys_modules, "pydantic")
                         : nullptr;
  if (!module) return nullptr;
  PyObject* base = PyObject_GetAttrString(module, "BaseModel");
  if (!base || !PyType_Check(base)) {
    // A half-initialised pydantic (being imported right now) has no BaseModel
    // yet; no class can derive from it before it has.
    Py_XDECREF(base);
    // Clears the AttributeError raised when BaseModel is missing; when base is merely not a class,
    // no exception is pending.
    PyErr_Clear();
    return nullptr;
  }
  // The new reference from the attribute lookup is kept for the life of the process, so callers
  // get a borrowed pointer.
  r.base_model = base;
  return base;
}

// Returns an empty pointer for an unknown class; the returned shared pointer keeps the plan alive
// even if the entry is dropped while the caller still uses it.
std::shared_ptr<const ModelPlan> cached_plan(PyObject* cls) {
  auto& cache = plan_cache();
  auto it = cache.find(cls);
  return it == cache.end() ? nullptr : it->second.plan;
}

// For example, when a class is registered, its address becomes an int key bound to the callback;
// when the class dies, forget_plan receives that key and erases the entry.
bool remember_plan(PyObject* cls, std::shared_ptr<const ModelPlan> plan) {
  PyRef key = PyRef::steal(PyLong_FromVoidPtr(cls));
  if (!key) return false;
  PyRef callback = PyRef::steal(PyCFunction_New(&forget_plan_def, key.get()));
  if (!callback) return false;
  // Fails with TypeError when the class cannot be weakly referenced; nothing has been put in the
  // cache at that point.
  PyRef watcher = PyRef::steal(PyWeakref_NewRef(cls, callback.get()));
  if (!watcher) return false;
  // For a class already in the cache the entry is reused, and assigning the new watcher releases
  // the old one, so the old callback never runs.
  CacheEntry& entry = plan_cache()[cls];
  entry.watcher = std::move(watcher);
  entry.plan = std::move(plan);
  return true;
}

}  // namespace quill::py
