// What the model layer keeps for the life of the process: its classes, the
// Python objects its derivations call, and what it derived from each model
// class.
//
// The standard-library objects (typing, dataclasses, enum) are imported on
// the first use of the model layer, not at module import. pydantic is never
// imported here: a class can only derive from `pydantic.BaseModel` once
// pydantic has been imported by the program, so `BaseModel` is taken from the
// interpreter's table of loaded modules when it is there, and a program that
// uses only dataclasses never pays for (or needs) pydantic.
//
// Like the module state, everything here is process-wide, used only under
// the interpreter lock, and never destroyed (its objects must not be released
// after the interpreter is gone).
#pragma once

#include <memory>

#include "binding/pyref.h"

namespace quill::py {

struct ModelPlan;

struct ModelsState {
  // Classes of the `models` submodule.
  PyTypeObject* model_collection_type = nullptr;
  PyTypeObject* model_query_type = nullptr;
  PyTypeObject* async_model_collection_type = nullptr;
  PyTypeObject* async_model_query_type = nullptr;
  PyTypeObject* index_spec_type = nullptr;
  PyTypeObject* constraint_spec_type = nullptr;
  PyTypeObject* field_ref_type = nullptr;
};

// The classes; valid after `ensure_models_types` succeeded.
const ModelsState& models_state();
// Creates the classes once. -1 with a Python exception set on failure.
int ensure_models_types();

// Objects imported on first use of the model layer.
struct ModelsRuntime {
  PyObject* get_type_hints = nullptr;  // typing.get_type_hints
  PyObject* get_origin = nullptr;      // typing.get_origin
  PyObject* get_args = nullptr;        // typing.get_args
  PyObject* annotated = nullptr;       // typing.Annotated
  PyObject* union_form = nullptr;      // typing.Union
  PyObject* union_type = nullptr;      // types.UnionType
  PyObject* none_type = nullptr;       // type(None)
  PyObject* is_dataclass = nullptr;    // dataclasses.is_dataclass
  PyObject* asdict = nullptr;          // dataclasses.asdict
  PyObject* dataclass_fields = nullptr;  // dataclasses.fields
  PyObject* enum_class = nullptr;      // enum.Enum
  PyObject* class_var = nullptr;       // typing.ClassVar
  PyObject* init_var = nullptr;        // dataclasses.InitVar
  PyObject* sys_modules = nullptr;     // sys.modules
  PyObject* base_model = nullptr;      // pydantic.BaseModel, once seen loaded

  // Interned names.
  PyObject* str_include_extras = nullptr;
  PyObject* str_members = nullptr;         // "__members__"
  PyObject* str_value = nullptr;           // "value"
  PyObject* str_name = nullptr;            // "name"
  PyObject* str_dunder_name = nullptr;     // "__name__"
  PyObject* str_primary_key = nullptr;     // "__quillstore_primary_key__"
  PyObject* str_indexes = nullptr;         // "__quillstore_indexes__"
  PyObject* str_collection = nullptr;      // "__quillstore_collection__"
  PyObject* str_dataclass_fields = nullptr;  // "__dataclass_fields__"
  PyObject* str_field_type = nullptr;      // "_field_type"
  PyObject* str_model_dump = nullptr;
  PyObject* str_model_validate = nullptr;
  PyObject* str_model_construct = nullptr;
  PyObject* str_insert = nullptr;
  PyObject* str_get = nullptr;
  PyObject* str_delete = nullptr;
  PyObject* str_collection_method = nullptr;  // "collection"
  PyObject* str_where = nullptr;
  PyObject* str_and_where = nullptr;
  PyObject* str_order_by = nullptr;
  PyObject* str_limit = nullptr;
  PyObject* str_explain = nullptr;
  PyObject* str_all = nullptr;
  PyObject* str_register_schema_version = nullptr;
  PyObject* str_plan_schema_version = nullptr;
  PyObject* kwnames_fields = nullptr;      // ("fields",)
  PyObject* kwnames_desc = nullptr;        // ("desc",)
  PyObject* kwnames_force = nullptr;       // ("force",)
  PyObject* kwnames_include_extras = nullptr;  // ("include_extras",)
  PyObject* empty_tuple = nullptr;
};

// The runtime objects, importing them on first use. Null with a Python
// exception set when an import fails (a later call retries).
const ModelsRuntime* models_runtime();

// `pydantic.BaseModel` when pydantic is loaded, else null (no exception).
PyObject* pydantic_base_model();

// What was derived from a model class, shared by every object made for it.
// Entries are dropped when their class is garbage-collected.
std::shared_ptr<const ModelPlan> cached_plan(PyObject* cls);
// Remembers `plan` for `cls` until the class goes away. False with a Python
// exception set when the class cannot be watched (then nothing is kept).
bool remember_plan(PyObject* cls, std::shared_ptr<const ModelPlan> plan);

}  // namespace quill::py
