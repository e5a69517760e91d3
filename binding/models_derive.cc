/*
 * Derives from a model class the plan used to store and rebuild its instances: field definitions
 * for the engine (types, paths, constraints) alongside a ValueShape tree that guides conversion.
 * plan_of classifies the class as pydantic or dataclass, then model_fields walks its resolved type
 * hints. model_type maps each hint to a FieldType and a shape, recursing through Annotated, list,
 * Optional, nested model classes and enums. The plan is cached per class through remember_plan
 * when the class allows it. The remaining functions read class-level settings: the primary key
 * field, the collection name and the index specs, each reporting failure with a Python exception
 * set.
 */
#include "binding/models_derive.h"

#include <string_view>
#include <utility>

#include "binding/args.h"
#include "binding/models_specs.h"
#include "binding/module_state.h"
#include "binding/models_state.h"
#include "core/error.h"
#include "core/util/float_format.h"
#include "core/util/unicode_space.h"

namespace quill::py {
namespace {

// A type reached through more nested model classes than this is refused.
constexpr uint32_t kMaxModelDepth = 32;

// Returns false with ValueError set, so callers write return value_error(...); invalid UTF-8 in
// the text becomes replacement characters.
bool value_error(const std::string& text) {
  PyRef message = PyRef::steal(
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  if (message) PyErr_SetObject(PyExc_ValueError, message.get());
  return false;
}

bool text_of(PyObject* str, std::string& out) {
  std::string_view view;
  if (!utf8_of(str, view)) return false;
  out.assign(view);
  return true;
}

std::string invalid_path_text() { return EngineError::invalid_field_path().message(); }

// ---- Constraints -----------------------------------------------------------

bool int64_of(PyObject* value, int64_t& out) {
  // A value outside the signed 64-bit range raises OverflowError, which is passed on to the
  // caller.
  const long long v = PyLong_AsLongLong(value);
  if (v == -1 && PyErr_Occurred()) return false;
  out = static_cast<int64_t>(v);
  return true;
}

bool uint64_of(PyObject* value, uint64_t& out) {
  // PyLong_AsUnsignedLongLong takes only int objects, hence the __index__ conversion first; a
  // negative value then raises OverflowError.
  PyRef index = PyRef::steal(PyNumber_Index(value));
  if (!index) return false;
  const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = static_cast<uint64_t>(v);
  return true;
}

bool float_of(PyObject* value, double& out) {
  const double v = PyFloat_AsDouble(value);
  if (v == -1.0 && PyErr_Occurred()) return false;
  out = v;
  return true;
}

bool constraint_of(PyObject* spec, Constraint& out) {
  auto* c = reinterpret_cast<ConstraintSpecObject*>(spec);
  std::string kind;
  if (!PyUnicode_Check(c->kind)) {
    PyErr_SetString(PyExc_TypeError, "constraint kind must be str");
    return false;
  }
  if (!text_of(c->kind, kind)) return false;
  PyObject* value = c->value;
  // The kinds listed here must carry a non-None value; email, url and nonempty ignore theirs.
  const bool needs_value = kind == "min_i64" || kind == "max_i64" || kind == "min_u64" ||
                           kind == "max_u64" || kind == "min_f64" || kind == "max_f64" ||
                           kind == "min_length" || kind == "max_length" || kind == "regex";
  if (needs_value && value == Py_None) return value_error(kind + " requires a value");
  if (kind == "min_i64" || kind == "max_i64") {
    int64_t v = 0;
    if (!int64_of(value, v)) return false;
    out = kind == "min_i64" ? Constraint::min_i64(v) : Constraint::max_i64(v);
  } else if (kind == "min_u64" || kind == "max_u64" || kind == "min_length" ||
             kind == "max_length") {
    uint64_t v = 0;
    if (!uint64_of(value, v)) return false;
    // Exactly one of these four assignments runs, since kind matched one of the four names in the
    // branch test.
    if (kind == "min_u64") out = Constraint::min_u64(v);
    if (kind == "max_u64") out = Constraint::max_u64(v);
    if (kind == "min_length") out = Constraint::min_length(v);
    if (kind == "max_length") out = Constraint::max_length(v);
  } else if (kind == "min_f64" || kind == "max_f64") {
    double v = 0;
    if (!float_of(value, v)) return false;
    out = kind == "min_f64" ? Constraint::min_f64(v) : Constraint::max_f64(v);
  } else if (kind == "regex") {
    if (!PyUnicode_Check(value)) {
      PyErr_Format(PyExc_TypeError, "regex constraint value must be str, not %.200s",
                   Py_TYPE(value)->tp_name);
      return false;
    }
    std::string pattern;
    if (!text_of(value, pattern)) return false;
    out = Constraint::regex(std::move(pattern));
  } else if (kind == "email") {
    out = Constraint::email();
  } else if (kind == "url") {
    out = Constraint::url();
  } else if (kind == "nonempty" || kind == "non_empty") {
    out = Constraint::non_empty();
  } else {
    return value_error("unknown constraint kind " + render_quoted(kind));
  }
  return true;
}

// Constraints from `Annotated` metadata: specs, and lists of specs; any
// other metadata is someone else's and is skipped.
bool constraints_from_metadata(PyObject* args, std::vector<Constraint>& out) {
  // Index 0 of Annotated's arguments is the base type, so metadata starts at 1. For Annotated[str,
  // s1, [s2, "note"]] with s1 and s2 specs, two constraints result and the string is skipped.
  for (Py_ssize_t i = 1; i < PyTuple_GET_SIZE(args); ++i) {
    PyObject* item = PyTuple_GET_ITEM(args, i);
    if (is_constraint_spec(item)) {
      Constraint c;
      if (!constraint_of(item, c)) return false;
      out.push_back(std::move(c));
    } else if (PyList_Check(item)) {
      // The list is read through a tuple copy, so the loop does not depend on the list staying
      // unchanged.
      PyRef members = PyRef::steal(PySequence_Tuple(item));
      if (!members) return false;
      for (Py_ssize_t j = 0; j < PyTuple_GET_SIZE(members.get()); ++j) {
        PyObject* member = PyTuple_GET_ITEM(members.get(), j);
        if (!is_constraint_spec(member)) continue;
        Constraint c;
        if (!constraint_of(member, c)) return false;
        out.push_back(std::move(c));
      }
    }
  }
  return true;
}

// ---- Types -------------------------------------------------------------------

PyObject* call_one(PyObject* fn, PyObject* arg) { return PyObject_CallOneArg(fn, arg); }

// typing.get_args as a tuple (a new reference).
PyObject* args_of(const ModelsRuntime& rt, PyObject* hint) {
  PyRef args = PyRef::steal(call_one(rt.get_args, hint));
  if (!args) return nullptr;
  // get_args normally gives a tuple already; anything else is copied into one so callers can use
  // tuple macros.
  if (PyTuple_Check(args.get())) return args.release();
  return PySequence_Tuple(args.get());
}

bool unsupported(PyObject* hint) {
  PyRef repr = PyRef::steal(PyObject_Repr(hint));
  if (!repr) return false;
  // Returns false; if repr itself fails, its exception is left instead of this one.
  PyErr_Format(PyExc_ValueError, "unsupported model field type: %U", repr.get());
  return false;
}

// The variant text of one enum member value.
bool variant_text_of(PyObject* member, PyObject* value, const ModelsRuntime& rt,
                     std::string& out) {
  // Text comes from the first rule that applies: a str as is, an integer as decimal text, a float
  // through format_float, else the member's name. Value 3 gives "3", 2.5 gives the format_float
  // text, and a tuple value gives the name.
  if (PyUnicode_Check(value)) return text_of(value, out);
  if (PyIndex_Check(value)) {
    const long long v = PyLong_AsLongLong(value);
    if (!(v == -1 && PyErr_Occurred())) {
      out = std::to_string(v);
      return true;
    }
    // Only overflow or a non-integer value fall through to the float attempt; 2**70 overflows long
    // long here but converts as a float below.
    if (!PyErr_ExceptionMatches(PyExc_OverflowError) &&
        !PyErr_ExceptionMatches(PyExc_TypeError))
      return false;
    PyErr_Clear();
  }
  const double d = PyFloat_AsDouble(value);
  if (!(d == -1.0 && PyErr_Occurred())) {
    out = format_float(d);
    return true;
  }
  // A value no double can hold, or of another type, falls through to the member's name; any other
  // error propagates.
  if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError) &&
      !PyErr_ExceptionMatches(PyExc_OverflowError))
    return false;
  PyErr_Clear();
  if (PyBool_Check(value)) {
    out = value == Py_True ? "true" : "false";
    return true;
  }
  PyRef name = PyRef::steal(PyObject_GetAttr(member, rt.str_name));
  if (!name) return false;
  if (!PyUnicode_Check(name.get())) {
    PyErr_SetString(PyExc_TypeError, "enum member name must be str");
    return false;
  }
  return text_of(name.get(), out);
}

bool enum_type(PyObject* cls, const ModelsRuntime& rt, FieldType& type, ValueShape& shape) {
  PyRef members = PyRef::steal(PyObject_GetAttr(cls, rt.str_members));
  if (!members) return false;
  PyRef values = PyRef::steal(PyMapping_Values(members.get()));
  if (!values) return false;
  PyRef to_text = PyRef::steal(PyDict_New());
  PyRef to_member = PyRef::steal(PyDict_New());
  if (!to_text || !to_member) return false;
  std::vector<std::string> variants;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values.get()); ++i) {
    PyObject* member = PyList_GET_ITEM(values.get(), i);
    PyRef value = PyRef::steal(PyObject_GetAttr(member, rt.str_value));
    if (!value) return false;
    std::string text;
    if (!variant_text_of(member, value.get(), rt, text)) return false;
    PyRef text_obj = PyRef::steal(
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
    if (!text_obj) return false;
    // Each member maps to its text, and to_member maps each text back to a member; when two
    // members give the same text, the first one met keeps the reverse entry.
    if (PyDict_SetItem(to_text.get(), member, text_obj.get()) < 0) return false;
    // Raw values map too (a pydantic dump with `use_enum_values`); an
    // unhashable value is simply not looked up.
    if (PyDict_SetDefault(to_text.get(), value.get(), text_obj.get()) == nullptr) {
      if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
      PyErr_Clear();
    }
    if (PyDict_SetDefault(to_member.get(), text_obj.get(), member) == nullptr) return false;
    variants.push_back(std::move(text));
  }
  // The engine's enum type lists the variant texts in __members__ order.
  type = FieldType::enumeration(std::move(variants));
  shape.kind = ValueShape::Kind::Enum;
  shape.enum_class = PyRef::borrow(cls);
  shape.to_text = std::move(to_text);
  shape.to_member = std::move(to_member);
  shape.plain = false;
  return true;
}

