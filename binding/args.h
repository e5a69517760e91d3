// Argument parsing for the module's fast-call functions and methods.
//
// Each function declares its parameters once, as a table, and one parser
// reads positional and keyword arguments against it and checks each
// argument's kind. Failures are TypeErrors that name the function and the
// argument:
//
//   static constexpr Signature<2> kInsert{"insert", {{
//       {"collection_name", ArgKind::Str}, {"row", ArgKind::Dict}}}};
//   std::array<PyObject*, 2> argv;
//   if (!parse_args(kInsert, args, nargs, kwnames, argv)) return nullptr;
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "binding/pyref.h"

namespace quill::py {

enum class ArgKind : uint8_t {
  Any,     // any object
  Str,     // a str
  OptStr,  // a str or None
  Bool,    // a bool (an int is refused)
  Bytes,   // a bytes object (a bytearray is refused)
  Dict,    // a dict or dict subclass
  StrSeq,  // a sequence of str; a str itself is refused
  Path,    // a str or an os.PathLike (pathlib.Path); convert it with `path_of`
};

struct ArgSpec {
  const char* name;
  ArgKind kind;
  bool optional = false;      // may be omitted (the default is the caller's)
  bool keyword_only = false;  // only accepted by name
};

template <size_t N>
struct Signature {
  const char* function;
  std::array<ArgSpec, N> args;
};

// Reads the arguments of a vectorcall into `out`, in declaration order:
// borrowed references, nullptr for an omitted optional argument. Returns
// false with a TypeError set when an argument is missing, unexpected, given
// twice or of the wrong kind.
bool parse_args_impl(const char* function, const ArgSpec* specs, size_t count,
                     PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out);

template <size_t N>
bool parse_args(const Signature<N>& sig, PyObject* const* args, Py_ssize_t nargs,
                PyObject* kwnames, std::array<PyObject*, N>& out) {
  return parse_args_impl(sig.function, sig.args.data(), N, args, nargs, kwnames, out.data());
}

// The UTF-8 text of a str, valid while the str lives. False with an
// exception set when the str cannot be encoded (a lone surrogate).
bool utf8_of(PyObject* str, std::string_view& out);

// A filesystem path from a Path argument (argument `name` of `function`):
// a str, or an os.PathLike whose `__fspath__` gives a str, encoded as
// `os.fsencode` does. A path-like object giving bytes is refused with a
// TypeError. An embedded NUL byte is refused with ValueError "embedded null
// byte", as the operating system would otherwise see a shorter path.
bool path_of(const char* function, const char* name, PyObject* path, std::string& out);

// The segments of a StrSeq argument; every item must be a str.
bool str_sequence_of(const char* function, const char* name, PyObject* seq,
                     std::vector<std::string>& out);

}  // namespace quill::py
