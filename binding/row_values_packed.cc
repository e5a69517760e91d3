// Python objects straight from packed rows: each value is read in place and
// converted once, with no tree of the row built on the way.
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "binding/row_values.h"

namespace quill::py {

namespace {

// Member names as Python strings, made once and reused. Rows of a collection
// name the same members in the same order, so the name at each top-level
// position is first compared with the one last seen at that position (a
// short byte comparison); other names are found by lookup. The cache lives
// for the life of the process, like the module's state, and like it is used
// by the main interpreter only, under the interpreter lock.
class NameCache {
 public:
  // A new reference to the string of `name`, or nullptr with an exception
  // set. `position` is the member's place among the row's top-level members,
  // or kNested for a member of a nested object.
  static constexpr size_t kNested = static_cast<size_t>(-1);

  PyObject* name(size_t position, std::string_view name) {
    if (position < kPositions) {
      if (position >= slots_.size()) slots_.resize(position + 1);
      Slot& slot = slots_[position];
      if (slot.text && slot.name == name) return Py_NewRef(slot.text);
      PyObject* text = lookup(name);
      if (!text) return nullptr;
      Py_XDECREF(slot.text);
      slot.text = Py_NewRef(text);
      slot.name.assign(name);
      return text;
    }
    return lookup(name);
  }

 private:
  static constexpr size_t kPositions = 256;
  // Names kept by lookup; beyond this, a name is converted on each use.
  static constexpr size_t kMaxNames = 16384;

  struct Slot {
    std::string name;
    PyObject* text = nullptr;  // owned
  };

  PyObject* lookup(std::string_view name) {
    // Looked up by the library's own view type, which need not be
    // std::string_view.
    auto it = by_name_.find(absl::string_view(name.data(), name.size()));
    if (it != by_name_.end()) return Py_NewRef(it->second);
    PyObject* text =
        PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), nullptr);
    if (!text) return nullptr;
    if (by_name_.size() < kMaxNames) by_name_.emplace(std::string(name), Py_NewRef(text));
    return text;
  }

  std::vector<Slot> slots_;
  absl::flat_hash_map<std::string, PyObject*> by_name_;  // values owned
};

NameCache& name_cache() {
  // Never destroyed: its strings must not be released after the
  // interpreter has ended.
  static NameCache* cache = new NameCache();
  return *cache;
}

// Guards the recursion through nested lists and objects.
class DepthGuard {
 public:
  DepthGuard() : entered_(Py_EnterRecursiveCall(" while converting a row value") == 0) {}
  ~DepthGuard() {
    if (entered_) Py_LeaveRecursiveCall();
  }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
  bool entered() const { return entered_; }

 private:
  bool entered_;
};

PyObject* members_to_dict(const PackedObject& members, bool top_level) {
  NameCache& cache = name_cache();
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  size_t position = 0;
  for (const PackedObject::Member& member : members) {
    PyRef key = PyRef::steal(cache.name(top_level ? position++ : NameCache::kNested, member.name));
    if (!key) return nullptr;
    PyRef value = PyRef::steal(value_to_py(member.value));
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
      return PyLong_FromLongLong(std::get<7>(scalar).micros);
  }
}

PyObject* row_to_dict(const PackedRow& row) { return members_to_dict(row.members(), true); }

}  // namespace quill::py
