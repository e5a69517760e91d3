/*
 * Converts between model instances and the plain row dicts the engine stores, guided by the
 * ValueShape tree derived for the model class. Going in, to_row_value dispatches on each value's
 * runtime type (enum, atomic, list, tuple, dict, pydantic model, dataclass), recursing with the
 * declared shape where one is known and with none otherwise. Coming out, from_row_value follows
 * the declared shape and hands nested dicts to build_model. build_model picks the dataclass
 * constructor, a bare dataclass, model_validate or model_construct by kind and by whether the row
 * is partial. Values that match no branch pass through unchanged in both directions, and every
 * function returns a new reference or null with the exception set.
 */
#include "binding/models_convert.h"

#include <vector>

#include "binding/models_state.h"
#include "binding/module_state.h"
#include "binding/row_values.h"

namespace quill::py {
namespace {

// Values every shape stores as they are.
bool is_atomic(PyObject* v) {
  // Exact type checks keep subclasses out, such as IntEnum or str-valued enum members, so they
  // reach the enum branches of to_row_value instead of being stored as raw values.
  return v == Py_None || PyUnicode_CheckExact(v) || PyLong_CheckExact(v) ||
         PyFloat_CheckExact(v) || PyBool_Check(v) || PyBytes_CheckExact(v);
}

// A nested Optional[Optional[X]] is stripped layer by layer until a non-optional shape or null
// remains.
const ValueShape* without_optional(const ValueShape* shape) {
  while (shape && shape->kind == ValueShape::Kind::Optional) shape = shape->inner.get();
  return shape;
}

// The shape of member `name` of a model shape, or null.
const ValueShape* member_shape(const ModelShape* model, PyObject* name) {
  if (!model || !PyUnicode_Check(name)) return nullptr;
  // Field names are interned when the shape is derived, so a pointer match usually succeeds; the
  // second loop compares by value for names built elsewhere, such as the keys of a user's dict.
  for (const FieldShape& field : model->fields) {
    if (field.name.get() == name) return &field.value;
  }
  for (const FieldShape& field : model->fields) {
    if (PyUnicode_Compare(field.name.get(), name) == 0) return &field.value;
  }
  // PyUnicode_Compare may have left an exception; a member with no shape is not an error, so the
  // value just converts by its runtime type.
  PyErr_Clear();
  return nullptr;
}

const ModelShape* model_of(const ValueShape* shape) {
  return shape && shape->kind == ValueShape::Kind::Model ? shape->model.get() : nullptr;
}

// ---- Going in -----------------------------------------------------------------

PyObject* to_row_value(PyObject* value, const ValueShape* shape, const ModelsRuntime& rt);

// An enum member where the declared type is not its enum: its value when
// that is a str, int, float or bool, else its name.
PyObject* loose_enum_value(PyObject* member, const ModelsRuntime& rt) {
  PyRef value = PyRef::steal(PyObject_GetAttr(member, rt.str_value));
  if (!value) return nullptr;
  // PyLong_Check also accepts bool, so a bool value is kept; a member whose value is, for example,
  // a tuple falls through and is stored as its name.
  if (PyUnicode_Check(value.get()) || PyLong_Check(value.get()) || PyFloat_Check(value.get()))
    return value.release();
  return PyObject_GetAttr(member, rt.str_name);
}

PyObject* dict_to_row_value(PyObject* dict, const ModelShape* model, const ModelsRuntime& rt) {
  PyRef out = PyRef::steal(PyDict_New());
  if (!out) return nullptr;
  // A snapshot, since conversions may run code that changes the dict.
  PyRef items = PyRef::steal(PyDict_Items(dict));
  if (!items) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    PyObject* pair = PyList_GET_ITEM(items.get(), i);
    PyObject* key = PyTuple_GET_ITEM(pair, 0);
    // Keys convert without a shape, so an enum key becomes its value or name; the member shape is
    // looked up with the original key.
    PyRef k = PyRef::steal(to_row_value(key, nullptr, rt));
    if (!k) return nullptr;
    PyRef v = PyRef::steal(to_row_value(PyTuple_GET_ITEM(pair, 1), member_shape(model, key), rt));
    if (!v || PyDict_SetItem(out.get(), k.get(), v.get()) < 0) return nullptr;
  }
  return out.release();
}

// A dataclass instance as `asdict` gives it: its fields in declaration order.
// `cls` is the class `model` was derived from (null when unknown).
PyObject* dataclass_to_row_value(PyObject* obj, const ModelShape* model, PyObject* cls,
                                 const ModelsRuntime& rt) {
  PyRef out = PyRef::steal(PyDict_New());
  if (!out) return nullptr;
  // The fast path needs the exact class and one slot per dataclass field; a subclass instance
  // falls back to listing the fields of the object itself.
  if (model && cls && Py_TYPE(obj) == reinterpret_cast<PyTypeObject*>(cls) &&
      model->dataclass_fields.size() == model->dataclass_field_slots.size()) {
    for (size_t i = 0; i < model->dataclass_fields.size(); ++i) {
      PyObject* name = model->dataclass_fields[i].get();
      const int slot = model->dataclass_field_slots[i];
      // A slot of -1 means the dataclass field has no entry in the model's type hints, so its
      // value converts by runtime type alone.
      const ValueShape* shape = slot < 0 ? nullptr : &model->fields[static_cast<size_t>(slot)].value;
      PyRef raw = PyRef::steal(PyObject_GetAttr(obj, name));
      if (!raw) return nullptr;
      // A plain field holding an atomic value needs no conversion; an int field holding 5 is
      // stored as that same object, skipping the recursive call.
      PyRef v = shape && shape->plain && is_atomic(raw.get())
                    ? std::move(raw)
                    : PyRef::steal(to_row_value(raw.get(), shape, rt));
      if (!v || PyDict_SetItem(out.get(), name, v.get()) < 0) return nullptr;
    }
    return out.release();
  }
  PyRef fields = PyRef::steal(PyObject_CallOneArg(rt.dataclass_fields, obj));
  if (!fields) return nullptr;
  PyRef items = PyRef::steal(PySequence_Tuple(fields.get()));
  if (!items) return nullptr;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i) {
    PyRef name = PyRef::steal(PyObject_GetAttr(PyTuple_GET_ITEM(items.get(), i), rt.str_name));
    if (!name) return nullptr;
    PyRef raw = PyRef::steal(PyObject_GetAttr(obj, name.get()));
    if (!raw) return nullptr;
    PyRef v = PyRef::steal(to_row_value(raw.get(), member_shape(model, name.get()), rt));
    if (!v || PyDict_SetItem(out.get(), name.get(), v.get()) < 0) return nullptr;
  }
  return out.release();
}

