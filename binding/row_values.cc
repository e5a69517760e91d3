/*
 * Converts Python values to the engine's typed row values and back. Going in, row_from_dict checks
 * whether every field definition has a single-segment path: if so, it matches dict keys to
 * definitions directly; if not, it groups definitions by their first segment and builds nested
 * objects from the dotted ones. Each value then goes through convert_value, which dispatches on
 * the declared FieldType to list, object, enum or scalar conversion. A failure leaves a Python
 * exception set, and the ValuePath chain handed down each level becomes a "field: ..." note on it.
 * Going out, value_to_py and row_to_dict rebuild scalars, lists and dicts, and a RecursionGuard
 * bounds the depth in both directions.
 */
#include "binding/row_values.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <string_view>
#include <utility>

#include "binding/args.h"
#include "binding/module_state.h"
#include "core/error.h"

namespace quill::py {
namespace {

// Suffix that Py_EnterRecursiveCall adds to the RecursionError message when a nested value goes
// past the interpreter's depth limit.
constexpr const char kRecursionWhere[] = " while converting a row value";

// ---- Raising ---------------------------------------------------------------

bool raise_text(PyObject* type, const std::string& text) {
  // Decoding with "replace" turns invalid UTF-8 (for instance in a field name) into U+FFFD, so the
  // intended error is raised instead of a decode error; if the decoding itself fails, that
  // exception stays set and false is still returned.
  PyRef message = PyRef::steal(
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  if (message) PyErr_SetObject(type, message.get());
  return false;
}

bool raise_value_error(const char* text) {
  PyErr_SetString(PyExc_ValueError, text);
  return false;
}

// `prefix` followed by `name` in its quoted rendering.
bool raise_named(const char* prefix, std::string_view name) {
  return raise_text(PyExc_ValueError, prefix + render_quoted(name));
}

bool raise_type_expected(const char* expected, PyObject* got) {
  // %.200s caps the type name's length in the message.
  PyErr_Format(PyExc_TypeError, "expected %s, not %.200s", expected, Py_TYPE(got)->tp_name);
  return false;
}

// Clears a pending TypeError, ValueError, OverflowError or IndexError (a
// conversion that did not apply) and returns true; any other exception (a
// KeyboardInterrupt, a failure inside user code) stays set and gives false.
bool clear_conversion_error() {
  // Lets a conversion that tried one accepted form fall through to the next form, while anything
  // else ends the conversion.
  if (PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_ValueError) ||
      PyErr_ExceptionMatches(PyExc_OverflowError) || PyErr_ExceptionMatches(PyExc_IndexError)) {
    PyErr_Clear();
    return true;
  }
  return false;
}

// ---- Where a failure happened -----------------------------------------------

// "address.city", "tags[3]", "items[2].name": the chain from the row's field
// down to the failing value.
std::string render_value_path(const ValuePath* at) {
  // The chain is collected leaf first and written root first: members "items", then index 2, then
  // member "name" give "items[2].name". A node with index >= 0 is a list element; a member at the
  // very start gets no leading dot.
  std::vector<const ValuePath*> chain;
  for (; at; at = at->parent) chain.push_back(at);
  std::string out;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const ValuePath& node = **it;
    if (node.index >= 0) {
      out += '[';
      out += std::to_string(node.index);
      out += ']';
    } else {
      if (!out.empty()) out += '.';
      out.append(node.member);
    }
  }
  return out;
}

// Names the value at `at` in a note on the pending exception; returns false.
bool fail_at(const ValuePath* at) {
  // A null `at` means the place is unknown, and the exception is left without a note.
  if (at) add_field_note(render_value_path(at));
  return false;
}

// Declared ahead because list and object conversion, defined below, recurse back into these two.
bool convert_value(PyObject* obj, const FieldType& type, RowValue& out, const ValuePath* at);
bool convert_nested_object(PyObject* value, const std::vector<const FieldDef*>& defs,
                           size_t depth, RowValue& out, const ValuePath* at);

// ---- Primitive conversions -----------------------------------------------

bool int64_of(PyObject* obj, int64_t& out) {
  long long v;
  if (PyLong_Check(obj)) {
    // Ints and their subclasses, bool included (True gives 1), are read directly. Anything else
    // must supply __index__, so a float fails with TypeError; an int out of range raises
    // OverflowError.
    v = PyLong_AsLongLong(obj);
  } else {
    PyRef index = PyRef::steal(PyNumber_Index(obj));
    if (!index) return false;
    v = PyLong_AsLongLong(index.get());
  }
  // -1 is also a legitimate value, so only a pending exception marks a failure.
  if (v == -1 && PyErr_Occurred()) return false;
  out = static_cast<int64_t>(v);
  return true;
}

bool uint64_of(PyObject* obj, uint64_t& out) {
  unsigned long long v;
  if (PyLong_Check(obj)) {
    // A negative int raises OverflowError here rather than wrapping around.
    v = PyLong_AsUnsignedLongLong(obj);
  } else {
    PyRef index = PyRef::steal(PyNumber_Index(obj));
    if (!index) return false;
    v = PyLong_AsUnsignedLongLong(index.get());
  }
  // The all-ones value is the error sentinel and also a valid result, so the pending exception
  // decides.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = static_cast<uint64_t>(v);
  return true;
}

bool float64_of(PyObject* obj, double& out) {
  // Exact floats are read without a call. PyFloat_AsDouble converts anything else, for example an
  // int or an object with __float__.
  if (PyFloat_CheckExact(obj)) {
    out = PyFloat_AS_DOUBLE(obj);
    return true;
  }
  const double v = PyFloat_AsDouble(obj);
  if (v == -1.0 && PyErr_Occurred()) return false;
  out = v;
  return true;
}

bool text_of(PyObject* obj, std::string& out) {
  // str subclasses are accepted; any other type gets a TypeError naming it.
  if (!PyUnicode_Check(obj)) return raise_type_expected("str", obj);
  std::string_view text;
  if (!utf8_of(obj, text)) return false;
  out.assign(text);
  return true;
}

bool byte_of(PyObject* item, char& out) {
  int64_t v = 0;
  if (!int64_of(item, v)) return false;
  // Checked after the int64 conversion, so 256 or -1 give this ValueError, while an int too large
  // for int64 has already failed with OverflowError.
  if (v < 0 || v > 255) return raise_value_error("bytes must be in range(0, 256)");
  // Going through uint8_t keeps the bit pattern: 200 is stored as the byte 0xC8.
  out = static_cast<char>(static_cast<uint8_t>(v));
  return true;
}

// The items of a sequence as bytes. Items are fetched one at a time, so a
// sequence that shrinks while an item's __index__ runs ends in IndexError
// rather than a read past its end.
bool byte_items_of(PyObject* seq, Py_ssize_t size, std::string& out) {
  out.clear();
  // The reservation uses the size read beforehand; reads stay bounds-checked because each item is
  // fetched with PySequence_GetItem.
  out.reserve(static_cast<size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    PyRef item = PyRef::steal(PySequence_GetItem(seq, i));
    if (!item) return false;
    char b;
    if (!byte_of(item.get(), b)) return false;
    out.push_back(b);
  }
  return true;
}

bool bytes_of(PyObject* obj, std::string& out) {
  // bytes and bytearray are copied whole, with no per-item check.
  if (PyBytes_Check(obj)) {
    out.assign(PyBytes_AS_STRING(obj), static_cast<size_t>(PyBytes_GET_SIZE(obj)));
    return true;
  }
  if (PyByteArray_Check(obj)) {
    out.assign(PyByteArray_AS_STRING(obj), static_cast<size_t>(PyByteArray_GET_SIZE(obj)));
    return true;
  }
  // A str is a sequence, but its items are strings, so it is refused outright.
  if (PyUnicode_Check(obj)) {
    PyErr_SetString(PyExc_TypeError, "a str is not accepted as a sequence of bytes");
    return false;
  }
  if (!PySequence_Check(obj)) return raise_type_expected("bytes, bytearray or a sequence of ints", obj);
  const Py_ssize_t size = PySequence_Size(obj);
  if (size < 0) return false;
  return byte_items_of(obj, size, out);
}

bool uuid_from_bytes_object(PyObject* bytes, Uuid& out) {
  // Also rejects a `bytes` attribute of any other type or length.
  if (!PyBytes_Check(bytes) || PyBytes_GET_SIZE(bytes) != 16)
    return raise_value_error("uuid must be 16 bytes");
  std::memcpy(out.bytes.data(), PyBytes_AS_STRING(bytes), 16);
  return true;
}

// Tried in order: a sequence of exactly 16 ints 0..255 (not bytes or
// bytearray), a bytes object of 16 bytes, a uuid.UUID, and finally whatever
// uuid.UUID accepts as its single argument (its own error propagates).
bool uuid_of(PyObject* obj, Uuid& out) {
  const ModuleState& state = module_state();
  // str is excluded so that text reaches uuid.UUID; bytes and bytearray are excluded so they do
  // not go through the per-item path.
  if (!PyBytes_Check(obj) && !PyByteArray_Check(obj) && !PyUnicode_Check(obj) &&
      PySequence_Check(obj)) {
    const Py_ssize_t size = PySequence_Size(obj);
    // Only a length of exactly 16 is tried here. A 15-item list skips to the later forms and, not
    // being a uuid.UUID, is passed to uuid.UUID, whose own error propagates.
    if (size == 16) {
      std::string bytes;
      if (byte_items_of(obj, size, bytes)) {
        std::memcpy(out.bytes.data(), bytes.data(), 16);
        return true;
      }
    }
    // Not a sequence of 16 byte values: try the other forms.
    if (PyErr_Occurred() && !clear_conversion_error()) return false;
  }
  if (PyBytes_Check(obj)) return uuid_from_bytes_object(obj, out);
  PyRef parsed;
  // PyObject_IsInstance can run __instancecheck__ and returns -1 when it fails.
  const int is_uuid = PyObject_IsInstance(obj, state.uuid_class);
  if (is_uuid < 0) return false;
  if (is_uuid) {
    // Borrowed so that `parsed` holds a reference in both branches.
    parsed = PyRef::borrow(obj);
  } else {
    parsed = PyRef::steal(PyObject_CallOneArg(state.uuid_class, obj));
    if (!parsed) return false;
  }
  PyRef bytes = PyRef::steal(PyObject_GetAttr(parsed.get(), state.str_bytes));
  if (!bytes) return false;
  return uuid_from_bytes_object(bytes.get(), out);
}

// Microseconds as a signed 64-bit count, rounded half away from zero and
// saturated at the limits; NaN gives 0.
int64_t saturating_micros(double seconds) {
  // std::round rounds halves away from zero; 1.25 seconds gives 1250000, and +inf saturates to the
  // int64 maximum.
  const double micros = std::round(seconds * 1000000.0);
  if (std::isnan(micros)) return 0;
  // 2^63 as a double. Doubles at or above it would overflow the cast, and the int64 maximum itself
  // is not a double, so the test is >=; -2^63 is exact and still allowed.
  constexpr double kTwo63 = 9223372036854775808.0;
  if (micros >= kTwo63) return std::numeric_limits<int64_t>::max();
  if (micros < -kTwo63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(micros);
}

bool timestamp_of(PyObject* obj, int64_t& out) {
  // An int (bool included) is taken as microseconds already.
  if (int64_of(obj, out)) return true;
  // Only a conversion-type failure moves on to the datetime form; any other exception ends the
  // call.
  if (!clear_conversion_error()) return false;
  const ModuleState& state = module_state();
  // PyObject_TypeCheck also accepts subclasses of datetime.datetime.
  if (PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(state.datetime_class))) {
    PyRef seconds = PyRef::steal(PyObject_CallMethodNoArgs(obj, state.str_timestamp));
    if (!seconds) return false;
    // datetime.timestamp() gives float seconds; saturating_micros scales them and clamps the
    // result.
    const double v = PyFloat_AsDouble(seconds.get());
    if (v == -1.0 && PyErr_Occurred()) return false;
    out = saturating_micros(v);
    return true;
  }
  return raise_value_error("timestamp field expects int64 (Unix microseconds) or datetime.datetime");
}

// ---- Dicts -----------------------------------------------------------------

// The items of a dict taken in one pass, holding a reference to each key and
// value, so Python code that runs while the values are converted cannot pull
// them away. No Python code runs while the items are taken.
struct DictEntry {
  PyRef key;
  PyRef value;
  // Set, and read, only when is_str is true.
  std::string_view name;  // the key's UTF-8 text when the key is a str
  bool is_str = false;
};

bool take_entries(PyObject* dict, std::vector<DictEntry>& out) {
  out.clear();
  // PyDict_GET_SIZE is read under the interpreter lock before the loop, so the reservation fits
  // the items taken.
  out.reserve(static_cast<size_t>(PyDict_GET_SIZE(dict)));
  Py_ssize_t pos = 0;
  PyObject* key;
  PyObject* value;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    DictEntry entry{PyRef::borrow(key), PyRef::borrow(value), {}, PyUnicode_Check(key) != 0};
    // A str key whose UTF-8 text utf8_of cannot give stops the whole pass with its exception set.
    if (entry.is_str && !utf8_of(key, entry.name)) return false;
    out.push_back(std::move(entry));
  }
  return true;
}

