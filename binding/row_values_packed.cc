// Python objects straight from packed rows: each value is read in place and
// converted once, with no tree of the row built on the way.
#include <string>
#include <string_view>
#include <vector>

#include "binding/module_state.h"
#include "binding/row_values.h"
#include "binding/row_values_names.h"

namespace quill::py {

namespace {

// Guards the recursion through nested lists and objects.
class DepthGuard {
 public:
  // Py_EnterRecursiveCall counts one more level against the interpreter's recursion limit and
  // returns nonzero with RecursionError set when that limit is passed, so a deeply nested value
  // fails cleanly instead of exhausting the C stack.
  DepthGuard() : entered_(Py_EnterRecursiveCall(" while converting a row value") == 0) {}
  ~DepthGuard() {
    // Only a level that was actually entered is left, which keeps the interpreter's depth count
    // balanced.
    if (entered_) Py_LeaveRecursiveCall();
  }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
  bool entered() const { return entered_; }

 private:
  bool entered_;
};

// Only top-level members pass a position to the cache, counted from 0 in row order. Members of
// nested objects pass kNested and are found by name lookup alone.
PyObject* members_to_dict(const PackedObject& members, bool top_level) {
  MemberNameCache& cache = *module_state().member_names;
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  size_t position = 0;
  for (const PackedObject::Member& member : members) {
    const size_t place = top_level ? position++ : MemberNameCache::kNested;
    PyRef key = PyRef::steal(cache.name(place, member.name));
    if (!key) return nullptr;
    PyRef value = PyRef::steal(value_to_py(member.value));
    // PyDict_SetItem takes its own references, so the PyRefs drop theirs at the end of each step.
    // On any failure the partly built dict is released by its PyRef.
    if (!value || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return nullptr;
  }
  return dict.release();
}

PyObject* list_to_py(const PackedList& items) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return nullptr;
  Py_ssize_t i = 0;
  for (PackedValue item : items) {
    PyObject* converted = value_to_py(item);
    if (!converted) return nullptr;
    // PyList_SET_ITEM takes over the new reference. If a later item fails, the list is dropped
    // with its unfilled slots still null, which list deallocation skips.
    PyList_SET_ITEM(list.get(), i++, converted);
  }
  return list.release();
}

}  // namespace

PyObject* value_to_py(const PackedValue& value) {
  switch (value.tag()) {
    case 8:
      Py_RETURN_NONE;
    case 9: {
      DepthGuard guard;
      if (!guard.entered()) return nullptr;
      return list_to_py(value.list());
    }
    case 10: {
      DepthGuard guard;
      if (!guard.entered()) return nullptr;
      return members_to_dict(value.object(), false);
    }
    default:
      break;
  }
  // Every other tag is read as a scalar, and its variant index chooses the Python type.
  const ScalarRef scalar = value.scalar();
  switch (scalar.index()) {
    case 0:
      return PyBool_FromLong(std::get<0>(scalar) ? 1 : 0);
    case 1:
      return PyLong_FromLongLong(std::get<1>(scalar));
    case 2:
      return PyLong_FromUnsignedLongLong(std::get<2>(scalar));
    case 3:
      return PyFloat_FromDouble(std::get<3>(scalar));
    case 4: {
      const std::string_view text = std::get<4>(scalar);
      return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr);
    }
    case 5: {
      const std::string_view data = std::get<5>(scalar).data;
      return PyBytes_FromStringAndSize(data.data(), static_cast<Py_ssize_t>(data.size()));
    }
    case 6:
      return uuid_to_py(std::get<6>(scalar));
    default:
      // Index 7, a timestamp, comes out as an int of Unix microseconds, not a datetime.
      return PyLong_FromLongLong(std::get<7>(scalar).micros);
  }
}

// The row's own members are not counted by a DepthGuard; nested lists and objects inside it are.
PyObject* row_to_dict(const PackedRow& row) { return members_to_dict(row.members(), true); }

}  // namespace quill::py
