/*
 * Builds and runs engine queries from Python through four classes: Collection and AsyncCollection
 * start queries, and Query and AsyncQuery refine them. Each sync class and its async twin share
 * one layout, one deallocator and one method list that differs only in the Run policy, which
 * decides whether all and explain run at once or return an awaitable. Every builder method copies
 * the receiver's QueryData, changes the copy and wraps it in a new object of the same class, so a
 * query object never changes after it is made. Running resolves the schema and projection on the
 * calling thread, does the engine work under shared access with the collection name resolved
 * there, and converts the rows to dicts afterwards. The class objects come from the process-wide
 * module state, so ensure_module_state must have succeeded before any object here is created.
 */
#include "binding/query.h"

#include <algorithm>
#include <array>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "binding/args.h"
#include "binding/async_util.h"
#include "binding/boundary.h"
#include "binding/class_flags.h"
#include "binding/database.h"
#include "binding/errors.h"
#include "binding/module_state.h"
#include "binding/query_path.h"
#include "binding/row_values.h"
#include "core/query/execute.h"
#include "core/query/query.h"

namespace quill::py {
namespace {

// What a query asks for, besides the database it runs on.
struct QueryData {
  // Unset until limit() is called; a later limit() replaces an earlier one.
  std::optional<uint64_t> limit;
  // Unset for a query started by all() on a collection; set by where/gte_where on a collection and
  // combined by and_where and or_where.
  std::optional<Predicate> filter;
  // Compared as a plain string by or_where and resolved to an engine collection id only inside the
  // engine work.
  std::string collection;  // as given to `Database.collection`
  // At most one sort term: order_by replaces any earlier one.
  std::optional<OrderTerm> order;
  // Levels of the filter tree: 1 for a comparison, one more for each And or
  // Or above it; 0 without a filter.
  uint32_t filter_depth = 0;
};

// Copying, evaluating, explaining and freeing a filter all recurse through
// its tree, so each `or_where` (which nests both filters one level deeper)
// would bring a deep enough tree closer to the end of the thread's stack.
// No real query comes near this many levels; past it the builder refuses.
constexpr uint32_t kMaxFilterDepth = 512;

// Depth 512 still passes; 513 sets a ValueError and returns false, so callers return null at once.
bool check_filter_depth(uint32_t depth) {
  if (depth <= kMaxFilterDepth) return true;
  PyErr_Format(PyExc_ValueError, "query filter nesting depth %u exceeds maximum %u",
               static_cast<unsigned>(depth), static_cast<unsigned>(kMaxFilterDepth));
  return false;
}

// Instances come from tp_alloc, so name is built by placement new in make_collection and destroyed
// by hand in collection_dealloc.
struct CollectionObject {
  PyObject_HEAD
  PyObject* database;  // strong reference to a `Database`
  std::string name;
};

// data is built by placement new in new_query and destroyed by hand in query_dealloc, because
// tp_alloc and tp_free run no C++ constructors or destructors.
struct QueryObject {
  PyObject_HEAD
  PyObject* database;  // strong reference to a `Database`
  QueryData data;
};

// `Database` and `AsyncDatabase` objects share one layout.
const std::shared_ptr<SharedHandle>& handle_of(PyObject* database) {
  // Only a reinterpret_cast, with no type check: every caller passes the database reference a
  // Collection or Query object holds.
  return reinterpret_cast<DatabaseObject*>(database)->handle;
}

// Always returns null, so callers can write return raise_value_error(...). The "replace" handler
// keeps bytes that are not valid UTF-8 from failing the decode; if building the message fails
// anyway, that failure's exception stays set instead.
PyObject* raise_value_error(const std::string& text) {
  PyRef message = PyRef::steal(
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  if (message) PyErr_SetObject(PyExc_ValueError, message.get());
  return nullptr;
}

// A new query of `type` (`Query`, or `AsyncQuery` for the asynchronous
// classes).
PyObject* new_query(PyTypeObject* type, PyObject* database, QueryData data) {
  // tp_alloc hands back zeroed memory holding a reference to the heap type, which query_dealloc
  // drops again.
  auto* self = reinterpret_cast<QueryObject*>(type->tp_alloc(type, 0));
  if (!self) return nullptr;
  // On a failed allocation data is simply destroyed as a by-value argument and nothing here needs
  // undoing.
  new (&self->data) QueryData(std::move(data));
  Py_INCREF(database);
  self->database = database;
  return reinterpret_cast<PyObject*>(self);
}

// The query class a collection of the runner's kind starts.
template <class Run>
PyTypeObject* query_type_for() {
  // Any Run other than RunNow selects AsyncQuery.
  return std::is_same_v<Run, RunNow> ? module_state().query_type
                                     : module_state().async_query_type;
}

// ---- Building ----------------------------------------------------------------

// The comparison `kind` of the field at `path` with `value`, converted with
// the field's declared type in the collection's current schema.
std::optional<Predicate> comparison_of(PyObject* database, const std::string& collection,
                                       PredicateKind kind, PyObject* path, PyObject* value) {
  // Each step raises its own Python exception and returns nullopt; the schema is resolved anew on
  // every call, so a value is converted with the field type the collection declares at this
  // moment.
  std::vector<std::string> segments;
  if (!path_from_py(path, segments)) return std::nullopt;
  Schema schema = resolve_schema(*handle_of(database), collection);
  if (!schema) return std::nullopt;
  FieldPath field_path;
  if (!field_path_of(std::move(segments), field_path)) return std::nullopt;
  const FieldType* field_type = resolve_field(schema->current().fields, field_path);
  if (!field_type) {
    // The same message whatever the path, unlike projection_of, which names the path it refused.
    raise_value_error("unknown field path");
    return std::nullopt;
  }
  ScalarValue scalar;
  // On failure the conversion's exception stays set, and add_field_note receives the joined path
  // of the field whose value failed.
  if (!comparison_value_from_py(value, *field_type, scalar)) {
    add_field_note(field_path.joined());
    return std::nullopt;
  }
  return Predicate::comparison(kind, std::move(field_path), std::move(scalar));
}

// `filter` AND `condition`: appended to an And, else the two in a new And.
Predicate and_with(const std::optional<Predicate>& filter, Predicate condition) {
  // With no filter yet the comparison becomes the whole filter, at depth 1.
  if (!filter) return condition;
  if (filter->kind == PredicateKind::And) {
    // A copy, so the receiver's And keeps its children: the old query object stays usable
    // unchanged.
    Predicate combined = *filter;
    combined.children.push_back(std::move(condition));
    return combined;
  }
  std::vector<Predicate> children;
  children.reserve(2);
  children.push_back(*filter);
  children.push_back(std::move(condition));
  return Predicate::all_of(std::move(children));
}

// The projection `fields` asks for: nothing for None; each member of a list
// or tuple, else the object itself, as a path the schema declares.
bool projection_of(PyObject* fields, const std::vector<FieldDef>& defs,
                   std::optional<std::vector<FieldPath>>& out) {
  // Reset first so that every failing return leaves out empty.
  out.reset();
  // Null covers an omitted fields argument, which kAll declares optional.
  if (!fields || fields == Py_None) return true;
  PyRef members;
  if (PyList_Check(fields) || PyTuple_Check(fields)) {
    // A snapshot: path conversions may run code that changes the list.
    members = PyRef::steal(PySequence_Tuple(fields));
    if (!members) return false;
    if (PyTuple_GET_SIZE(members.get()) == 0) {
      raise_value_error("fields must list at least one schema path");
      return false;
    }
  } else {
    // Any other object, a single path for example, is checked as a one-member list.
    members = PyRef::steal(PyTuple_Pack(1, fields));
    if (!members) return false;
  }
  std::vector<FieldPath> paths;
  paths.reserve(static_cast<size_t>(PyTuple_GET_SIZE(members.get())));
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(members.get()); ++i) {
    std::vector<std::string> segments;
    if (!path_from_py(PyTuple_GET_ITEM(members.get(), i), segments)) return false;
    // Rendered before field_path_of consumes segments, so the error can still show the path as
    // given.
    const std::string rendered = render_path_list(segments);
    FieldPath path;
    if (!field_path_of(std::move(segments), path)) return false;
    // Checked against the fields the caller passes, which run_all takes from the current schema,
    // so a projection can name only declared paths; order_by has no such check.
    if (!resolve_field(defs, path)) {
      raise_value_error("unknown field path for this collection: " + rendered);
      return false;
    }
    paths.push_back(std::move(path));
  }
  out = std::move(paths);
  return true;
}

// ---- Running -------------------------------------------------------------------

// The engine's query for `data`, without its collection id (set under the
// access, where the name is resolved).
QuerySpec spec_of(const QueryData& data) {
  // Every member is copied by value, so the engine work owns its filter and order and does not
  // refer to the Python query object while it runs.
  QuerySpec spec;
  spec.filter = data.filter;
  spec.order = data.order;
  spec.limit = data.limit;
  return spec;
}

PyObject* rows_to_list(const std::vector<RowPtr>& rows,
                       const std::optional<std::vector<FieldPath>>& projection) {
  // PyList_New leaves the slots null; if a row fails mid-way, the PyRef drops the partly filled
  // list, which the list's deallocation tolerates.
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(rows.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < rows.size(); ++i) {
    PyObject* dict =
        projection ? row_to_dict(project_row(*rows[i], *projection)) : row_to_dict(*rows[i]);
    if (!dict) return nullptr;
    // PyList_SET_ITEM steals the dict's reference, so nothing is released here.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), dict);
  }
  return list.release();
}

// Runs the query under shared access (a query may walk many rows, so the
// interpreter lock is released for it) and converts the rows after the
// access ends.
template <class Run>
PyObject* run_all(PyObject* database, const QueryData& data, PyObject* fields,
                  std::shared_ptr<RowsAdapter> adapter = nullptr) {
  const std::shared_ptr<SharedHandle>& handle = handle_of(database);
  // Schema and projection are checked here, before Run::call, so a bad fields argument raises on
  // the calling thread and no engine work is queued for it.
  Schema schema = resolve_schema(*handle, data.collection);
  if (!schema) return nullptr;
  std::optional<std::vector<FieldPath>> projection;
  if (!projection_of(fields, schema->current().fields, projection)) return nullptr;
  return Run::call(
      handle, Access::Shared, EngineWork::Long,
      [spec = spec_of(data),
       name = data.collection](Database& engine) mutable -> Result<std::vector<RowPtr>> {
        // The name is resolved to an id only under the access, so a missing collection surfaces as
        // an engine error through the result.
        QS_ASSIGN_OR_RETURN(spec.collection_id, engine.resolve_collection_name(name));
        return engine.query(spec);
      },
      [projection = std::move(projection),
       adapter = std::move(adapter)](const Result<std::vector<RowPtr>>& rows) -> PyObject* {
        if (!rows.ok()) return raise_engine_error(rows.error());
        PyObject* list = rows_to_list(rows.value(), projection);
        // Without an adapter the list itself is the result; with one, the adapter's return value
        // is, and dicts drops the list's reference afterwards.
        if (!list || !adapter) return list;
        PyRef dicts = PyRef::steal(list);
        return adapter->adapt(dicts.get());
      });
}

// The third member marks fields as optional, so parse_args may leave a[0] null when it is omitted.
constexpr Signature<1> kAll{"all", {{{"fields", ArgKind::Any, true}}}};

// ---- Collection methods ----------------------------------------------------------

constexpr Signature<2> kWhere{"where", {{{"path", ArgKind::Any}, {"value", ArgKind::Any}}}};
constexpr Signature<2> kGteWhere{"gte_where",
                                 {{{"path", ArgKind::Any}, {"value", ArgKind::Any}}}};

// One template serves where (Eq) and gte_where (Gte) on both collection classes; Sig only names
// the method and its two arguments for parse_args.
template <class Run, const Signature<2>& Sig, PredicateKind Kind>
PyObject* collection_start(CollectionObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  std::array<PyObject*, 2> a;
  if (!parse_args(Sig, args, nargs, kwnames, a)) return nullptr;
  std::optional<Predicate> condition = comparison_of(self->database, self->name, Kind, a[0], a[1]);
  if (!condition) return nullptr;
  QueryData data;
  data.filter = std::move(condition);
  // A single comparison is one level deep.
  data.filter_depth = 1;
  data.collection = self->name;
  // The query holds its own reference to the database, independent of the collection object.
  return new_query(query_type_for<Run>(), self->database, std::move(data));
}

template <class Run>
PyObject* collection_all(CollectionObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  std::array<PyObject*, 1> a;
  if (!parse_args(kAll, args, nargs, kwnames, a)) return nullptr;
  QueryData data;
  data.collection = self->name;
  // Empty QueryData: no filter, order or limit, so every row of the collection is read.
  return run_all<Run>(self->database, data, a[0]);
}

// ---- Query methods -------------------------------------------------------------

constexpr Signature<2> kAndWhere{"and_where",
                                 {{{"path", ArgKind::Any}, {"value", ArgKind::Any}}}};
constexpr Signature<2> kLtWhere{"lt_where", {{{"path", ArgKind::Any}, {"value", ArgKind::Any}}}};
constexpr Signature<2> kLteWhere{"lte_where",
                                 {{{"path", ArgKind::Any}, {"value", ArgKind::Any}}}};
constexpr Signature<2> kGtWhere{"gt_where", {{{"path", ArgKind::Any}, {"value", ArgKind::Any}}}};

// Shared by and_where, lt_where, lte_where, gt_where and gte_where, and by both query classes,
// since the new query takes Py_TYPE(self).
template <const Signature<2>& Sig, PredicateKind Kind>
PyObject* query_and(QueryObject* self, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames) {
  std::array<PyObject*, 2> a;
  if (!parse_args(Sig, args, nargs, kwnames, a)) return nullptr;
  std::optional<Predicate> condition =
      comparison_of(self->database, self->data.collection, Kind, a[0], a[1]);
  if (!condition) return nullptr;
  // Appending to an And keeps its depth; a new And sits above the old filter.
  const uint32_t old_depth = self->data.filter_depth;
  // Example: a filter of depth 1 (one comparison) gives a new And at depth 2; an And of depth 3
  // whose deepest child is an Or keeps 3 after appending.
  const bool appends = self->data.filter && self->data.filter->kind == PredicateKind::And;
  const uint32_t depth = !self->data.filter ? 1 : appends ? std::max(old_depth, 2u) : old_depth + 1;
  // The depth is checked before any copy is made, so a refused call leaves nothing behind.
  if (!check_filter_depth(depth)) return nullptr;
  // Copies limit, order and the collection name; only the filter and its depth are then replaced.
  QueryData data = self->data;
  data.filter = and_with(self->data.filter, std::move(*condition));
  data.filter_depth = depth;
  return new_query(Py_TYPE(self), self->database, std::move(data));
}

constexpr Signature<1> kLimit{"limit", {{{"n", ArgKind::Any}}}};

PyObject* query_limit(QueryObject* self, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
  std::array<PyObject*, 1> a;
  if (!parse_args(kLimit, args, nargs, kwnames, a)) return nullptr;
  // Refuses the call while the database is not open, before the argument is converted.
  if (!check_open(*handle_of(self->database))) return nullptr;
  // PyNumber_Index accepts int and objects with __index__, so a float raises TypeError here.
  PyRef index = PyRef::steal(PyNumber_Index(a[0]));
  if (!index) return nullptr;
  // A negative n raises OverflowError here.
  const unsigned long long n = PyLong_AsUnsignedLongLong(index.get());
  // The value 2**64-1 also comes back as -1, so PyErr_Occurred tells a real failure from that
  // limit.
  if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return nullptr;
  QueryData data = self->data;
  data.limit = static_cast<uint64_t>(n);
  return new_query(Py_TYPE(self), self->database, std::move(data));
}

constexpr Signature<1> kOrWhere{"or_where", {{{"other", ArgKind::Any}}}};

PyObject* query_or_where(QueryObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  std::array<PyObject*, 1> a;
  if (!parse_args(kOrWhere, args, nargs, kwnames, a)) return nullptr;
  if (!check_open(*handle_of(self->database))) return nullptr;
  // A query of the same class: `Query` with `Query`, `AsyncQuery` with
  // `AsyncQuery`.
  if (Py_TYPE(a[0]) != Py_TYPE(self)) {
    PyErr_Format(PyExc_TypeError, "or_where() argument 'other' must be %.200s, not %.200s",
                 Py_TYPE(self)->tp_name, Py_TYPE(a[0])->tp_name);
    return nullptr;
  }
  const QueryData& other = reinterpret_cast<QueryObject*>(a[0])->data;
  const QueryData& mine = self->data;
  if (other.collection != mine.collection)
    return raise_value_error("or_where requires the same collection");
  QueryData data;
  if (mine.filter && other.filter) {
    // The Or sits one level above its deeper side: depths 2 and 5 give 6.
    const uint32_t depth = std::max(mine.filter_depth, other.filter_depth) + 1;
    if (!check_filter_depth(depth)) return nullptr;
    data.filter_depth = depth;
    std::vector<Predicate> children;
    children.reserve(2);
    // Both filters are copied into the Or, so neither input query changes.
    children.push_back(*mine.filter);
    children.push_back(*other.filter);
    data.filter = Predicate::any_of(std::move(children));
  } else {
    // When one side has no filter, that side matches every row, yet the result takes the other
    // side's filter, not one that matches everything.
    data.filter = mine.filter ? mine.filter : other.filter;
    data.filter_depth = mine.filter ? mine.filter_depth : other.filter_depth;
  }
  // The receiver's limit and order win; the other query's are used only where the receiver has
  // none.
  data.limit = mine.limit ? mine.limit : other.limit;
  data.order = mine.order ? mine.order : other.order;
  data.collection = mine.collection;
  return new_query(Py_TYPE(self), self->database, std::move(data));
}

// Per the text signature, desc is keyword-only and defaults to False.
constexpr Signature<2> kOrderBy{"order_by",
                                {{{"path", ArgKind::Any}, {"desc", ArgKind::Bool, true, true}}}};

PyObject* query_order_by(QueryObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  std::array<PyObject*, 2> a;
  if (!parse_args(kOrderBy, args, nargs, kwnames, a)) return nullptr;
  if (!check_open(*handle_of(self->database))) return nullptr;
  std::vector<std::string> segments;
  if (!path_from_py(a[0], segments)) return nullptr;
  OrderTerm order;
  // Only the form is checked: a path the schema lacks orders every row as
  // one without a value.
  if (!field_path_of(std::move(segments), order.path)) return nullptr;
  // Only Py_True selects descending; an omitted desc, or any other value parse_args lets through,
  // gives ascending.
  order.direction = a[1] == Py_True ? SortDirection::Desc : SortDirection::Asc;
  QueryData data = self->data;
  data.order = std::move(order);
  return new_query(Py_TYPE(self), self->database, std::move(data));
}

template <class Run>
PyObject* query_explain(QueryObject* self) {
  const QueryData& data = self->data;
  // Brief rather than Long work, unlike run_all: only a plan is built and no rows are walked.
  return Run::call(
      handle_of(self->database), Access::Shared, EngineWork::Brief,
      [spec = spec_of(data),
       name = data.collection](Database& engine) mutable -> Result<std::string> {
        QS_ASSIGN_OR_RETURN(spec.collection_id, engine.resolve_collection_name(name));
        return engine.explain(spec);
      },
      [](const Result<std::string>& text) -> PyObject* {
        if (!text.ok()) return raise_engine_error(text.error());
        const std::string& plan = text.value();
        // Decoded with "replace", so plan text that is not valid UTF-8 still yields a string.
        return PyUnicode_DecodeUTF8(plan.data(), static_cast<Py_ssize_t>(plan.size()), "replace");
      });
}

template <class Run>
PyObject* query_all(QueryObject* self, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames) {
  std::array<PyObject*, 1> a;
  if (!parse_args(kAll, args, nargs, kwnames, a)) return nullptr;
  // The query's own data is passed by reference; run_all copies what the engine work needs.
  return run_all<Run>(self->database, self->data, a[0]);
}

// ---- The classes -------------------------------------------------------------------

constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

// fastcall_boundary adapts Impl to the METH_FASTCALL | METH_KEYWORDS calling form, and
// as_cfunction gives it the PyCFunction type PyMethodDef stores.
template <class Self, PyObject* (*Impl)(Self*, PyObject* const*, Py_ssize_t, PyObject*)>
PyCFunction method() {
  return as_cfunction(fastcall_boundary<Self, Impl>);
}

// The methods each pair of classes shares, with their text signatures;
// `Run` decides whether `all` and `explain` return results or awaitables.
#define QS_COLLECTION_METHODS(Run)                                                            \
  {"where", method<CollectionObject, collection_start<Run, kWhere, PredicateKind::Eq>>(), kFast, \
   "where($self, path, value)\n--\n\n"                                                        \
   "Start a query for rows whose field at path equals value."},                               \
      {"gte_where",                                                                           \
       method<CollectionObject, collection_start<Run, kGteWhere, PredicateKind::Gte>>(), kFast, \
       "gte_where($self, path, value)\n--\n\n"                                                \
       "Start a query for rows whose field at path is at least value."},                      \
      {"all", method<CollectionObject, collection_all<Run>>(), kFast,                         \
       "all($self, fields=None)\n--\n\n"                                                      \
       "Read every row of the collection, projected on fields when given."}

// Each docstring opens with a "name(...)\n--\n\n" line, which CPython reads as the method's
// __text_signature__.
#define QS_QUERY_METHODS(Run)                                                                 \
  {"limit", method<QueryObject, query_limit>(), kFast, "limit($self, n)\n--\n\n"              \
   "Return a new query keeping at most n rows."},                                             \
      {"and_where", method<QueryObject, query_and<kAndWhere, PredicateKind::Eq>>(), kFast,    \
       "and_where($self, path, value)\n--\n\n"                                                \
       "Return a new query that also requires the field at path to equal value."},            \
      {"lt_where", method<QueryObject, query_and<kLtWhere, PredicateKind::Lt>>(), kFast,      \
       "lt_where($self, path, value)\n--\n\n"                                                 \
       "Return a new query that also requires the field at path to be less than value."},     \
      {"lte_where", method<QueryObject, query_and<kLteWhere, PredicateKind::Lte>>(), kFast,   \
       "lte_where($self, path, value)\n--\n\n"                                                \
       "Return a new query that also requires the field at path to be at most value."},       \
      {"gt_where", method<QueryObject, query_and<kGtWhere, PredicateKind::Gt>>(), kFast,      \
       "gt_where($self, path, value)\n--\n\n"                                                 \
       "Return a new query that also requires the field at path to be greater than value."},  \
      {"gte_where", method<QueryObject, query_and<kGteWhere, PredicateKind::Gte>>(), kFast,   \
       "gte_where($self, path, value)\n--\n\n"                                                \
       "Return a new query that also requires the field at path to be at least value."},      \
      {"or_where", method<QueryObject, query_or_where>(), kFast,                              \
       "or_where($self, other)\n--\n\n"                                                       \
       "Return a new query matching the rows of this query or of other."},                    \
      {"order_by", method<QueryObject, query_order_by>(), kFast,                              \
       "order_by($self, path, *, desc=False)\n--\n\n"                                         \
       "Return a new query ordered by the field at path, descending when desc is true."},     \
      {"explain", as_cfunction(noargs_boundary<QueryObject, query_explain<Run>>), METH_NOARGS, \
       "explain($self)\n--\n\n"                                                               \
       "Describe the plan that runs this query."},                                            \
      {"all", method<QueryObject, query_all<Run>>(), kFast, "all($self, fields=None)\n--\n\n" \
       "Run the query and read the matching rows, projected on fields when given."}

// Each array ends with the all-null entry CPython needs to find the end of a method table.
PyMethodDef collection_methods[] = {
    QS_COLLECTION_METHODS(RunNow),
    {nullptr, nullptr, 0, nullptr},
};

// Same methods as collection_methods; RunAsync makes all return an awaitable.
PyMethodDef async_collection_methods[] = {
    QS_COLLECTION_METHODS(RunAsync),
    {nullptr, nullptr, 0, nullptr},
};

// The query methods that return new queries behave the same in both arrays; only explain and all
// depend on Run.
PyMethodDef query_methods[] = {
    QS_QUERY_METHODS(RunNow),
    {nullptr, nullptr, 0, nullptr},
};

// Used by AsyncQuery, whose explain and all go through RunAsync.
PyMethodDef async_query_methods[] = {
    QS_QUERY_METHODS(RunAsync),
    {nullptr, nullptr, 0, nullptr},
};

#undef QS_COLLECTION_METHODS
#undef QS_QUERY_METHODS

void collection_dealloc(PyObject* obj) {
  auto* self = reinterpret_cast<CollectionObject*>(obj);
  PyTypeObject* type = Py_TYPE(obj);
  // Destroyed by hand because tp_free only releases the memory.
  self->name.~basic_string();
  Py_CLEAR(self->database);
  type->tp_free(obj);
  // The type reference is read before tp_free and dropped last, since instances of heap types each
  // hold one on their type.
  Py_DECREF(type);
}

// Same order as collection_dealloc: C++ member, database reference, memory, then the type.
void query_dealloc(PyObject* obj) {
  auto* self = reinterpret_cast<QueryObject*>(obj);
  PyTypeObject* type = Py_TYPE(obj);
  // Frees the filter tree recursively, which kMaxFilterDepth keeps within bounds.
  self->data.~QueryData();
  Py_CLEAR(self->database);
  type->tp_free(obj);
  Py_DECREF(type);
}

// Neither class takes part in reference cycles: a `Database` refers to no
// Python object, so the garbage collector need not track them.
PyType_Slot collection_slots[] = {
    {Py_tp_doc, const_cast<char*>("")},
    {Py_tp_methods, collection_methods},
    {Py_tp_dealloc, reinterpret_cast<void*>(collection_dealloc)},
#if PY_VERSION_HEX < 0x030A0000
    {Py_tp_new, reinterpret_cast<void*>(refuse_new)},
#endif
    {0, nullptr},
};

// With no Py_tp_new on 3.10 and later, whether instances can be made from Python is left to
// kClassFlags.
PyType_Slot query_slots[] = {
    {Py_tp_doc, const_cast<char*>("")},
    {Py_tp_methods, query_methods},
    {Py_tp_dealloc, reinterpret_cast<void*>(query_dealloc)},
#if PY_VERSION_HEX < 0x030A0000
    {Py_tp_new, reinterpret_cast<void*>(refuse_new)},
#endif
    {0, nullptr},
};

// Shares collection_dealloc with the sync class, since both use the CollectionObject layout.
PyType_Slot async_collection_slots[] = {
    {Py_tp_doc, const_cast<char*>("")},
    {Py_tp_methods, async_collection_methods},
    {Py_tp_dealloc, reinterpret_cast<void*>(collection_dealloc)},
#if PY_VERSION_HEX < 0x030A0000
    {Py_tp_new, reinterpret_cast<void*>(refuse_new)},
#endif
    {0, nullptr},
};

// Shares query_dealloc with the sync class, since both use the QueryObject layout.
PyType_Slot async_query_slots[] = {
    {Py_tp_doc, const_cast<char*>("")},
    {Py_tp_methods, async_query_methods},
    {Py_tp_dealloc, reinterpret_cast<void*>(query_dealloc)},
#if PY_VERSION_HEX < 0x030A0000
    {Py_tp_new, reinterpret_cast<void*>(refuse_new)},
#endif
    {0, nullptr},
};

// Item size 0: each object is a fixed-size CollectionObject.
PyType_Spec collection_spec = {
    "builtins.Collection", sizeof(CollectionObject), 0, kClassFlags, collection_slots,
};

// Fixed-size QueryObject instances; the filter tree lives behind the C++ members of QueryData.
PyType_Spec query_spec = {
    "builtins.Query", sizeof(QueryObject), 0, kClassFlags, query_slots,
};

// Same size as Collection, so the casts to CollectionObject in this file hold for both classes.
PyType_Spec async_collection_spec = {
    "builtins.AsyncCollection", sizeof(CollectionObject), 0, kClassFlags, async_collection_slots,
};

// Same size as Query, so the casts to QueryObject in this file hold for both classes.
PyType_Spec async_query_spec = {
    "builtins.AsyncQuery", sizeof(QueryObject), 0, kClassFlags, async_query_slots,
};

// Same construction pattern as new_query, with the name as the only C++ member.
PyObject* make_collection(PyTypeObject* type, PyObject* database, std::string name) {
  auto* self = reinterpret_cast<CollectionObject*>(type->tp_alloc(type, 0));
  if (!self) return nullptr;
  new (&self->name) std::string(std::move(name));
  Py_INCREF(database);
  self->database = database;
  return reinterpret_cast<PyObject*>(self);
}

}  // namespace

// PyType_FromSpec returns a new reference, or null with an exception set.
PyTypeObject* create_collection_type() {
  return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&collection_spec));
}

