// `AsyncModelCollection` and `AsyncModelQuery`: the model classes of the
// asynchronous API.
//
// They hold what their synchronous twins hold, with an `AsyncDatabase` and
// an `AsyncQuery`, and convert instances and keys on the calling thread as
// those do. The engine work runs on a worker thread through the
// asynchronous call of async_util.h; rows become model instances on the
// worker, before the awaitable resolves.
#pragma once

#include <memory>

#include "binding/models_derive.h"
#include "binding/pyref.h"

namespace quill::py {

// Create the heap types "builtins.AsyncModelCollection" and
// "builtins.AsyncModelQuery".
PyTypeObject* create_async_model_collection_type();
PyTypeObject* create_async_model_query_type();

// The functions `async_collection`, `async_plan` and `async_apply` of the
// `models` submodule.
PyMethodDef* async_collection_function();
PyMethodDef* async_plan_function();
PyMethodDef* async_apply_function();

// A new `AsyncModelCollection` over `database` (an `AsyncDatabase`).
PyObject* new_async_model_collection(PyObject* database, PyObject* cls, PyObject* name,
                                     ModelKind kind, std::shared_ptr<const ModelPlan> plan);

}  // namespace quill::py
