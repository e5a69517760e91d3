// A parsed SQL SELECT bound to a collection's schema and to the parameters
// of one `Cursor.execute`: the query to run and the columns to read from
// each result row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "binding/pyref.h"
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

// The tuple of `statement.columns` read from `row`. Along a column's path a
// missing member or a None gives None; any other non-object value fails with
// ValueError "expected dict at path segment N" (N the index of the segment
// that was to be looked up), except for selected columns, where the row is
// cut down to the selected paths first and such a value is left out (None).
// New reference, or nullptr with an exception set.
PyObject* row_tuple(const DbapiStatement& statement, const Row& row);

// The `description` tuple: one (name, None, None, None, None, None, None)
// per column, the name being the path's segments joined with ".".
PyObject* description_of(const DbapiStatement& statement);

}  // namespace quill::py
