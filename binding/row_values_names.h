// Member names of rows as Python strings, made once and reused by the
// conversion of packed rows to dicts.
//
// Rows of a collection name the same members in the same order, so the name
// at each top-level position is first compared with the one last seen at
// that position (a short byte comparison); other names are found by lookup.
// One cache lives in the module state, for the life of the process, and is
// used under the interpreter lock only.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "binding/pyref.h"

namespace quill::py {

class MemberNameCache {
 public:
  // The position of a member of a nested object (not looked up by place).
  static constexpr size_t kNested = static_cast<size_t>(-1);

  MemberNameCache() = default;
  MemberNameCache(const MemberNameCache&) = delete;
  MemberNameCache& operator=(const MemberNameCache&) = delete;
  // Dropping the cache does not release its strings (it may happen after
  // the interpreter has ended): `release` does, while the interpreter runs.
  ~MemberNameCache() = default;

  // A new reference to the string of `name`, or nullptr with an exception
  // set. `position` is the member's place among the row's top-level
  // members, or kNested.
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

  // Drops every string the cache holds. Holding the interpreter lock.
  void release();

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

}  // namespace quill::py