bool is_dataclass_instance(PyObject* obj, const ModelsRuntime& rt) {
  // A dataclass type itself also carries the dataclass fields attribute, so class objects are
  // excluded and only instances count.
  if (PyType_Check(obj)) return false;
  // The attribute is looked up on the type, so an instance attribute of that name cannot make an
  // object pass as a dataclass.
  const int has = PyObject_HasAttr(reinterpret_cast<PyObject*>(Py_TYPE(obj)),
                                   rt.str_dataclass_fields);
  return has == 1;
}

PyObject* to_row_value(PyObject* value, const ValueShape* shape, const ModelsRuntime& rt) {
  shape = without_optional(shape);
  // For a field declared with an enum class, the lookup covers both members and their raw values:
  // Color.RED and "red" both give "red". An unhashable value raises TypeError, which is cleared so
  // the value falls through to the generic branches.
  if (shape && shape->kind == ValueShape::Kind::Enum && value != Py_None) {
    PyObject* text = PyDict_GetItemWithError(shape->to_text.get(), value);
    if (text) {
      Py_INCREF(text);
      return text;
    }
    if (PyErr_Occurred()) {
      if (!PyErr_ExceptionMatches(PyExc_TypeError)) return nullptr;
      PyErr_Clear();
    }
  }
  // Timestamps and UUIDs go to the row conversion as they are.
  const ModuleState& ms = module_state();
  // Atomic values, exact datetimes and exact UUIDs are returned as the same object with a new
  // reference; the row conversion after this handles the last two.
  if (is_atomic(value) || Py_TYPE(value) == reinterpret_cast<PyTypeObject*>(ms.datetime_class) ||
      Py_TYPE(value) == reinterpret_cast<PyTypeObject*>(ms.uuid_class)) {
    Py_INCREF(value);
    return value;
  }
  // Any enum member the declared-shape lookup did not catch lands here, including members of an
  // enum other than the declared one.
  if (PyObject_TypeCheck(value, reinterpret_cast<PyTypeObject*>(rt.enum_class)))
    return loose_enum_value(value, rt);
  if (PyList_Check(value)) {
    const ValueShape* element =
        shape && shape->kind == ValueShape::Kind::List ? shape->inner.get() : nullptr;
    // The list is copied to a tuple first, so converting an element, which may run Python code,
    // cannot resize it mid-loop; list subclasses come out as plain lists.
    PyRef items = PyRef::steal(PySequence_Tuple(value));
    if (!items) return nullptr;
    const Py_ssize_t n = PyTuple_GET_SIZE(items.get());
    PyRef out = PyRef::steal(PyList_New(n));
    if (!out) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* item = to_row_value(PyTuple_GET_ITEM(items.get(), i), element, rt);
      if (!item) return nullptr;
      PyList_SET_ITEM(out.get(), i, item);
    }
    return out.release();
  }
  // Only exact tuples are rebuilt, and their elements convert with no shape, since field types
  // declare only lists; a tuple subclass is returned unchanged.
  if (PyTuple_CheckExact(value)) {
    const Py_ssize_t n = PyTuple_GET_SIZE(value);
    PyRef out = PyRef::steal(PyTuple_New(n));
    if (!out) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* item = to_row_value(PyTuple_GET_ITEM(value, i), nullptr, rt);
      if (!item) return nullptr;
      PyTuple_SET_ITEM(out.get(), i, item);
    }
    return out.release();
  }
  if (PyDict_Check(value)) return dict_to_row_value(value, model_of(shape), rt);
  // When pydantic_base_model gives null, this branch is skipped.
  if (PyObject* base = pydantic_base_model();
      base && PyObject_TypeCheck(value, reinterpret_cast<PyTypeObject*>(base))) {
    PyRef dumped = PyRef::steal(PyObject_CallMethodNoArgs(value, rt.str_model_dump));
    if (!dumped) return nullptr;
    // A model_dump that returns something other than a dict is stored as returned, without
    // shape-guided conversion.
    if (!PyDict_Check(dumped.get())) return dumped.release();
    return dict_to_row_value(dumped.get(), model_of(shape), rt);
  }
  if (is_dataclass_instance(value, rt)) {
    const ModelShape* model = model_of(shape);
    // The nested model's class is passed so that exact instances of it take the slot fast path in
    // dataclass_to_row_value.
    return dataclass_to_row_value(value, model, model ? model->cls.get() : nullptr, rt);
  }
  // Any other object, such as a set or an instance of an unrelated class, is passed on unchanged
  // for the row conversion to accept or reject.
  Py_INCREF(value);
  return value;
}