bool is_model_class(PyObject* hint, std::optional<ModelKind>& kind);
bool model_fields(PyObject* cls, uint32_t depth, ModelShape& shape);

// The field type of `hint` at nesting `depth`, with its conversion shape.
bool model_type(PyObject* hint, uint32_t depth, FieldType& type, ValueShape& shape) {
  // Depth counts nested model classes only, since list and Optional recurse at the same depth. A
  // model class that refers to itself is therefore refused with ValueError past 32 levels instead
  // of recursing without end.
  if (depth > kMaxModelDepth) return value_error("model type nesting too deep");
  const ModelsRuntime* rt_ptr = models_runtime();
  if (!rt_ptr) return false;
  const ModelsRuntime& rt = *rt_ptr;
  shape = ValueShape();
  const auto primitive = [&](TypeTag tag) {
    type = FieldType::primitive(tag);
    return true;
  };
  // Primitives match by identity, so a subclass of str or int is not a primitive; it is classified
  // by the checks below, for example as an enum.
  if (hint == reinterpret_cast<PyObject*>(&PyUnicode_Type)) return primitive(TypeTag::String);
  if (hint == reinterpret_cast<PyObject*>(&PyLong_Type)) return primitive(TypeTag::Int64);
  if (hint == reinterpret_cast<PyObject*>(&PyFloat_Type)) return primitive(TypeTag::Float64);
  if (hint == reinterpret_cast<PyObject*>(&PyBool_Type)) return primitive(TypeTag::Bool);
  if (hint == reinterpret_cast<PyObject*>(&PyBytes_Type)) return primitive(TypeTag::Bytes);
  const ModuleState& ms = module_state();
  if (hint == ms.uuid_class) return primitive(TypeTag::Uuid);
  // Only datetime needs a non-plain shape among the primitives, because stored timestamps come
  // back as ints that from_row_value turns into datetimes.
  if (hint == ms.datetime_class) {
    shape.kind = ValueShape::Kind::Timestamp;
    shape.plain = false;
    return primitive(TypeTag::Timestamp);
  }

  PyRef origin = PyRef::steal(call_one(rt.get_origin, hint));
  if (!origin) return false;
  if (origin.get() == rt.annotated) {
    PyRef args = PyRef::steal(args_of(rt, hint));
    if (!args) return false;
    if (PyTuple_GET_SIZE(args.get()) == 0) return value_error("Annotated must have a base type");
    // Metadata is dropped at this level; constraints are only collected from a field's own
    // annotation in model_fields, not from nested types such as list[Annotated[...]].
    return model_type(PyTuple_GET_ITEM(args.get(), 0), depth, type, shape);
  }
  if (origin.get() == reinterpret_cast<PyObject*>(&PyList_Type)) {
    PyRef args = PyRef::steal(args_of(rt, hint));
    if (!args) return false;
    // list[int] has exactly one argument; a bare list has no origin and ends up unsupported below.
    if (PyTuple_GET_SIZE(args.get()) != 1) return value_error("List must have one type argument");
    FieldType element;
    auto inner = std::make_shared<ValueShape>();
    if (!model_type(PyTuple_GET_ITEM(args.get(), 0), depth, element, *inner)) return false;
    type = FieldType::list(std::move(element));
    shape.kind = ValueShape::Kind::List;
    shape.plain = inner->plain;
    shape.inner = std::move(inner);
    return true;
  }
  if (origin.get() == rt.union_form || origin.get() == rt.union_type) {
    PyRef args = PyRef::steal(args_of(rt, hint));
    if (!args) return false;
    PyObject* member = nullptr;
    Py_ssize_t others = 0;
    // Only one type joined with None is accepted, as in int | None or Optional[int]; Union[int,
    // str] gives two others and is refused.
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args.get()); ++i) {
      PyObject* arg = PyTuple_GET_ITEM(args.get(), i);
      if (arg == rt.none_type) continue;
      member = arg;
      ++others;
    }
    if (others != 1) return unsupported(hint);
    FieldType inner_type;
    auto inner = std::make_shared<ValueShape>();
    if (!model_type(member, depth, inner_type, *inner)) return false;
    type = FieldType::optional(std::move(inner_type));
    shape.kind = ValueShape::Kind::Optional;
    shape.plain = inner->plain;
    shape.inner = std::move(inner);
    return true;
  }
  std::optional<ModelKind> kind;
  // A false return only signals an exception from the subclass or dataclass test; a class of
  // neither kind leaves kind empty.
  if (!is_model_class(hint, kind)) return false;
  if (kind) {
    // The kind is set before model_fields runs, because that function reads it to decide whether
    // to record dataclass field slots.
    auto nested = std::make_shared<ModelShape>();
    nested->cls = PyRef::borrow(hint);
    nested->kind = kind;
    if (!model_fields(hint, depth, *nested)) return false;
    // The engine type is built from the nested model's field definitions, while the shape keeps
    // the class for rebuilding instances.
    type = FieldType::object(nested->defs);
    shape.kind = ValueShape::Kind::Model;
    shape.plain = false;
    shape.model = std::move(nested);
    return true;
  }
  if (PyType_Check(hint)) {
    // PyObject_IsSubclass can run a metaclass hook and fail, so its error result is checked.
    const int is_enum = PyObject_IsSubclass(hint, rt.enum_class);
    if (is_enum < 0) return false;
    if (is_enum) return enum_type(hint, rt, type, shape);
  }
  return unsupported(hint);
}