const DictEntry* find_entry(const std::vector<DictEntry>& entries, std::string_view name) {
  // Linear search: the first str entry with equal text wins.
  for (const DictEntry& e : entries)
    if (e.is_str && e.name == name) return &e;
  return nullptr;
}

bool raise_key_not_str(PyObject* key) {
  PyErr_Format(PyExc_TypeError, "field names must be str, not %.200s", Py_TYPE(key)->tp_name);
  return false;
}

// Walks a dict in order while its values are converted, failing as Python's
// own dict iteration does when the dict changes size or keys meanwhile.
class DictWalk {
 public:
  // The size at construction is the reference that every later step is checked against.
  explicit DictWalk(PyObject* dict) : dict_(dict), size_(PyDict_GET_SIZE(dict)) {}

  // The next item, or false at the end or on a change (then `failed()`).
  bool next(PyRef& key, PyRef& value) {
    // Checked before each step, as Python's own dict iterator does.
    if (PyDict_GET_SIZE(dict_) != size_) return fail("dictionary changed size during iteration");
    PyObject* k;
    PyObject* v;
    if (!PyDict_Next(dict_, &pos_, &k, &v)) {
      // The end came after fewer items than the starting size, so keys were replaced while
      // converting.
      if (seen_ != size_) return fail("dictionary keys changed during iteration");
      return false;
    }
    // More items than the starting size means new keys took the place of removed ones.
    if (++seen_ > size_) return fail("dictionary keys changed during iteration");
    key = PyRef::borrow(k);
    value = PyRef::borrow(v);
    return true;
  }
  bool failed() const { return failed_; }