// The result is stored in module state, where query_type_for and the query methods find it.
PyTypeObject* create_query_type() {
  return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&query_spec));
}

// Needed before new_async_collection or async_all_adapted can succeed.
PyTypeObject* create_async_collection_type() {
  return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&async_collection_spec));
}

// Needed before the async classes can start a query.
PyTypeObject* create_async_query_type() {
  return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&async_query_spec));
}

// Reads the class from module state, so it is only valid once ensure_module_state has succeeded.
PyObject* new_collection(PyObject* database, std::string name) {
  return make_collection(module_state().collection_type, database, std::move(name));
}

// Like all() on an AsyncCollection or AsyncQuery, but hands the row dicts to adapter once the work
// ends; the class checks are exact, so subclasses are refused.
PyObject* async_all_adapted(PyObject* source, PyObject* fields,
                            std::shared_ptr<RowsAdapter> adapter) {
  PyTypeObject* type = Py_TYPE(source);
  if (type == module_state().async_collection_type) {
    auto* collection = reinterpret_cast<CollectionObject*>(source);
    QueryData data;
    data.collection = collection->name;
    // As in collection_all, an empty query reads every row of the collection.
    return run_all<RunAsync>(collection->database, data, fields, std::move(adapter));
  }
  if (type == module_state().async_query_type) {
    auto* query = reinterpret_cast<QueryObject*>(source);
    return run_all<RunAsync>(query->database, query->data, fields, std::move(adapter));
  }
  // Null with a TypeError for any other source; no work is started.
  PyErr_Format(PyExc_TypeError, "expected AsyncCollection or AsyncQuery, not %.200s",
               type->tp_name);
  return nullptr;
}

// Same as new_collection with the AsyncCollection class, whose all() runs through RunAsync.
PyObject* new_async_collection(PyObject* database, std::string name) {
  return make_collection(module_state().async_collection_type, database, std::move(name));
}

}  // namespace quill::py