bool is_model_class(PyObject* hint, std::optional<ModelKind>& kind) {
  kind.reset();
  // A non-class hint is not a model and reports success with no kind.
  if (!PyType_Check(hint)) return true;
  return model_kind_of(hint, kind);
}

bool dataclass_field_names(PyObject* cls, const ModelsRuntime& rt, std::vector<PyRef>& out) {
  PyRef fields = PyRef::steal(PyObject_CallOneArg(rt.dataclass_fields, cls));
  if (!fields) return false;
  PyRef items = PyRef::steal(PySequence_Tuple(fields.get()));
  if (!items) return false;
  out.clear();
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i) {
    PyRef name = PyRef::steal(PyObject_GetAttr(PyTuple_GET_ITEM(items.get(), i), rt.str_name));
    if (!name) return false;
    if (!PyUnicode_Check(name.get())) {
      PyErr_SetString(PyExc_TypeError, "dataclass field names must be str");
      return false;
    }
    // Names are interned so that member_shape in the converter can usually match them by pointer.
    PyObject* interned = name.release();
    PyUnicode_InternInPlace(&interned);
    out.push_back(PyRef::steal(interned));
  }
  return true;
}

// The fields of model class `cls` at nesting `depth` (0 at the top).
bool model_fields(PyObject* cls, uint32_t depth, ModelShape& shape) {
  const ModelsRuntime* rt = models_runtime();
  if (!rt) return false;
  PyRef hints = PyRef::steal(type_hints_of(cls));
  if (!hints) return false;
  // A snapshot of the items: mapping the types runs Python code.
  PyRef items = PyRef::steal(PyDict_Items(hints.get()));
  if (!items) return false;
  // The shape is reset so a reused ModelShape keeps no fields from an earlier derivation; kind is
  // kept, since the caller sets it first.
  shape.fields.clear();
  shape.defs.clear();
  shape.plain = true;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    PyObject* pair = PyList_GET_ITEM(items.get(), i);
    PyObject* name = PyTuple_GET_ITEM(pair, 0);
    PyObject* hint = PyTuple_GET_ITEM(pair, 1);
    if (!PyUnicode_Check(name)) {
      PyErr_Format(PyExc_TypeError, "model field names must be str, not %.200s",
                   Py_TYPE(name)->tp_name);
      return false;
    }
    PyObject* base = hint;
    PyRef args;
    std::vector<Constraint> constraints;
    PyRef origin = PyRef::steal(call_one(rt->get_origin, hint));
    if (!origin) return false;
    // Class variables and init-only variables are annotations, not fields
    // of an instance: neither a dataclass nor pydantic stores them.
    if (hint == rt->class_var || origin.get() == rt->class_var) continue;
    const int init_only =
        PyType_Check(rt->init_var) ? PyObject_IsInstance(hint, rt->init_var) : 0;
    if (init_only < 0) return false;
    if (init_only || hint == rt->init_var) continue;
    if (origin.get() == rt->annotated) {
      args = PyRef::steal(args_of(*rt, hint));
      if (!args) return false;
      // With metadata present, the base type is unwrapped here so its constraints attach to this
      // field's definition.
      if (PyTuple_GET_SIZE(args.get()) >= 2) {
        base = PyTuple_GET_ITEM(args.get(), 0);
        if (!constraints_from_metadata(args.get(), constraints)) return false;
      }
    }
    FieldShape field;
    FieldDef def;
    // Fields are typed at depth + 1, so the top model's fields sit at depth 1, and a model nested
    // k levels deep has its fields at k + 1.
    if (!model_type(base, depth + 1, def.field_type, field.value)) return false;
    if (!text_of(name, field.name_utf8)) return false;
    // An empty name cannot form a field path, so it is refused with the engine's invalid path
    // message.
    if (field.name_utf8.empty())
      return value_error("invalid field name " + render_quoted(field.name_utf8) + ": " +
                         invalid_path_text());
    def.path = FieldPath::single(field.name_utf8);
    def.constraints = std::move(constraints);
    Py_INCREF(name);
    PyObject* interned = name;
    PyUnicode_InternInPlace(&interned);
    field.name = PyRef::steal(interned);
    // The model is plain only when every field is; a single datetime, enum or nested model field
    // makes converted_row do per-field work.
    shape.plain = shape.plain && field.value.plain;
    shape.fields.push_back(std::move(field));
    shape.defs.push_back(std::move(def));
  }
  // field_names keeps the order of fields; construct_dataclass relies on this when it passes the
  // tuple as keyword names for a complete row.
  shape.field_names = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(shape.fields.size())));
  if (!shape.field_names) return false;
  for (size_t i = 0; i < shape.fields.size(); ++i) {
    PyObject* name = shape.fields[i].name.get();
    Py_INCREF(name);
    PyTuple_SET_ITEM(shape.field_names.get(), static_cast<Py_ssize_t>(i), name);
  }
  // Slots map each dataclass field, in declaration order, to its index in fields or -1. Dataclass
  // fields (b, a) against hint fields (a, b) give slots [1, 0].
  if (shape.kind == ModelKind::Dataclass) {
    if (!dataclass_field_names(cls, *rt, shape.dataclass_fields)) return false;
    shape.dataclass_field_slots.clear();
    for (const PyRef& name : shape.dataclass_fields) {
      int slot = -1;
      for (size_t i = 0; i < shape.fields.size(); ++i) {
        const int same = PyUnicode_Compare(name.get(), shape.fields[i].name.get());
        // PyUnicode_Compare returns -1 both for less-than and on error, so the error indicator
        // decides which it is.
        if (same == -1 && PyErr_Occurred()) return false;
        if (same == 0) {
          slot = static_cast<int>(i);
          break;
        }
      }
      shape.dataclass_field_slots.push_back(slot);
    }
  }
  return true;
}

}  // namespace

