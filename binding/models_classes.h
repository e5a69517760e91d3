// `ModelCollection` and `ModelQuery`: a collection whose rows are model
// instances.
//
// Both work through the Python-level methods of the objects they hold
// (`Database.insert`/`get`/`delete`/`collection`, `Collection.where`/`all`,
// the `Query` builders), so every rule and error of those methods applies
// unchanged; they add the conversion between instances and row dicts, which
// follows the plan derived once from the model class (models_derive.h).
// `update` is the exception: it reads, merges and writes through the engine
// itself, so that the three steps are one atomic change (see its comment).
#pragma once

#include <memory>

#include "binding/models_derive.h"
#include "binding/pyref.h"

namespace quill::py {

struct ModelCollectionObject {
  PyObject_HEAD
  PyObject* database;  // a `Database`
  PyObject* cls;       // the model class
  PyObject* name;      // str: the collection name
  ModelKind kind;
  std::shared_ptr<const ModelPlan> plan;
};

struct ModelQueryObject {
  PyObject_HEAD
  PyObject* query;       // a `Query`
  PyObject* cls;         // the model class
  PyObject* projection;  // list of paths, or null for none
  ModelKind kind;
  std::shared_ptr<const ModelPlan> plan;
};

// The garbage-collector and dealloc slots of both the synchronous and the
// asynchronous types over these objects. A model class may hold its model
// collection (a class attribute), so the types take part in the cycle
// search. They need no clear function: what they refer to breaks such a
// cycle (a class clears its namespace), and they stay usable until freed.
int model_collection_traverse(PyObject* obj, visitproc visit, void* arg);
void model_collection_dealloc(PyObject* obj);
int model_query_traverse(PyObject* obj, visitproc visit, void* arg);
void model_query_dealloc(PyObject* obj);

PyTypeObject* create_model_collection_type();
PyTypeObject* create_model_query_type();

// New instances (new references, or null with an exception set).
PyObject* new_model_collection(PyObject* database, PyObject* cls, PyObject* name, ModelKind kind,
                               std::shared_ptr<const ModelPlan> plan);
PyObject* new_model_query(PyObject* query, PyObject* cls, PyObject* projection, ModelKind kind,
                          std::shared_ptr<const ModelPlan> plan);

// A path argument as the query builders take it: a `FieldRef` becomes the
// tuple of its segments, anything else passes unchanged. New reference.
PyObject* unwrap_path(PyObject* path);

// Each row dict of `rows` (a list) as a model instance. New list.
PyObject* rows_to_models(PyObject* rows, PyObject* cls, ModelKind kind, const ModelPlan& plan,
                         bool partial);

}  // namespace quill::py