 private:
  // `failed_` lets the caller tell a change from a normal end once next() has returned false.
  bool fail(const char* text) {
    PyErr_SetString(PyExc_RuntimeError, text);
    failed_ = true;
    return false;
  }

  PyObject* dict_;
  Py_ssize_t size_;
  Py_ssize_t pos_ = 0;
  Py_ssize_t seen_ = 0;
  bool failed_ = false;
};

// Holds one level of Py_EnterRecursiveCall.
class RecursionGuard {
 public:
  // A nonzero return means RecursionError is already set and the level was not entered, so the
  // destructor must not leave it.
  RecursionGuard() : entered_(Py_EnterRecursiveCall(kRecursionWhere) == 0) {}
  ~RecursionGuard() {
    if (entered_) Py_LeaveRecursiveCall();
  }
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
  bool entered() const { return entered_; }

 private:
  bool entered_;
};

bool list_from_py(PyObject* obj, const FieldType& element, RowValue& out, const ValuePath* at) {
  // list subclasses are accepted; tuples and other sequences are refused.
  if (!PyList_Check(obj)) {
    raise_value_error("expected list for list type");
    return fail_at(at);
  }
  RecursionGuard guard;
  if (!guard.entered()) return fail_at(at);
  List list;
  list.items.reserve(static_cast<size_t>(PyList_GET_SIZE(obj)));
  // The size is read again each step: an item's conversion may run Python
  // code that changes the list.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(obj); ++i) {
    // The strong reference keeps the item alive even if converting it removes it from the list.
    PyRef item = PyRef::borrow(PyList_GET_ITEM(obj, i));
    RowValue value;
    // The index i makes this element render as "[i]" after the parent path.
    const ValuePath item_at{at, {}, i};
    if (!convert_value(item.get(), element, value, &item_at)) return false;
    list.items.push_back(std::move(value));
  }
  out = RowValue(std::move(list));
  return true;
}