bool model_kind_of(PyObject* cls, std::optional<ModelKind>& out) {
  out.reset();
  const ModelsRuntime* rt = models_runtime();
  if (!rt) return false;
  // When no pydantic base class is available, only the dataclass test runs; a class passing both
  // tests is classed as pydantic.
  if (PyObject* base = pydantic_base_model()) {
    const int sub = PyObject_IsSubclass(cls, base);
    if (sub < 0) return false;
    if (sub) {
      out = ModelKind::Pydantic;
      return true;
    }
  }
  // The truth of is_dataclass's result decides; a class of neither kind leaves out empty and still
  // succeeds.
  PyRef is_dc = PyRef::steal(PyObject_CallOneArg(rt->is_dataclass, cls));
  if (!is_dc) return false;
  const int truth = PyObject_IsTrue(is_dc.get());
  if (truth < 0) return false;
  if (truth) out = ModelKind::Dataclass;
  return true;
}

PyObject* type_hints_of(PyObject* cls) {
  const ModelsRuntime* rt = models_runtime();
  if (!rt) return nullptr;
  // Py_True is passed as the include_extras keyword, one positional argument plus one keyword
  // name, so Annotated metadata survives in the hints.
  PyObject* args[] = {cls, Py_True};
  PyRef hints = PyRef::steal(PyObject_Vectorcall(rt->get_type_hints, args, 1,
                                                 rt->kwnames_include_extras));
  if (!hints) {
    // On any Exception the call is retried without include_extras, and the hints then lose
    // Annotated metadata, so fields get no constraints; other errors such as KeyboardInterrupt
    // propagate.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
    PyErr_Clear();
    hints = PyRef::steal(PyObject_CallOneArg(rt->get_type_hints, cls));
    if (!hints) return nullptr;
  }
  if (!PyDict_Check(hints.get())) {
    PyErr_Format(PyExc_TypeError, "type hints must be a dict, not %.200s",
                 Py_TYPE(hints.get())->tp_name);
    return nullptr;
  }
  return hints.release();
}

