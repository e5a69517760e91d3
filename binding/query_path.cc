#include "binding/query_path.h"

#include <string_view>
#include <utility>

#include "binding/args.h"
#include "binding/module_state.h"
#include "binding/row_values.h"
#include "core/error.h"
#include "core/schema_json.h"
#include "core/util/unicode_space.h"

namespace quill::py {
namespace {

constexpr const char kPathForms[] = "path must be a dotted string (\"a.b\") or list[str]";

bool raise_value_error(const char* text) {
  PyErr_SetString(PyExc_ValueError, text);
  return false;
}

// Clears a pending exception that an ordinary failure raised (any Exception)
// and returns true; KeyboardInterrupt, SystemExit and their kind stay set.
bool clear_ordinary_error() {
  if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;
  PyErr_Clear();
  return true;
}

// The segments of `attr` when it is a non-str sequence of at least one
// non-empty str. False without an exception when it is not; false with one
// set only when the failure must not be ignored.
bool reference_segments(PyObject* attr, std::vector<std::string>& out, bool& failed) {
  failed = false;
  if (PyUnicode_Check(attr) || !PySequence_Check(attr)) return false;
  const Py_ssize_t size = PySequence_Size(attr);
  if (size < 1) {
    failed = size < 0 && !clear_ordinary_error();
    return false;
  }
  out.clear();
  for (Py_ssize_t i = 0; i < size; ++i) {
    PyRef item = PyRef::steal(PySequence_GetItem(attr, i));
    std::string_view text;
    if (!item || (PyUnicode_Check(item.get()) && !utf8_of(item.get(), text))) {
      failed = !clear_ordinary_error();
      return false;
    }
    if (!PyUnicode_Check(item.get()) || text.empty()) return false;
    out.emplace_back(text);
  }
  return true;
}

// Tries the `path` attribute of a field reference. True when it gave the
// segments; false otherwise, with an exception set only when one must
// propagate (`failed`).
bool segments_of_reference(PyObject* obj, std::vector<std::string>& out, bool& failed) {
  failed = false;
  // Plain strs, lists and tuples have no `path` attribute: skip the lookup.
  if (PyUnicode_CheckExact(obj) || PyList_CheckExact(obj) || PyTuple_CheckExact(obj))
    return false;
  PyRef attr = PyRef::steal(PyObject_GetAttr(obj, module_state().str_path));
  if (!attr) {
    failed = !clear_ordinary_error();
    return false;
  }
  return reference_segments(attr.get(), out, failed);
}

bool segments_of_str(PyObject* obj, std::vector<std::string>& out) {
  std::string_view text;
  if (!utf8_of(obj, text)) return false;
  text = trim_unicode_whitespace(text);
  if (text.empty()) return raise_value_error("path must be non-empty");
  out.clear();
  size_t start = 0;
  while (true) {
    const size_t dot = text.find('.', start);
    out.emplace_back(text.substr(start, dot == std::string_view::npos ? text.npos : dot - start));
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool segments_of_sequence(PyObject* obj, std::vector<std::string>& out) {
  const Py_ssize_t size = PySequence_Size(obj);
  if (size < 0) return false;
  if (size == 0) return raise_value_error("path must have at least one segment");
  out.clear();
  out.reserve(static_cast<size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    PyRef item = PyRef::steal(PySequence_GetItem(obj, i));
    if (!item) return false;
    if (!PyUnicode_Check(item.get())) return raise_value_error(kPathForms);
    std::string_view text;
    if (!utf8_of(item.get(), text)) return false;
    out.emplace_back(text);
  }
  for (const std::string& segment : out)
    if (segment.empty()) return raise_value_error("path segments must be non-empty");
  return true;
}

}  // namespace

bool path_from_py(PyObject* obj, std::vector<std::string>& out) {
  bool failed = false;
  if (segments_of_reference(obj, out, failed)) return true;
  if (failed) return false;
  if (PyUnicode_Check(obj)) return segments_of_str(obj, out);
  if (PySequence_Check(obj)) return segments_of_sequence(obj, out);
  return raise_value_error(kPathForms);
}

bool field_path_of(std::vector<std::string> segments, FieldPath& out) {
  for (const std::string& segment : segments)
    if (segment.empty()) return raise_value_error("invalid path");
  out = FieldPath(std::move(segments));
  return true;
}

const FieldType* resolve_field(const std::vector<FieldDef>& fields, const FieldPath& path) {
  return resolve_index_path(path, fields);
}

bool comparison_value_from_py(PyObject* obj, const FieldType& field_type, ScalarValue& out) {
  const FieldType& bare = field_type.unwrap_optional();
  if (bare.tag() == TypeTag::Enum)
    return scalar_from_py(obj, FieldType::primitive(TypeTag::String), out);
  return scalar_from_py(obj, bare, out);
}

std::string render_path_list(const std::vector<std::string>& segments) {
  std::string out = "[";
  for (size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) out += ", ";
    out += render_quoted(segments[i]);
  }
  out += "]";
  return out;
}

}  // namespace quill::py