bool object_from_py(PyObject* obj, const std::vector<FieldDef>& children, RowValue& out,
                    const ValuePath* at) {
  if (!PyDict_Check(obj)) {
    raise_value_error("expected dict for object type");
    return fail_at(at);
  }
  RecursionGuard guard;
  if (!guard.entered()) return fail_at(at);
  std::vector<DictEntry> entries;
  // Entries are taken once, so conversions that run Python code cannot remove the keys and values
  // held here.
  if (!take_entries(obj, entries)) return fail_at(at);
  Object object;
  object.reserve(children.size());
  // Children are visited in declared order, each named by the first segment of its path.
  for (const FieldDef& child : children) {
    const std::string& name = child.path.first();
    const ValuePath child_at{at, name};
    const bool optional = child.field_type.is_optional();
    const DictEntry* entry = find_entry(entries, name);
    RowValue value;
    // An absent optional child is set with a default-constructed RowValue.
    if (!entry) {
      if (!optional) {
        raise_named("missing object field ", name);
        return fail_at(&child_at);
      }
    } else if (entry->value.get() == Py_None) {
      if (!optional) {
        raise_named("unexpected None for required field ", name);
        return fail_at(&child_at);
      }
    } else if (!convert_value(entry->value.get(), child.field_type, value, &child_at)) {
      return false;
    }
    object.set(name, std::move(value));
  }
  // This runs after every declared child has converted, so a missing or invalid field is reported
  // before a non-str or unknown key.
  for (const DictEntry& entry : entries) {
    if (!entry.is_str) {
      raise_key_not_str(entry.key.get());
      return fail_at(at);
    }
    bool known = false;
    // Linear scan over the children for each entry.
    for (const FieldDef& child : children) known = known || child.path.first() == entry.name;
    if (!known) {
      raise_named("unknown field in object: ", entry.name);
      const ValuePath member_at{at, entry.name};
      return fail_at(&member_at);
    }
  }
  out = RowValue(std::move(object));
  return true;
}