std::shared_ptr<const ModelPlan> plan_of(PyObject* cls) {
  // A cached plan is shared by every caller of the same class and is const, so no caller can alter
  // it.
  if (auto plan = cached_plan(cls)) return plan;
  auto plan = std::make_shared<ModelPlan>();
  std::optional<ModelKind> kind;
  if (!model_kind_of(cls, kind)) return nullptr;
  // The kind must be set before model_fields reads it; a class of neither kind still gets a plan,
  // with no kind.
  plan->shape.kind = kind;
  if (!model_fields(cls, 0, plan->shape)) return nullptr;
  // A class that cannot be watched (no weak references) is derived anew on
  // each use instead of being cached.
  if (!remember_plan(cls, plan)) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return nullptr;
    PyErr_Clear();
  }
  return plan;
}

bool primary_field_of(PyObject* cls, std::string& out) {
  const ModelsRuntime* rt = models_runtime();
  if (!rt) return false;
  PyRef value = PyRef::steal(PyObject_GetAttr(cls, rt->str_primary_key));
  if (!value) {
    // Only a missing attribute becomes this ValueError; other lookup errors propagate.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    return value_error("model must define __quillstore_primary_key__ = \"field\"");
  }
  if (!PyUnicode_Check(value.get()))
    return value_error("__quillstore_primary_key__ must be a string field name");
  if (!text_of(value.get(), out)) return false;
  // Blankness is judged on the trimmed text, but out keeps the text as declared: " id " passes
  // with its spaces, while "  " is refused.
  if (trim_unicode_whitespace(out).empty())
    return value_error("__quillstore_primary_key__ cannot be empty");
  return true;
}

