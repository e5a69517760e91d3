/*
 * Checks the arguments of a vectorcall against a table of ArgSpec entries and converts str, path
 * and string-sequence arguments to C++ values. parse_args_impl works in three passes over one
 * output array: positional arguments fill the leading slots, keyword arguments are matched to
 * slots by name, then every slot is checked for presence and, through kind_accepts, for kind.
 * kind_text supplies the wording of the wrong-kind TypeError, so its switch covers the same kinds
 * as kind_accepts. The converters then turn an accepted str, Path or StrSeq argument into a string
 * view, a path or a vector.
 */
#include "binding/args.h"

#include <cstring>

namespace quill::py {
namespace {

const char* kind_text(ArgKind kind) {
  switch (kind) {
    case ArgKind::Any: return "an object";
    case ArgKind::Str: return "str";
    case ArgKind::OptStr: return "str or None";
    case ArgKind::Bool: return "bool";
    case ArgKind::Bytes: return "bytes";
    case ArgKind::Dict: return "dict";
    case ArgKind::StrSeq: return "a sequence of str";
    // The text of a wrong path stays the one a str argument gives.
    case ArgKind::Path: return "str";
  }
  return "?";
}

// An object other than a str or bytes whose type has `__fspath__`, as
// `os.fspath` looks it up.
bool is_path_like(PyObject* obj) {
  if (PyBytes_Check(obj)) return false;
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(obj));
  // Looked up on the type, not the instance, so an instance attribute named __fspath__ does not
  // make an object path-like; any result other than 1 counts as not path-like.
  const int has = PyObject_HasAttrString(type, "__fspath__");
  return has == 1;
}

bool kind_accepts(ArgKind kind, PyObject* obj) {
  switch (kind) {
    case ArgKind::Any: return true;
    case ArgKind::Str: return PyUnicode_Check(obj);
    case ArgKind::OptStr: return obj == Py_None || PyUnicode_Check(obj);
    case ArgKind::Bool: return PyBool_Check(obj);
    case ArgKind::Bytes: return PyBytes_Check(obj);
    case ArgKind::Dict: return PyDict_Check(obj);
    // A str is itself a sequence, so it is excluded explicitly; the items are checked only later,
    // by str_sequence_of.
    case ArgKind::StrSeq: return !PyUnicode_Check(obj) && PySequence_Check(obj);
    case ArgKind::Path: return PyUnicode_Check(obj) || is_path_like(obj);
  }
  return false;
}

// Always false, so a caller can return its result directly.
bool wrong_kind(const char* function, const ArgSpec& spec, PyObject* obj) {
  PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be %s, not %s", function, spec.name,
               kind_text(spec.kind), Py_TYPE(obj)->tp_name);
  return false;
}

}  // namespace

bool parse_args_impl(const char* function, const ArgSpec* specs, size_t count,
                     PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
  // Positional slots are the leading specs up to the first keyword-only one; for order_by's {path,
  // desc (keyword-only)} this gives 1, and any non-keyword-only spec after a keyword-only one can
  // still only be given by name.
  size_t positional = 0;
  while (positional < count && !specs[positional].keyword_only) ++positional;
  // A nullptr slot means not yet given; the duplicate check and the missing-argument pass both
  // rely on this reset.
  for (size_t i = 0; i < count; ++i) out[i] = nullptr;

  // For example, order_by(p, True) with one positional slot reports "takes at most 1 positional
  // argument (2 given)".
  if (static_cast<size_t>(nargs) > positional) {
    if (positional == 0)
      PyErr_Format(PyExc_TypeError, "%s() takes no positional arguments", function);
    else
      PyErr_Format(PyExc_TypeError, "%s() takes at most %zu positional argument%s (%zd given)",
                   function, positional, positional == 1 ? "" : "s", nargs);
    return false;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];

  // In the vectorcall convention, keyword values follow the positional ones in args, in the order
  // of the names in the kwnames tuple.
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    size_t j = 0;
    while (j < count && PyUnicode_CompareWithASCIIString(key, specs[j].name) != 0) ++j;
    if (j == count) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", function, key);
      return false;
    }
    // The slot is already filled, either by position or by an earlier keyword; the message reports
    // the spec's 1-based position.
    if (out[j]) {
      PyErr_Format(PyExc_TypeError, "argument for %s() given by name ('%s') and position (%zu)",
                   function, specs[j].name, j + 1);
      return false;
    }
    out[j] = args[nargs + k];
  }

  // Checks run in declaration order, so the first missing or wrongly typed argument is the one
  // reported.
  for (size_t i = 0; i < count; ++i) {
    const ArgSpec& spec = specs[i];
    if (!out[i]) {
      // An omitted optional slot stays nullptr; the caller substitutes its default, as with `a[0]
      // ? a[0] : Py_None`.
      if (spec.optional) continue;
      if (spec.keyword_only)
        PyErr_Format(PyExc_TypeError, "%s() missing required keyword-only argument '%s'",
                     function, spec.name);
      else
        PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zu)", function,
                     spec.name, i + 1);
      return false;
    }
    if (!kind_accepts(spec.kind, out[i])) return wrong_kind(function, spec, out[i]);
  }
  return true;
}

bool utf8_of(PyObject* str, std::string_view& out) {
  Py_ssize_t size = 0;
  // The buffer belongs to the str object; size excludes the trailing NUL and counts any embedded
  // NULs, so the view is built from size rather than strlen.
  const char* data = PyUnicode_AsUTF8AndSize(str, &size);
  if (!data) return false;
  out = std::string_view(data, static_cast<size_t>(size));
  return true;
}

bool path_of(const char* function, const char* name, PyObject* path, std::string& out) {
  // PyOS_FSPath returns a str or bytes unchanged or calls __fspath__, raising TypeError for
  // anything else; the result is a new reference.
  PyRef text = PyRef::steal(PyOS_FSPath(path));
  if (!text) return false;
  // A path-like object giving bytes passes PyOS_FSPath, so it is refused here.
  if (!PyUnicode_Check(text.get())) {
    PyErr_Format(PyExc_TypeError,
                 "%s() argument '%s' must be str or a path-like object giving str, not %s "
                 "from %s.__fspath__()",
                 function, name, Py_TYPE(text.get())->tp_name, Py_TYPE(path)->tp_name);
    return false;
  }
  PyRef encoded = PyRef::steal(PyUnicode_EncodeFSDefault(text.get()));
  if (!encoded) return false;
  const char* data = PyBytes_AS_STRING(encoded.get());
  const size_t size = static_cast<size_t>(PyBytes_GET_SIZE(encoded.get()));
  // Checked on the encoded bytes, since those are what the operating system receives.
  if (std::memchr(data, '\0', size) != nullptr) {
    PyErr_SetString(PyExc_ValueError, "embedded null byte");
    return false;
  }
  out.assign(data, size);
  return true;
}

bool str_sequence_of(const char* function, const char* name, PyObject* seq,
                     std::vector<std::string>& out) {
  const Py_ssize_t size = PySequence_Size(seq);
  if (size < 0) return false;
  // Cleared first so a reused vector holds only this sequence; after an error part-way through, it
  // keeps the items already converted.
  out.clear();
  out.reserve(static_cast<size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    PyRef item = PyRef::steal(PySequence_GetItem(seq, i));
    if (!item) return false;
    if (!PyUnicode_Check(item.get())) {
      PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be a sequence of str, not %s item",
                   function, name, Py_TYPE(item.get())->tp_name);
      return false;
    }
    std::string_view text;
    if (!utf8_of(item.get(), text)) return false;
    out.emplace_back(text);
  }
  return true;
}

}  // namespace quill::py