// Definitions grouped by the path segment at one depth, in ascending order
// of that segment.
using DefGroups = std::map<std::string_view, std::vector<const FieldDef*>>;

// The group's definition whose path ends at `depth + 1` segments, if any.
const FieldDef* leaf_of(const std::vector<const FieldDef*>& group, size_t depth) {
  // At depth 0 the definition ["address"] is the leaf of group "address", while ["address",
  // "city"] is not.
  for (const FieldDef* def : group)
    if (def->path.size() == depth + 1) return def;
  return nullptr;
}

bool row_from_flat_dict(PyObject* dict, const std::vector<FieldDef>& fields, Row& out) {
  // The dict is walked live, so a conversion that changes its size or keys ends in RuntimeError.
  DictWalk walk(dict);
  PyRef key;
  PyRef value;
  while (walk.next(key, value)) {
    if (!PyUnicode_Check(key.get())) return raise_key_not_str(key.get());
    std::string_view name;
    if (!utf8_of(key.get(), name)) return false;
    const FieldDef* def = nullptr;
    for (const FieldDef& f : fields) {
      if (f.path.is_single(name)) {
        def = &f;
        break;
      }
    }
    if (!def) return raise_named("unknown field ", name);
    RowValue converted;
    const ValuePath field_at{nullptr, name};
    if (!convert_value(value.get(), def->field_type, converted, &field_at)) return false;
    // `name` views the key's text, so it is copied into the row's own string.
    out.set(std::string(name), std::move(converted));
  }
  // next() returns false both at the end and on a change; only the latter is a failure.
  return !walk.failed();
}

bool row_from_grouped_dict(PyObject* dict, const std::vector<FieldDef>& fields,
                           const std::string* primary_field, Row& out) {
  DefGroups groups;
  // Fields "id", "address.city" and "address.zip" give the group "id", holding a leaf, and the
  // group "address", holding two nested definitions.
  for (const FieldDef& f : fields) groups[f.path.first()].push_back(&f);
  DictWalk walk(dict);
  PyRef key;
  PyRef value;
  while (walk.next(key, value)) {
    if (!PyUnicode_Check(key.get())) return raise_key_not_str(key.get());
    std::string_view name;
    if (!utf8_of(key.get(), name)) return false;
    auto group = groups.find(name);
    if (group == groups.end()) return raise_named("unknown field ", name);
    const FieldDef* leaf = leaf_of(group->second, 0);
    RowValue converted;
    const ValuePath field_at{nullptr, name};
    if (primary_field && name == *primary_field) {
      // The primary field needs a top-level definition of its own and is never built as a nested
      // object.
      if (!leaf) return raise_value_error("primary field not in schema");
      if (!convert_value(value.get(), leaf->field_type, converted, &field_at)) return false;
    } else if (leaf) {
      if (!convert_value(value.get(), leaf->field_type, converted, &field_at)) return false;
    } else if (!convert_nested_object(value.get(), group->second, 1, converted, &field_at)) {
      return false;
    }
    out.set(std::string(name), std::move(converted));
  }
  return !walk.failed();
}

