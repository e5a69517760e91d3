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

#include "binding/pyref.h"

namespace quill::py {

// A new `models` module object holding the submodule's functions and
// classes, in their order. Null with an exception set on failure.
PyObject* create_models_module();

}  // namespace quill::py
