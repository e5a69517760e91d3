// A parsed SQL SELECT bound to a collection's schema and to the parameters
// of one `Cursor.execute`: the query to run and the columns to read from
// each result row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "binding/pyref.h"
#include "binding/row_values.h"
#include "core/query/query.h"
#include "core/query/sql/parser.h"
#include "core/record/field_type.h"
#include "core/record/row_value.h"

namespace quill::py {

struct DbapiStatement {
  std::string collection;  // as written in the statement
  uint32_t collection_id = 0;
  std::optional<Predicate> filter;
  std::optional<OrderTerm> order;
  std::optional<uint64_t> limit;
  // What each tuple holds, in order: the selected paths, or every field of
  // the schema in schema order for "*".
  std::vector<FieldPath> columns;
  // Whether the columns were selected by name (the rows are then cut down
  // to them) rather than by "*".
  bool projected = false;
};

// Binds `parsed` against `fields` (the collection's current schema) and
// `params` (exactly `parsed.parameter_count` objects). A selected column, a
// compared path or the ordering path must be the path of a declared field,
// else ValueError "unknown field path [...]". Each parameter is converted
// with the declared type of the field it is compared with: every Optional
// layer looked through, an enum field compared as a string. Returns false
// with a Python exception set on failure; `out` is then unspecified.
[[nodiscard]] bool bind_statement(const sql::SqlSelect& parsed, const std::vector<FieldDef>& fields,
                                  PyObject* const* params, DbapiStatement& out);

// Raises ValueError with `text` and returns nullptr.
PyObject* dbapi_value_error(const std::string& text);

// The value at `path` in `row` as a new Python object, or nullptr with an
// exception set. Along the path a missing member or a None gives None; any
// other non-object value fails with ValueError "expected dict at path
// segment N" (N the index of the segment that was to be looked up), unless
// the columns were selected by name: the row is then read as if cut down to
// those paths, which leaves such a value out (None).
//
// `RowT` is the stored row type: its `find` gives a member as a pointer or
// as a view that tests false when absent, and the member's `object().find`
// gives the same kind.
template <class RowT>
PyObject* column_value(const RowT& row, const FieldPath& path, bool projected) {
  auto value = row.find(path[0]);
  using Member = decltype(value);
  auto view = [](const Member& member) -> decltype(auto) {
    if constexpr (std::is_pointer_v<Member>)
      return *member;
    else
      return member;
  };
  for (size_t k = 1; value && k < path.size(); ++k) {
    if (view(value).is_null()) {
      value = Member{};
    } else if (!view(value).is_object()) {
      if (!projected)
        return dbapi_value_error("expected dict at path segment " + std::to_string(k));
      value = Member{};
    } else {
      value = view(value).object().find(path[k]);
    }
  }
  if (!value) Py_RETURN_NONE;
  return value_to_py(view(value));
}

// The tuple of `statement.columns` read from `row` (see `column_value`).
// New reference, or nullptr with an exception set.
template <class RowT>
PyObject* row_tuple(const DbapiStatement& statement, const RowT& row) {
  const Py_ssize_t count = static_cast<Py_ssize_t>(statement.columns.size());
  PyRef tuple = PyRef::steal(PyTuple_New(count));
  if (!tuple) return nullptr;
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* value =
        column_value(row, statement.columns[static_cast<size_t>(i)], statement.projected);
    if (!value) return nullptr;
    PyTuple_SET_ITEM(tuple.get(), i, value);
  }
  return tuple.release();
}

// The `description` tuple: one (name, None, None, None, None, None, None)
// per column, the name being the path's segments joined with ".".
PyObject* description_of(const DbapiStatement& statement);

}  // namespace quill::py