std::string collection_name_from_class_name(const std::string& class_name) {
  std::string out;
  out.reserve(class_name.size() + 8);
  for (size_t i = 0; i < class_name.size(); ++i) {
    const char c = class_name[i];
    // Only ASCII capitals are split: each one after the first character gets an underscore before
    // its lowercase form, and UTF-8 bytes pass through unchanged.
    if (c >= 'A' && c <= 'Z') {
      if (i > 0) out += '_';
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += c;
    }
  }
  // UserProfile gives user_profiles, Address gives addresses, HTTPLog gives h_t_t_p_logs, and an
  // empty name gives s.
  out += !out.empty() && out.back() == 's' ? "es" : "s";
  return out;
}

bool collection_name_of(PyObject* cls, std::string& out) {
  const ModelsRuntime* rt = models_runtime();
  if (!rt) return false;
  PyRef declared = PyRef::steal(PyObject_GetAttr(cls, rt->str_collection));
  if (!declared) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
  } else if (declared.get() != Py_None) {
    if (!PyUnicode_Check(declared.get())) {
      PyErr_Format(PyExc_TypeError, "__quillstore_collection__ must be str, not %.200s",
                   Py_TYPE(declared.get())->tp_name);
      return false;
    }
    return text_of(declared.get(), out);
  }
  PyRef name = PyRef::steal(PyObject_GetAttr(cls, rt->str_dunder_name));
  if (!name) return false;
  if (!PyUnicode_Check(name.get())) {
    PyErr_Format(PyExc_TypeError, "__name__ must be str, not %.200s",
                 Py_TYPE(name.get())->tp_name);
    return false;
  }
  std::string class_name;
  if (!text_of(name.get(), class_name)) return false;
  out = collection_name_from_class_name(class_name);
  return true;
}