// ---- To Python -------------------------------------------------------------

PyObject* text_to_py(const std::string& text) {
  // Strict decoding: stored text that is not valid UTF-8 raises UnicodeDecodeError.
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr);
}

PyObject* list_to_py(const List& list) {
  RecursionGuard guard;
  if (!guard.entered()) return nullptr;
  // Slots are filled in order; on an early return PyRef frees the partly filled list.
  PyRef result = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(list.items.size())));
  if (!result) return nullptr;
  Py_ssize_t i = 0;
  for (const RowValue& item : list.items) {
    PyObject* converted = value_to_py(item);
    if (!converted) return nullptr;
    PyList_SET_ITEM(result.get(), i++, converted);
  }
  return result.release();
}

PyObject* object_to_py(const Object& object) {
  RecursionGuard guard;
  if (!guard.entered()) return nullptr;
  // Nested objects become dicts the same way whole rows do, under one more recursion level.
  return row_to_dict(object);
}

}  // namespace

PyObject* uuid_to_py(const Uuid& uuid) {
  const ModuleState& state = module_state();
  PyRef bytes = PyRef::steal(
      PyBytes_FromStringAndSize(reinterpret_cast<const char*>(uuid.bytes.data()), 16));
  if (!bytes) return nullptr;
  PyObject* args[] = {bytes.get()};
  // With nargsf 0 there is no positional argument, so the bytes object is passed under the keyword
  // held in kwnames_bytes.
  return PyObject_Vectorcall(state.uuid_class, args, 0, state.kwnames_bytes);
}

bool scalar_from_py(PyObject* obj, const FieldType& type, ScalarValue& out) {
  switch (type.tag()) {
    case TypeTag::Bool:
      // Strict: 0 and 1 are refused; only True and False pass.
      if (!PyBool_Check(obj)) return raise_type_expected("bool", obj);
      out = ScalarValue::boolean(obj == Py_True);
      return true;
    case TypeTag::Int64: {
      int64_t v;
      if (!int64_of(obj, v)) return false;
      out = ScalarValue::int64(v);
      return true;
    }
    case TypeTag::Uint64: {
      uint64_t v;
      if (!uint64_of(obj, v)) return false;
      out = ScalarValue::uint64(v);
      return true;
    }
    case TypeTag::Float64: {
      double v;
      if (!float64_of(obj, v)) return false;
      out = ScalarValue::float64(v);
      return true;
    }
    case TypeTag::String: {
      std::string v;
      if (!text_of(obj, v)) return false;
      out = ScalarValue::string(std::move(v));
      return true;
    }
    case TypeTag::Bytes: {
      std::string v;
      if (!bytes_of(obj, v)) return false;
      out = ScalarValue::bytes(std::move(v));
      return true;
    }
    case TypeTag::Uuid: {
      Uuid v;
      if (!uuid_of(obj, v)) return false;
      out = ScalarValue::uuid(v.bytes);
      return true;
    }
    case TypeTag::Timestamp: {
      int64_t v;
      if (!timestamp_of(obj, v)) return false;
      out = ScalarValue::timestamp(v);
      return true;
    }
    // convert_value handles these kinds before reaching here, so this error comes only from other
    // callers.
    case TypeTag::Optional:
    case TypeTag::List:
    case TypeTag::Object:
    case TypeTag::Enum:
      break;
  }
  return raise_value_error("internal: scalar_from_py called on composite type");
}

