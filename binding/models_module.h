// The `models` submodule: dataclasses and pydantic models as collection
// schemas.
//
//   collection(db, model_cls)   registers the model's collection, or checks
//                               the model against the existing one, and
//                               returns a ModelCollection
//   apply(db, model_cls, *, force=False)
//                               registers the model's schema as a new schema
//                               version of its collection
//   plan(db, model_cls)         plans that change without making it
//   index / unique / constrained
//                               the declarations a model class uses
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "binding/models_derive.h"
#include "binding/pyref.h"

namespace quill::py {

// What `collection` derives from a model class before it looks at the
// database: the collection name, the primary field, the kind, the plan (the
// field definitions and conversions) and the index definitions. Installs the
// `FieldRef` class attributes on the way, and checks in this order: name,
// primary field, kind, fields, indexes.
struct ModelCollectionSpec {
  std::string name;
  std::string primary_field;
  ModelKind kind = ModelKind::Dataclass;
  std::shared_ptr<const ModelPlan> plan;
  std::vector<IndexDef> indexes;
};
[[nodiscard]] bool model_collection_spec_of(PyObject* cls, ModelCollectionSpec& out);

// What `apply` and `plan` hand to the database: the collection name and the
// `fields_json` and `indexes_json` texts (neither the kind nor the primary
// field is checked).
struct ModelSchemaTexts {
  PyRef name;
  PyRef fields_json;
  PyRef indexes_json;
};
[[nodiscard]] bool model_schema_texts_of(PyObject* cls, ModelSchemaTexts& out);

// A new `models` module object holding the submodule's functions and
// classes, in their order. Null with an exception set on failure.
PyObject* create_models_module();

}  // namespace quill::py
