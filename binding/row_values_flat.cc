// Dicts converted straight into encoded rows, for collections whose schema a
// `FlatRowEncoder` covers.
//
// Only values of the built-in types that convert without running any Python
// code are taken here (bool, int, float, str, bytes, bytearray, None, and 16
// bytes for a uuid), and only from a dict that holds exactly the declared
// fields under str keys. Anything else, and any row the encoder declines,
// leaves no trace (no exception, nothing appended): the caller converts the
// row with `row_from_dict`, which runs the conversion and reports its error
// as always. Declining never runs Python code twice.
#include <cstring>
#include <string_view>

#include "binding/args.h"
#include "binding/row_values.h"

namespace quill::py {

namespace {

// Clears the error of a conversion that did not apply; false.
bool decline() {
  PyErr_Clear();
  return false;
}

bool text_view_of(PyObject* obj, std::string_view& out) {
  return utf8_of(obj, out) || decline();
}

// The value of `obj` for a field of `type`, or false to decline.
bool flat_value_of(PyObject* obj, const FieldType& type, FlatValue& out) {
  const bool optional = type.is_optional();
  if (obj == Py_None) {
    out.reset();
    return optional;
  }
  switch ((optional ? type.inner() : type).tag()) {
    case TypeTag::Bool:
      if (!PyBool_Check(obj)) return false;
      out.emplace(std::in_place_index<0>, obj == Py_True);
      return true;
    case TypeTag::Int64:
    case TypeTag::Timestamp: {
      if (!PyLong_Check(obj)) return false;
      const long long v = PyLong_AsLongLong(obj);
      if (v == -1 && PyErr_Occurred()) return decline();
      if (type.unwrap_optional().tag() == TypeTag::Int64) {
        out.emplace(std::in_place_index<1>, static_cast<int64_t>(v));
      } else {
        out.emplace(std::in_place_index<7>, Timestamp{static_cast<int64_t>(v)});
      }
      return true;
    }
    case TypeTag::Uint64: {
      if (!PyLong_Check(obj)) return false;
      const unsigned long long v = PyLong_AsUnsignedLongLong(obj);
      if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return decline();
      out.emplace(std::in_place_index<2>, static_cast<uint64_t>(v));
      return true;
    }
    case TypeTag::Float64: {
      double v;
      if (PyFloat_CheckExact(obj)) {
        v = PyFloat_AS_DOUBLE(obj);
      } else if (PyLong_CheckExact(obj)) {
        v = PyLong_AsDouble(obj);
        if (v == -1.0 && PyErr_Occurred()) return decline();
      } else {
        return false;
      }
      out.emplace(std::in_place_index<3>, v);
      return true;
    }
    case TypeTag::String: {
      if (!PyUnicode_Check(obj)) return false;
      std::string_view text;
      if (!text_view_of(obj, text)) return false;
      out.emplace(std::in_place_index<4>, text);
      return true;
    }
    case TypeTag::Bytes:
      if (PyBytes_Check(obj)) {
        out.emplace(std::in_place_index<5>,
                    BytesRef{std::string_view(PyBytes_AS_STRING(obj),
                                              static_cast<size_t>(PyBytes_GET_SIZE(obj)))});
        return true;
      }
      if (PyByteArray_Check(obj)) {
        out.emplace(std::in_place_index<5>,
                    BytesRef{std::string_view(PyByteArray_AS_STRING(obj),
                                              static_cast<size_t>(PyByteArray_GET_SIZE(obj)))});
        return true;
      }
      return false;
    case TypeTag::Uuid: {
      if (!PyBytes_Check(obj) || PyBytes_GET_SIZE(obj) != 16) return false;
      Uuid uuid;
      std::memcpy(uuid.bytes.data(), PyBytes_AS_STRING(obj), 16);
      out.emplace(std::in_place_index<6>, uuid);
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

bool encode_flat_row(PyObject* dict, const FlatRowEncoder& encoder, FlatRowScratch& scratch,
                     EncodedRows& out) {
  const std::vector<FieldDef>& fields = encoder.fields();
  const size_t count = fields.size();
  if (static_cast<size_t>(PyDict_GET_SIZE(dict)) != count) return false;
  scratch.values.assign(count, FlatValue());
  scratch.seen.assign(count, 0);
  Py_ssize_t pos = 0;
  PyObject* key;
  PyObject* value;
  size_t expected = 0;  // rows usually list their keys in schema order
  while (PyDict_Next(dict, &pos, &key, &value)) {
    if (!PyUnicode_Check(key)) return false;
    std::string_view name;
    if (!text_view_of(key, name)) return false;
    size_t at = expected < count && fields[expected].path.first() == name ? expected : count;
    for (size_t i = 0; at == count && i < count; ++i)
      if (fields[i].path.first() == name) at = i;
    if (at == count || scratch.seen[at]) return false;
    scratch.seen[at] = 1;
    if (!flat_value_of(value, fields[at].field_type, scratch.values[at])) return false;
    expected = at + 1;
  }
  return encoder.encode(scratch.values, out);
}

}  // namespace quill::py