namespace {

// `value_from_py`, naming the value's place (`at`, null for none) in a
// note on a failure.
bool convert_value(PyObject* obj, const FieldType& type, RowValue& out, const ValuePath* at) {
  // None is judged by the declared type before the optional wrappers are removed. An optional type
  // stores Null, list, object and enum types raise their own messages, and scalar types fall
  // through, where scalar_from_py rejects None with its usual TypeError.
  if (obj == Py_None) {
    switch (type.tag()) {
      case TypeTag::Optional:
        out = RowValue(Null{});
        return true;
      case TypeTag::List:
        raise_value_error("expected list for list type");
        return fail_at(at);
      case TypeTag::Object:
        raise_value_error("expected dict for object type");
        return fail_at(at);
      case TypeTag::Enum:
        raise_value_error("expected string for enum");
        return fail_at(at);
      default: break;
    }
  }
  // Every layer of optional wrapping is removed, not just the outermost one.
  const FieldType& bare = type.unwrap_optional();
  switch (bare.tag()) {
    case TypeTag::List: return list_from_py(obj, bare.inner(), out, at);
    case TypeTag::Object: return object_from_py(obj, bare.children(), out, at);
    case TypeTag::Enum: {
      if (!PyUnicode_Check(obj)) {
        raise_value_error("expected string for enum");
        return fail_at(at);
      }
      std::string text;
      // The str check is already done, so this fails only on encoding.
      if (!text_of(obj, text)) return fail_at(at);
      out = RowValue(std::move(text));
      return true;
    }
    default: {
      ScalarValue scalar;
      if (!scalar_from_py(obj, bare, scalar)) return fail_at(at);
      out = RowValue(std::move(scalar));
      return true;
    }
  }
}

}  // namespace

bool value_from_py(PyObject* obj, const FieldType& type, RowValue& out, const ValuePath* at) {
  return convert_value(obj, type, out, at);
}

void add_field_note(const std::string& path) {
#if PY_VERSION_HEX >= 0x030B0000
  // Only on ordinary failures: an interrupt or a system exit passes as it is.
  if (!PyErr_ExceptionMatches(PyExc_Exception)) return;
#if PY_VERSION_HEX >= 0x030C0000
  PyObject* exc = PyErr_GetRaisedException();
#else
  PyObject* type = nullptr;
  PyObject* exc = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &exc, &traceback);
  // Normalizing makes `exc` an exception instance, which is what add_note needs.
  PyErr_NormalizeException(&type, &exc, &traceback);
  // Attaching the traceback to the instance keeps it when the error is restored from the instance
  // below.
  if (exc && traceback) PyException_SetTraceback(exc, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
#endif
  if (!exc) return;
  const std::string text = "field: " + path;
  PyRef note = PyRef::steal(
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  PyRef added;
  // For a failure at "address.city" the note reads "field: address.city".
  if (note) added = PyRef::steal(PyObject_CallMethod(exc, "add_note", "O", note.get()));
  // The conversion's own error matters more than a note that failed.
  if (!added) PyErr_Clear();
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(exc);
#else
  // PyErr_Restore takes three references: a new one to the type, the instance itself, and the new
  // reference from PyException_GetTraceback.
  PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc))), exc,
                PyException_GetTraceback(exc));
#endif
#else
  static_cast<void>(path);
#endif
}

bool row_from_dict(PyObject* dict, const std::vector<FieldDef>& fields,
                   const std::string* primary_field, Row& out) {
  // Reset first; on failure `out` holds the fields converted before the error.
  out = Row();
  out.reserve(static_cast<size_t>(PyDict_GET_SIZE(dict)));
  bool flat = true;
  // An empty field list counts as flat, so every key is then reported as unknown.
  for (const FieldDef& f : fields) flat = flat && f.path.size() == 1;
  if (flat) return row_from_flat_dict(dict, fields, out);
  return row_from_grouped_dict(dict, fields, primary_field, out);
}

bool nested_object_from_dict(PyObject* value, const std::vector<const FieldDef*>& defs,
                             size_t depth, RowValue& out) {
  // No place note at this level because no path is given.
  return convert_nested_object(value, defs, depth, out, nullptr);
}

