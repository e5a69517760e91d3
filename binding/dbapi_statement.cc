/*
 * Turns a parsed SELECT into a `DbapiStatement` by checking every selected, compared and ordering
 * path against the declared fields and converting each `?` parameter with the type of the field it
 * is compared with, then builds the `description` tuple from the resulting columns. `out` is
 * written step by step, so a failure leaves it partly filled.
 */
#include "binding/dbapi_statement.h"

#include <string>
#include <utility>

#include "binding/query_path.h"
#include "binding/row_values.h"

namespace quill::py {

// Decoding with "replace" keeps an invalid byte in the text from becoming a UnicodeDecodeError; if
// the decode itself fails, that error stays set instead and nullptr is still returned.
PyObject* dbapi_value_error(const std::string& text) {
  PyRef message = PyRef::steal(
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  if (message) PyErr_SetObject(PyExc_ValueError, message.get());
  return nullptr;
}

namespace {

// The field declared with exactly `path`, or null with the ValueError set.
const FieldDef* declared_field(const std::vector<FieldDef>& fields, const FieldPath& path) {
  // A linear scan that needs the whole path to match, so a prefix of a declared nested path is
  // refused.
  for (const FieldDef& field : fields)
    if (field.path == path) return &field;
  dbapi_value_error("unknown field path " + render_path_list(path.segments()));
  return nullptr;
}

bool bind_predicate(const sql::SqlPredicate& parsed, const std::vector<FieldDef>& fields,
                    PyObject* const* params, Predicate& out) {
  if (!parsed.is_comparison()) {
    std::vector<Predicate> children;
    children.reserve(parsed.children.size());
    for (const sql::SqlPredicate& child : parsed.children) {
      Predicate bound;
      if (!bind_predicate(child, fields, params, bound)) return false;
      children.push_back(std::move(bound));
    }
    // Every node kind other than And binds as any_of; for example `a = ? AND (b = ? OR c = ?)`
    // becomes all_of(a, any_of(b, c)).
    out = parsed.kind == PredicateKind::And ? Predicate::all_of(std::move(children))
                                            : Predicate::any_of(std::move(children));
    return true;
  }
  const FieldDef* field = declared_field(fields, parsed.path);
  if (!field) return false;
  ScalarValue value;
  // `parameter` indexes `params`, which the caller checked holds exactly the statement's parameter
  // count.
  if (!comparison_value_from_py(params[parsed.parameter], field->field_type, value)) return false;
  out = Predicate::comparison(parsed.kind, parsed.path, std::move(value));
  return true;
}

}  // namespace

bool bind_statement(const sql::SqlSelect& parsed, const std::vector<FieldDef>& fields,
                    PyObject* const* params, DbapiStatement& out) {
  out.collection = parsed.collection;
  out.columns.clear();
  out.projected = parsed.columns.has_value();
  if (parsed.columns) {
    out.columns.reserve(parsed.columns->size());
    for (const FieldPath& column : *parsed.columns) {
      if (!declared_field(fields, column)) return false;
      out.columns.push_back(column);
    }
  } else {
    out.columns.reserve(fields.size());
    for (const FieldDef& field : fields) out.columns.push_back(field.path);
  }
  // Cleared first so an `out` reused from an earlier statement does not keep that statement's
  // filter.
  out.filter.reset();
  if (parsed.filter) {
    Predicate bound;
    if (!bind_predicate(*parsed.filter, fields, params, bound)) return false;
    out.filter = std::move(bound);
  }
  // An ordering path the schema does not declare is refused like an unknown
  // column, instead of ordering every row as one without a value.
  if (parsed.order && !declared_field(fields, parsed.order->path)) return false;
  out.order = parsed.order;
  out.limit = parsed.limit;
  return true;
}

PyObject* description_of(const DbapiStatement& statement) {
  const Py_ssize_t count = static_cast<Py_ssize_t>(statement.columns.size());
  PyRef description = PyRef::steal(PyTuple_New(count));
  if (!description) return nullptr;
  // `PyTuple_SET_ITEM` steals each entry; on an early return `description` releases the partly
  // filled tuple, its empty slots included.
  for (Py_ssize_t i = 0; i < count; ++i) {
    // Segments `address` and `city` give the column name `address.city`.
    const std::string name = statement.columns[static_cast<size_t>(i)].joined();
    PyRef text = PyRef::steal(
        PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), "replace"));
    if (!text) return nullptr;
    PyObject* entry = PyTuple_Pack(7, text.get(), Py_None, Py_None, Py_None, Py_None, Py_None,
                                   Py_None);
    if (!entry) return nullptr;
    PyTuple_SET_ITEM(description.get(), i, entry);
  }
  return description.release();
}

}  // namespace quill::py
