// Deriving a collection's schema from a model class.
//
// A model class is a dataclass or a pydantic model class. Its type hints
// (`typing.get_type_hints(cls, include_extras=True)`) give the fields in
// order, leaving out `ClassVar` and `InitVar` annotations (no instance holds
// those); each hint maps to a field type:
//
//   str int float bool bytes       String Int64 Float64 Bool Bytes
//   uuid.UUID datetime.datetime    Uuid Timestamp
//   list[T]                        List(T)
//   Optional[T], T | None          Optional(T)
//   Annotated[T, ...]              T; at the top of a field, `ConstraintSpec`
//                                  metadata (or lists of them) add constraints
//   a dataclass / pydantic model   Object(its fields), one nesting level more
//   an Enum class                  Enum(variant texts of its members)
//
// Next to the field definitions, the derivation records for each field how
// its values are converted between the model's Python objects and row values
// (a `ValueShape` tree), so that per-row work is a walk over that tree with
// no introspection. The result for a class is a `ModelPlan`, derived once
// and cached for as long as the class lives.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "binding/pyref.h"
#include "core/record/field_type.h"

namespace quill::py {

enum class ModelKind : uint8_t { Dataclass, Pydantic };

struct ModelShape;

// How the values of one declared type are converted.
struct ValueShape {
  enum class Kind : uint8_t {
    Plain,      // stored as Python gives it (str, int, float, bool, bytes, UUID)
    Timestamp,  // int microseconds in rows, aware UTC datetime in models
    Enum,       // variant text in rows, enum member in models
    Optional,   // None or the inner shape
    List,       // a list of the inner shape
    Model,      // a dict in rows, a model instance in models
  };
  Kind kind = Kind::Plain;
  std::shared_ptr<const ValueShape> inner;  // Optional, List
  PyRef enum_class;                         // Enum
  PyRef to_text;      // Enum: dict from member (and member value) to variant text
  PyRef to_member;    // Enum: dict from variant text to member
  std::shared_ptr<const ModelShape> model;  // Model
  // No value of this shape needs converting, at any depth.
  bool plain = true;
};

struct FieldShape {
  PyRef name;  // str
  std::string name_utf8;
  ValueShape value;
};

struct ModelShape {
  // The class, for nested models only: a top-level plan must not keep its own
  // class alive (the plan cache holds classes weakly), so callers pass it.
  PyRef cls;
  std::optional<ModelKind> kind;  // none for a class that is neither
  std::vector<FieldShape> fields;  // in type-hint order
  std::vector<FieldDef> defs;      // parallel to `fields`
  // Dataclasses: the names `dataclasses.fields` lists, in order (what
  // `asdict` visits); empty otherwise.
  std::vector<PyRef> dataclass_fields;
  // For each of `dataclass_fields`, its position in `fields`, or -1.
  std::vector<int> dataclass_field_slots;
  // The names of `fields` as a tuple: the keywords of a full construction.
  PyRef field_names;
  // Every field is plain: rows convert to instances without any walk.
  bool plain = true;
};

struct ModelPlan {
  ModelShape shape;
};

// The kind of a class: pydantic when pydantic is loaded and the class derives
// from `pydantic.BaseModel`, else dataclass when `dataclasses.is_dataclass`
// says so. Nothing when neither; false with an exception set on failure.
[[nodiscard]] bool model_kind_of(PyObject* cls, std::optional<ModelKind>& out);

// The plan of a model class: from the cache, else derived (and cached). Null
// with a Python exception set when the derivation fails.
std::shared_ptr<const ModelPlan> plan_of(PyObject* cls);

// The class's type hints as a dict (with `Annotated` extras; without them
// when that call fails). Null with an exception set.
PyObject* type_hints_of(PyObject* cls);

// `__quillstore_primary_key__`, checked. False with ValueError set.
[[nodiscard]] bool primary_field_of(PyObject* cls, std::string& out);

// `__quillstore_collection__` when set, else the snake-case plural of
// `__name__`.
[[nodiscard]] bool collection_name_of(PyObject* cls, std::string& out);

// The index definitions of `__quillstore_indexes__` (none when absent or
// None).
[[nodiscard]] bool index_defs_of(PyObject* cls, std::vector<IndexDef>& out);

// The snake-case plural of a class name: UserProfile -> user_profiles,
// Address -> addresses.
std::string collection_name_from_class_name(const std::string& class_name);

}  // namespace quill::py