namespace {

bool convert_nested_object(PyObject* value, const std::vector<const FieldDef*>& defs,
                           size_t depth, RowValue& out, const ValuePath* at) {
  if (!PyDict_Check(value)) {
    raise_value_error("expected dict for nested object");
    return fail_at(at);
  }
  RecursionGuard guard;
  if (!guard.entered()) return fail_at(at);
  DefGroups groups;
  for (const FieldDef* def : defs)
    if (def->path.size() > depth) groups[def->path[depth]].push_back(def);
  std::vector<DictEntry> entries;
  if (!take_entries(value, entries)) return fail_at(at);

  Object object;
  object.reserve(groups.size());
  // std::map orders the groups by name, so members are set in ascending order, and with several
  // absent required members the first in that order is reported.
  for (const auto& [name, group] : groups) {
    // When a group holds both a leaf and nested definitions, the leaf's type decides the
    // conversion.
    const FieldDef* leaf = leaf_of(group, depth);
    const DictEntry* entry = find_entry(entries, name);
    const ValuePath member_at{at, name};
    RowValue member;
    if (entry) {
      PyObject* given = entry->value.get();
      const bool ok = leaf ? convert_value(given, leaf->field_type, member, &member_at)
                           : convert_nested_object(given, group, depth + 1, member, &member_at);
      if (!ok) return false;
    } else if (!(leaf && leaf->field_type.is_optional())) {
      // With "geo.lat" and "geo.lon" both optional and "geo" absent, the member is left out. If
      // either were required, the error would be "missing field" naming geo.
      bool all_optional = true;
      for (const FieldDef* def : group) all_optional = all_optional && def->field_type.is_optional();
      if (!all_optional) {
        raise_named("missing field ", name);
        return fail_at(&member_at);
      }
      // An absent group of optional nested fields is left out: a Null in its
      // place would be a leaf at an undeclared path, which the engine
      // refuses. The engine stores each missing optional field as Null.
      if (!leaf) continue;
    }
    object.set(std::string(name), std::move(member));
  }
  // The same key checks as in object_from_py, made after every member has converted.
  for (const DictEntry& entry : entries) {
    if (!entry.is_str) {
      raise_key_not_str(entry.key.get());
      return fail_at(at);
    }
    if (groups.find(entry.name) == groups.end()) {
      raise_named("unknown field in object: ", entry.name);
      const ValuePath member_at{at, entry.name};
      return fail_at(&member_at);
    }
  }
  out = RowValue(std::move(object));
  return true;
}

}  // namespace

PyObject* value_to_py(const RowValue& value) {
  const RowVariant& v = value.variant();
  // The tags follow the RowVariant alternatives that std::get names, 0 (bool) through 10 (Object).
  // A timestamp comes back as an int of microseconds; timestamp_to_datetime is the separate
  // datetime form.
  switch (value.tag()) {
    case 0: return PyBool_FromLong(std::get<bool>(v) ? 1 : 0);
    case 1: return PyLong_FromLongLong(std::get<int64_t>(v));
    case 2: return PyLong_FromUnsignedLongLong(std::get<uint64_t>(v));
    case 3: return PyFloat_FromDouble(std::get<double>(v));
    case 4: return text_to_py(std::get<std::string>(v));
    case 5: {
      const std::string& data = std::get<Bytes>(v).data;
      return PyBytes_FromStringAndSize(data.data(), static_cast<Py_ssize_t>(data.size()));
    }
    case 6: return uuid_to_py(std::get<Uuid>(v));
    case 7: return PyLong_FromLongLong(std::get<Timestamp>(v).micros);
    case 8: Py_RETURN_NONE;
    case 9: return list_to_py(std::get<List>(v));
    case 10: return object_to_py(std::get<Object>(v));
    default: break;
  }
  // Reached only for a tag outside 0 to 10.
  PyErr_SetString(PyExc_SystemError, "quillstore: row value of an unknown kind");
  return nullptr;
}

PyObject* row_to_dict(const Row& row) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  // The row's iteration order becomes the dict's key order.
  for (const auto& [name, member] : row) {
    PyRef key = PyRef::steal(text_to_py(name));
    if (!key) return nullptr;
    PyRef converted = PyRef::steal(value_to_py(member));
    // PyDict_SetItem does not steal its references; PyRef releases both the key and the value.
    if (!converted || PyDict_SetItem(dict.get(), key.get(), converted.get()) < 0) return nullptr;
  }
  return dict.release();
}

PyObject* timestamp_to_datetime(int64_t micros) {
  const ModuleState& state = module_state();
  // 1250000 micros gives 1.25 seconds. Counts beyond 2^53 lose precision in the double.
  PyRef seconds = PyRef::steal(PyFloat_FromDouble(static_cast<double>(micros) / 1000000.0));
  if (!seconds) return nullptr;
  // datetime.fromtimestamp(seconds, tz=timezone.utc), called on the class.
  PyObject* args[] = {state.datetime_class, seconds.get(), state.timezone_utc};
  // args[0] is the class the method is looked up on, nargsf 2 counts it and the seconds, and
  // timezone_utc is the value for the keyword in kwnames_tz, which gives an aware UTC datetime.
  return PyObject_VectorcallMethod(state.str_fromtimestamp, args, 2, state.kwnames_tz);
}

}  // namespace quill::py