// ---- Coming out -----------------------------------------------------------------

PyObject* build_model(PyObject* cls, ModelKind kind, const ModelShape& shape, PyObject* row,
                      bool partial);

// None is returned as is for every shape, and a plain shape needs no conversion at any depth, so
// both return the stored value itself.
PyObject* from_row_value(PyObject* value, const ValueShape& shape, bool partial) {
  if (value == Py_None || shape.plain) {
    Py_INCREF(value);
    return value;
  }
  switch (shape.kind) {
    case ValueShape::Kind::Plain:
      break;
    case ValueShape::Kind::Optional:
      return from_row_value(value, *shape.inner, partial);
    case ValueShape::Kind::Timestamp:
      // Only an exact int is read as a count of microseconds for timestamp_to_datetime; a value
      // too large for long long raises OverflowError here.
      if (PyLong_CheckExact(value)) {
        const long long micros = PyLong_AsLongLong(value);
        if (micros == -1 && PyErr_Occurred()) return nullptr;
        return timestamp_to_datetime(micros);
      }
      break;
    case ValueShape::Kind::Enum:
      // A text that is not one of the enum's variant texts is returned as the stored string rather
      // than raising.
      if (PyUnicode_Check(value)) {
        PyObject* member = PyDict_GetItemWithError(shape.to_member.get(), value);
        if (member) {
          Py_INCREF(member);
          return member;
        }
        if (PyErr_Occurred()) return nullptr;
      }
      break;
    case ValueShape::Kind::List:
      if (PyList_Check(value)) {
        const Py_ssize_t n = PyList_GET_SIZE(value);
        PyRef out = PyRef::steal(PyList_New(n));
        if (!out) return nullptr;
        for (Py_ssize_t i = 0; i < n; ++i) {
          PyObject* item = from_row_value(PyList_GET_ITEM(value, i), *shape.inner, partial);
          if (!item) return nullptr;
          PyList_SET_ITEM(out.get(), i, item);
        }
        return out.release();
      }
      break;
    case ValueShape::Kind::Model:
      // A dict under a model shape without a kind comes back as a plain dict; nested shapes built
      // by model_type carry a kind.
      if (PyDict_Check(value) && shape.model->kind)
        return build_model(shape.model->cls.get(), *shape.model->kind, *shape.model, value,
                           partial);
      break;
  }
  Py_INCREF(value);
  return value;
}

