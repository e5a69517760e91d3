/*
 * Builds the `models` submodule, whose functions tie model classes to a `Database`. `collection`
 * gathers a `ModelCollectionSpec` (name, primary field, kind, plan, indexes) and ensures the
 * collection exists before wrapping it. `plan` and `apply` instead turn the model into name,
 * fields and indexes JSON texts and call the database's `plan_schema_version` or
 * `register_schema_version` method. `index`, `unique` and `constrained` build spec objects used
 * inside class declarations. `create_models_module` adds every function and class listed in
 * `kMembers`.
 */
#include "binding/models_module.h"

#include <array>
#include <string>
#include <vector>

#include "binding/args.h"
#include "binding/async_models.h"
#include "binding/boundary.h"
#include "binding/database.h"
#include "binding/models_catalog.h"
#include "binding/models_classes.h"
#include "binding/models_derive.h"
#include "binding/models_json.h"
#include "binding/models_specs.h"
#include "binding/models_state.h"
#include "binding/module_state.h"

namespace quill::py {
namespace {

// The type must match exactly, so an instance of a subclass of the database type is rejected here.
bool check_database(const char* function, PyObject* db) {
  if (Py_TYPE(db) == module_state().database_type) return true;
  PyErr_Format(PyExc_TypeError, "%s() argument 'db' must be Database, not %.200s", function,
               Py_TYPE(db)->tp_name);
  return false;
}

// Invalid UTF-8 bytes become replacement characters instead of raising.
PyObject* text_to_py(const std::string& text) {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

// Sets a `FieldRef` as the class attribute of each hinted name the class has
// no attribute for.
bool install_field_refs(PyObject* cls, const std::vector<PyObject*>& names) {
  for (PyObject* name : names) {
    PyRef existing = PyRef::steal(PyObject_GetAttr(cls, name));
    // An attribute the class already has, such as a default value, is left in place. Only
    // AttributeError means the name is free; any other error is passed up.
    if (existing) continue;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    PyRef ref = PyRef::steal(new_field_ref(name));
    if (!ref || PyObject_SetAttr(cls, name, ref.get()) < 0) return false;
  }
  return true;
}

// Takes the names from the cached plan when there is one, so no hints are evaluated. Otherwise
// they come from the type-hints dict, and `keep` holds that dict so the borrowed key pointers in
// `names` stay valid while the caller uses them. Keys that are not str are skipped.
bool hinted_names(PyObject* cls, const ModelPlan* plan, std::vector<PyObject*>& names,
                  PyRef& keep) {
  names.clear();
  if (plan) {
    for (const FieldShape& field : plan->shape.fields) names.push_back(field.name.get());
    return true;
  }
  keep = PyRef::steal(type_hints_of(cls));
  if (!keep) return false;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(keep.get(), &pos, &key, &value)) {
    if (PyUnicode_Check(key)) names.push_back(key);
  }
  return true;
}

}  // namespace

// Checks run in order: the collection name, the primary field, then the model kind, where a class
// that is neither kind gets ValueError. Field refs are installed before any new plan is derived.
// Indexes are read last, and their result is the result.
bool model_collection_spec_of(PyObject* cls, ModelCollectionSpec& out) {
  if (!collection_name_of(cls, out.name)) return false;
  if (!primary_field_of(cls, out.primary_field)) return false;
  std::optional<ModelKind> kind;
  if (!model_kind_of(cls, kind)) return false;
  if (!kind) {
    PyErr_SetString(PyExc_ValueError,
                    "model must be a dataclass or a pydantic.BaseModel subclass");
    return false;
  }
  out.kind = *kind;
  // A plan already cached serves both as the source of the names and as the result.
  std::shared_ptr<const ModelPlan> plan = cached_plan(cls);
  {
    std::vector<PyObject*> names;
    PyRef hints;
    if (!hinted_names(cls, plan.get(), names, hints)) return false;
    if (!install_field_refs(cls, names)) return false;
  }
  // Derives the plan only when `cached_plan` gave none; a failed derivation leaves its exception
  // set.
  if (!plan && !(plan = plan_of(cls))) return false;
  out.plan = std::move(plan);
  return index_defs_of(cls, out.indexes);
}

// Reads the name, plan and indexes and turns them into three str objects. Unlike
// `model_collection_spec_of`, it neither reads the primary field nor installs field refs.
bool model_schema_texts_of(PyObject* cls, ModelSchemaTexts& out) {
  std::string name;
  if (!collection_name_of(cls, name)) return false;
  std::shared_ptr<const ModelPlan> plan = plan_of(cls);
  if (!plan) return false;
  std::vector<IndexDef> indexes;
  if (!index_defs_of(cls, indexes)) return false;
  out.name = PyRef::steal(text_to_py(name));
  out.fields_json = PyRef::steal(text_to_py(fields_to_json(plan->shape.defs)));
  out.indexes_json = PyRef::steal(text_to_py(indexes_to_json(indexes)));
  // If any conversion failed, its member is null and an exception is set, so the result is false.
  return out.name && out.fields_json && out.indexes_json;
}

namespace {

constexpr Signature<2> kCollection{"collection",
                                   {{{"db", ArgKind::Any}, {"model_cls", ArgKind::Any}}}};

PyObject* models_collection(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  std::array<PyObject*, 2> a;
  if (!parse_args(kCollection, args, nargs, kwnames, a)) return nullptr;
  if (!check_database("collection", a[0])) return nullptr;
  ModelCollectionSpec spec;
  if (!model_collection_spec_of(a[1], spec)) return nullptr;
  SharedHandle& handle = *reinterpret_cast<DatabaseObject*>(a[0])->handle;
  // Returns null with the exception set when the collection cannot be ensured. Nothing is wrapped
  // in that case.
  if (!ensure_model_collection(handle, spec.name, spec.primary_field, spec.plan->shape.defs,
                               spec.indexes))
    return nullptr;
  PyRef name_obj = PyRef::steal(text_to_py(spec.name));
  if (!name_obj) return nullptr;
  // The plan is moved into the new collection object, which keeps it from then on.
  return new_model_collection(a[0], a[1], name_obj.get(), spec.kind, std::move(spec.plan));
}

constexpr Signature<3> kApply{"apply",
                              {{{"db", ArgKind::Any},
                                {"model_cls", ArgKind::Any},
                                {"force", ArgKind::Bool, true, true}}}};

PyObject* models_apply(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, 3> a;
  if (!parse_args(kApply, args, nargs, kwnames, a)) return nullptr;
  if (!check_database("apply", a[0])) return nullptr;
  const ModelsRuntime* rt = models_runtime();
  if (!rt) return nullptr;
  ModelSchemaTexts texts;
  if (!model_schema_texts_of(a[1], texts)) return nullptr;
  // When `force` is not given, False is passed explicitly.
  PyObject* force = a[2] ? a[2] : Py_False;
  PyObject* argv[] = {a[0], texts.name.get(), texts.fields_json.get(), texts.indexes_json.get(),
                      force};
  // The db in argv[0] is the receiver. The count 4 covers the db and the three texts, and
  // `kwnames_force` names the fifth entry as the `force` keyword.
  return PyObject_VectorcallMethod(rt->str_register_schema_version, argv, 4, rt->kwnames_force);
}

constexpr Signature<2> kPlan{"plan", {{{"db", ArgKind::Any}, {"model_cls", ArgKind::Any}}}};

PyObject* models_plan(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, 2> a;
  if (!parse_args(kPlan, args, nargs, kwnames, a)) return nullptr;
  if (!check_database("plan", a[0])) return nullptr;
  const ModelsRuntime* rt = models_runtime();
  if (!rt) return nullptr;
  ModelSchemaTexts texts;
  if (!model_schema_texts_of(a[1], texts)) return nullptr;
  PyObject* argv[] = {a[0], texts.name.get(), texts.fields_json.get(), texts.indexes_json.get()};
  // Same call shape as `apply`, with no keyword arguments.
  return PyObject_VectorcallMethod(rt->str_plan_schema_version, argv, 4, nullptr);
}

constexpr Signature<2> kIndex{"index",
                              {{{"field", ArgKind::Str}, {"name", ArgKind::OptStr, true}}}};
constexpr Signature<2> kUnique{"unique",
                               {{{"field", ArgKind::Str}, {"name", ArgKind::OptStr, true}}}};

// One template serves both `index` and `unique`. `Sig` supplies the function name used in argument
// errors, and `Unique` picks the index kind.
template <const Signature<2>& Sig, bool Unique>
PyObject* models_index(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, 2> a;
  if (!parse_args(Sig, args, nargs, kwnames, a)) return nullptr;
  // The spec types are created on demand before an instance is made. A missing `name` is passed on
  // as None.
  if (ensure_models_types() < 0) return nullptr;
  return new_index_spec(a[0], a[1] ? a[1] : Py_None, Unique);
}

// Each keyword becomes one ConstraintSpec, in the order given, e.g. constrained(min_i64=0,
// max_i64=9) returns a list of two specs. With no keywords the result is an empty list.
PyObject* models_constrained(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  if (nargs > 0) {
    PyErr_Format(PyExc_TypeError, "constrained() takes 0 positional arguments but %zd %s given",
                 nargs, nargs == 1 ? "was" : "were");
    return nullptr;
  }
  const Py_ssize_t n = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  PyRef out = PyRef::steal(PyList_New(n));
  if (!out) return nullptr;
  for (Py_ssize_t i = 0; i < n; ++i) {
    // Since no positional arguments are allowed, args[i] is the value of the i-th keyword.
    PyObject* spec = new_constraint_spec(PyTuple_GET_ITEM(kwnames, i), args[i]);
    // On failure, dropping `out` frees the specs already stored in it.
    if (!spec) return nullptr;
    PyList_SET_ITEM(out.get(), i, spec);
  }
  return out.release();
}

// Wraps each implementation in `fastcall_boundary` before handing it to CPython as a PyCFunction.
template <PyObject* (*Impl)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*)>
PyCFunction function() {
  return as_cfunction(fastcall_boundary<PyObject, Impl>);
}

constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

// The line ending in "--" marks the text before it as the signature CPython exposes for
// introspection.
PyMethodDef kCollectionDef = {"collection", function<models_collection>(), kFast,
                              "collection(db, model_cls)\n--\n\n"
                              "Register the model's collection, or check the model against it, "
                              "and wrap it."};
PyMethodDef kPlanDef = {"plan", function<models_plan>(), kFast, "plan(db, model_cls)\n--\n\n"
"Describe what registering the model as a new schema version would mean."};
PyMethodDef kApplyDef = {"apply", function<models_apply>(), kFast,
                         "apply(db, model_cls, *, force=False)\n--\n\n"
                         "Register the model as a new schema version of its collection; the "
                         "result is its number."};
PyMethodDef kIndexDef = {"index", function<models_index<kIndex, false>>(), kFast,
                         "index(field, name=None)\n--\n\n"
                         "Declare a non-unique index on a field, for __quillstore_indexes__."};
PyMethodDef kUniqueDef = {"unique", function<models_index<kUnique, true>>(), kFast,
                          "unique(field, name=None)\n--\n\n"
                          "Declare a unique index on a field, for __quillstore_indexes__."};
PyMethodDef kConstrainedDef = {
    "constrained", function<models_constrained>(), kFast,
    "constrained(**kwargs)\n--\n\n"
    "Create a constraint spec for `typing.Annotated` metadata.\n"
    "\n"
    "Example:\n"
    "    year: Annotated[int, quillstore.models.constrained(min_i64=0)]"};

// One member of the submodule: a function or one of its classes.
struct ModelsMember {
  const char* name;
  // Set for functions, null for classes.
  PyMethodDef* function;
  // Set for classes: a pointer to a ModelsState member, read through `models_state()` when the
  // module is created.
  PyTypeObject* ModelsState::*type;
};

// The submodule's members in the order they are added.
const ModelsMember kMembers[] = {
    {"collection", &kCollectionDef, nullptr},
    {"async_collection", async_collection_function(), nullptr},
    {"plan", &kPlanDef, nullptr},
    {"apply", &kApplyDef, nullptr},
    {"async_plan", async_plan_function(), nullptr},
    {"async_apply", async_apply_function(), nullptr},
    {"index", &kIndexDef, nullptr},
    {"unique", &kUniqueDef, nullptr},
    {"constrained", &kConstrainedDef, nullptr},
    {"ModelCollection", nullptr, &ModelsState::model_collection_type},
    {"ModelQuery", nullptr, &ModelsState::model_query_type},
    {"AsyncModelCollection", nullptr, &ModelsState::async_model_collection_type},
    {"AsyncModelQuery", nullptr, &ModelsState::async_model_query_type},
    {"IndexSpec", nullptr, &ModelsState::index_spec_type},
    {"ConstraintSpec", nullptr, &ModelsState::constraint_spec_type},
    {"FieldRef", nullptr, &ModelsState::field_ref_type},
};

}  // namespace

// Types are ensured first because class members are read from `models_state()`. Functions are
// given "models" as their module name. On any failure the half-built module is dropped and null is
// returned.
PyObject* create_models_module() {
  if (ensure_models_types() < 0) return nullptr;
  PyRef module = PyRef::steal(PyModule_New("models"));
  if (!module) return nullptr;
  PyRef module_name = PyRef::steal(PyUnicode_FromString("models"));
  if (!module_name) return nullptr;
  for (const ModelsMember& member : kMembers) {
    PyRef value;
    if (member.function) {
      value = PyRef::steal(PyCFunction_NewEx(member.function, nullptr, module_name.get()));
    } else {
      // A borrowed reference is taken, since the state keeps its own reference to the type.
      value = PyRef::borrow(reinterpret_cast<PyObject*>(models_state().*member.type));
    }
    if (!value || PyObject_SetAttrString(module.get(), member.name, value.get()) < 0)
      return nullptr;
  }
  return module.release();
}

}  // namespace quill::py