bool index_defs_of(PyObject* cls, std::vector<IndexDef>& out) {
  const ModelsRuntime* rt = models_runtime();
  if (!rt) return false;
  // out is cleared first, so a class that declares no indexes returns an empty list.
  out.clear();
  PyRef declared = PyRef::steal(PyObject_GetAttr(cls, rt->str_indexes));
  if (!declared) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    return true;
  }
  if (declared.get() == Py_None) return true;
  // Only a list is accepted; a tuple or other sequence is refused.
  if (!PyList_Check(declared.get()))
    return value_error(
        "__quillstore_indexes__ must be a list of quillstore.models.index/unique specs");
  PyRef specs = PyRef::steal(PySequence_Tuple(declared.get()));
  if (!specs) return false;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(specs.get()); ++i) {
    PyObject* item = PyTuple_GET_ITEM(specs.get(), i);
    if (!is_index_spec(item))
      return value_error(
          "__quillstore_indexes__ must contain IndexSpec values from "
          "quillstore.models.index/unique");
    auto* spec = reinterpret_cast<IndexSpecObject*>(item);
    IndexDef def;
    std::string field;
    if (!text_of(spec->field, field)) return false;
    // Without an explicit name, the index is named after its field: field email gives email_idx.
    if (spec->name == Py_None) {
      def.name = field + "_idx";
    } else if (!text_of(spec->name, def.name)) {
      return false;
    }
    // An empty field is refused; on this or any later false return, out may already hold the
    // indexes of earlier specs.
    if (field.empty())
      return value_error("invalid index field " + render_quoted(field) + ": " +
                         invalid_path_text());
    def.path = FieldPath::single(std::move(field));
    def.kind = spec->unique ? IndexKind::Unique : IndexKind::NonUnique;
    out.push_back(std::move(def));
  }
  return true;
}

}  // namespace quill::py