// A bare instance holding only the given fields; frozen dataclasses too.
PyObject* bare_dataclass(PyObject* cls, const ModelShape& shape, PyObject* row, bool partial) {
  const ModelsRuntime* rt = models_runtime();
  if (!rt) return nullptr;
  auto* type = reinterpret_cast<PyTypeObject*>(cls);
  // Calling the base type's tp_new skips __init__ and __post_init__, so no validation or defaults
  // run.
  PyRef instance = PyRef::steal(PyBaseObject_Type.tp_new(type, rt->empty_tuple, nullptr));
  if (!instance) return nullptr;
  for (const FieldShape& field : shape.fields) {
    PyObject* raw = PyDict_GetItemWithError(row, field.name.get());
    if (!raw) {
      if (PyErr_Occurred()) return nullptr;
      // A field missing from the row, as under a projection, is simply not set on the instance.
      continue;
    }
    PyRef value = PyRef::steal(from_row_value(raw, field.value, partial));
    if (!value) return nullptr;
    // Generic setattr writes the instance attribute directly, past a frozen dataclass's
    // __setattr__, which would raise.
    if (PyObject_GenericSetAttr(instance.get(), field.name.get(), value.get()) < 0)
      return nullptr;
  }
  return instance.release();
}

// The dataclass constructor given the model's fields the row holds.
PyObject* construct_dataclass(PyObject* cls, const ModelShape& shape, PyObject* row) {
  const size_t n = shape.fields.size();
  // Slot 0 is left free for PY_VECTORCALL_ARGUMENTS_OFFSET, and the values vector owns the
  // references that the args array borrows until the call returns.
  std::vector<PyObject*> args(n + 1, nullptr);
  std::vector<PyRef> values;
  values.reserve(n);
  size_t present = 0;
  PyRef kwnames = PyRef::borrow(shape.field_names.get());
  for (size_t i = 0; i < n; ++i) {
    PyObject* raw = PyDict_GetItemWithError(row, shape.fields[i].name.get());
    if (!raw) {
      if (PyErr_Occurred()) return nullptr;
      // A field absent from the row is omitted, so the constructor applies its default, or raises
      // TypeError when the field has none.
      continue;
    }
    PyRef value = PyRef::steal(from_row_value(raw, shape.fields[i].value, false));
    if (!value) return nullptr;
    args[1 + present] = value.get();
    values.push_back(std::move(value));
    ++present;
  }
  // With every field present, the precomputed field_names tuple serves as the keyword names.
  // Otherwise a tuple of just the present names is built in the same field order, so the names
  // line up with the values collected above.
  if (present != n) {
    kwnames = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(present)));
    if (!kwnames) return nullptr;
    size_t k = 0;
    for (size_t i = 0; i < n; ++i) {
      PyObject* name = shape.fields[i].name.get();
      const int has = PyDict_Contains(row, name);
      if (has < 0) return nullptr;
      if (!has) continue;
      Py_INCREF(name);
      PyTuple_SET_ITEM(kwnames.get(), static_cast<Py_ssize_t>(k++), name);
    }
  }
  // All values are passed as keywords with zero positional arguments; row keys that are not model
  // fields are never passed.
  return PyObject_Vectorcall(cls, args.data() + 1, PY_VECTORCALL_ARGUMENTS_OFFSET,
                             kwnames.get());
}

PyObject* build_model(PyObject* cls, ModelKind kind, const ModelShape& shape, PyObject* row,
                      bool partial) {
  if (kind == ModelKind::Dataclass) {
    // A partial row builds a bare instance without running the constructor; a full row goes
    // through the class constructor, so its defaults and __post_init__ run.
    return partial ? bare_dataclass(cls, shape, row, partial)
                   : construct_dataclass(cls, shape, row);
  }
  const ModelsRuntime* rt = models_runtime();
  if (!rt) return nullptr;
  PyRef converted = PyRef::steal(converted_row(shape, row, partial));
  if (!converted) return nullptr;
  // model_validate is called on the class, with args[0] as receiver, over a dict whose values
  // already have their declared Python types, such as enum members instead of texts.
  if (!partial) {
    PyObject* args[] = {cls, converted.get()};
    return PyObject_VectorcallMethod(rt->str_model_validate, args,
                                     2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
  }
  // model_construct skips validation, so a projection missing required fields still yields an
  // instance.
  PyRef construct = PyRef::steal(PyObject_GetAttr(cls, rt->str_model_construct));
  if (!construct) return nullptr;
  return PyObject_Call(construct.get(), rt->empty_tuple, converted.get());
}

}  // namespace

PyObject* converted_row(const ModelShape& shape, PyObject* row, bool partial) {
  // The copy keeps every key of the row, including ones the model does not declare, and is
  // returned untouched when no field needs conversion.
  PyRef out = PyRef::steal(PyDict_Copy(row));
  if (!out) return nullptr;
  if (shape.plain) return out.release();
  for (const FieldShape& field : shape.fields) {
    if (field.value.plain) continue;
    PyObject* raw = PyDict_GetItemWithError(row, field.name.get());
    if (!raw) {
      if (PyErr_Occurred()) return nullptr;
      continue;
    }
    PyRef value = PyRef::steal(from_row_value(raw, field.value, partial));
    if (!value || PyDict_SetItem(out.get(), field.name.get(), value.get()) < 0) return nullptr;
  }
  return out.release();
}

PyObject* model_to_dict(PyObject* obj, PyObject* cls, ModelKind kind, const ModelShape& shape) {
  const ModelsRuntime* rt = models_runtime();
  if (!rt) return nullptr;
  PyRef plain;
  // The pydantic dump is passed through dict_to_row_value so that enum members and nested values
  // follow the model shape.
  if (kind == ModelKind::Pydantic) {
    plain = PyRef::steal(PyObject_CallMethodNoArgs(obj, rt->str_model_dump));
  } else if (Py_TYPE(obj) == reinterpret_cast<PyTypeObject*>(cls) ||
             is_dataclass_instance(obj, *rt)) {
    // Exact instances use the slot fast path; other dataclass instances take the generic field
    // listing inside dataclass_to_row_value.
    return dataclass_to_row_value(obj, &shape, cls, *rt);
  } else {
    // Not a dataclass instance: asdict reports it.
    plain = PyRef::steal(PyObject_CallOneArg(rt->asdict, obj));
  }
  if (!plain) return nullptr;
  // An overridden model_dump or asdict returning a non-dict is rejected here with TypeError.
  if (!PyDict_Check(plain.get())) {
    PyErr_Format(PyExc_TypeError, "model_to_dict() expected a dict, not %.200s",
                 Py_TYPE(plain.get())->tp_name);
    return nullptr;
  }
  return dict_to_row_value(plain.get(), &shape, *rt);
}

PyObject* dict_to_model(PyObject* cls, ModelKind kind, const ModelShape& shape, PyObject* row,
                        bool partial) {
  return build_model(cls, kind, shape, row, partial);
}

}  // namespace quill::py
