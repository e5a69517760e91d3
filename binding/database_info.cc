/*
 * Implements the read-only introspection calls declared in database_info.h: storage_info,
 * collection_info, verify and scan_rows. Each `_impl` template first checks its arguments while
 * holding the interpreter lock. It then passes `Run::call` two things: an engine body that returns
 * a Result, and a converter that turns a good Result into a Python value or raises the engine
 * error. Because `Run` is either RunNow or RunAsync, one body serves both Database and
 * AsyncDatabase. The converters build dicts through `put`, so any failed conversion abandons the
 * partly built dict.
 */
#include "binding/database_info.h"

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "binding/args.h"
#include "binding/async_util.h"
#include "binding/boundary.h"
#include "binding/database.h"
#include "binding/errors.h"
#include "binding/models_json.h"
#include "binding/row_values.h"
#include "core/db/image_summary.h"
#include "core/db/state_check.h"

namespace quill::py {
namespace {

// Decodes with the "replace" error handler, so invalid UTF-8 bytes in an engine string become
// replacement characters instead of raising.
PyObject* text(std::string_view s) {
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}

// Sets dict[key] = value, taking ownership of `value`; false on failure.
bool put(PyObject* dict, const char* key, PyObject* value) {
  // Stealing first means a null value (a failed conversion with its exception already set) still
  // yields false. It also means a real value is released here whether or not the insert succeeds,
  // since the dict takes its own reference.
  PyRef owned = PyRef::steal(value);
  return owned && PyDict_SetItemString(dict, key, owned.get()) == 0;
}

PyObject* text_list(const std::vector<std::string>& items) {
  // PyList_New leaves every slot null and PyList_SET_ITEM steals each item. If a conversion fails
  // partway, the PyRef drops a list whose unset slots are still null, which list deallocation
  // tolerates.
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < items.size(); ++i) {
    PyObject* item = text(items[i]);
    if (!item) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

// The cast relies on both Database and AsyncDatabase objects having the DatabaseObject layout. A
// reference is returned, so no shared_ptr is copied here.
const std::shared_ptr<SharedHandle>& handle_ref(PyObject* self) {
  return reinterpret_cast<DatabaseObject*>(self)->handle;
}

// ---- storage_info ---------------------------------------------------------

PyObject* storage_dict(const ImageSummary& s) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  // A missing checkpoint becomes None, given a new reference so that `put` can steal it just like
  // the numeric values.
  PyObject* checkpoint = s.checkpoint_offset
                             ? PyLong_FromUnsignedLongLong(*s.checkpoint_offset)
                             : (Py_INCREF(Py_None), Py_None);
  if (!put(dict.get(), "format_major", PyLong_FromUnsignedLong(s.format_major)) ||
      !put(dict.get(), "format_minor", PyLong_FromUnsignedLong(s.format_minor)) ||
      !put(dict.get(), "file_bytes", PyLong_FromUnsignedLongLong(s.image_bytes)) ||
      !put(dict.get(), "checkpoint_offset", checkpoint) ||
      !put(dict.get(), "log_bytes_since_checkpoint",
           PyLong_FromUnsignedLongLong(s.log_bytes_since_checkpoint)))
    return nullptr;
  return dict.release();
}

// The converted value of a successful Result, or its engine error raised.
template <class ToPy>
auto result_outcome(ToPy to_py) {
  // The returned lambda takes the Result by reference, so the same converter works with
  // RunNow::call (which passes *outcome) and with the asynchronous runner.
  return [to_py](auto& result) -> PyObject* {
    if (!result.ok()) return raise_engine_error(result.error());
    return to_py(result.value());
  };
}

// It reads the file itself, which a write may be appending to meanwhile
// (readers of the in-memory state are let in during a write's sync), so it
// takes exclusive access.
template <class Run>
PyObject* storage_info_impl(PyObject* self) {
  // The work is marked Long, so the runner may release the interpreter lock while the image file
  // is summarized.
  return Run::call(
      handle_ref(self), Access::Exclusive, EngineWork::Long,
      [](Database& engine) { return summarize_image(engine.store()); },
      result_outcome(storage_dict));
}

// ---- collection_info --------------------------------------------------------

struct CollectionFacts {
  // The schema is held through a shared_ptr, so it stays valid after the engine access ends, when
  // collection_dict reads it.
  std::shared_ptr<const CollectionInfo> info;
  size_t row_count = 0;
};

constexpr Signature<1> kCollectionInfo{"collection_info", {{{"name", ArgKind::Str}}}};

// Each index becomes a dict. "path" is the list of its path segments, and any kind other than
// Unique is reported as "index".
PyObject* index_list(const std::vector<IndexDef>& indexes) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(indexes.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < indexes.size(); ++i) {
    const IndexDef& index = indexes[i];
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict || !put(dict.get(), "name", text(index.name)) ||
        !put(dict.get(), "path", text_list(index.path.segments())) ||
        !put(dict.get(), "kind", text(index.kind == IndexKind::Unique ? "unique" : "index")))
      return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), dict.release());
  }
  return list.release();
}

// "schema_versions" lists every version number in the map's iteration order. The fields, the two
// JSON texts and the "indexes" list all describe only the current version.
PyObject* collection_dict(const CollectionFacts& facts) {
  const CollectionInfo& info = *facts.info;
  const SchemaVersion& current = info.current();
  PyRef versions = PyRef::steal(PyList_New(0));
  if (!versions) return nullptr;
  for (const auto& [number, version] : info.versions) {
    PyRef item = PyRef::steal(PyLong_FromUnsignedLong(number));
    if (!item || PyList_Append(versions.get(), item.get()) < 0) return nullptr;
  }
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  // A collection without a primary field reports None.
  PyObject* primary = info.primary_field ? text(*info.primary_field) : (Py_INCREF(Py_None), Py_None);
  if (!put(dict.get(), "name", text(info.name)) ||
      !put(dict.get(), "id", PyLong_FromUnsignedLong(info.id)) ||
      !put(dict.get(), "primary_key", primary) ||
      !put(dict.get(), "schema_version", PyLong_FromUnsignedLong(info.current_version)) ||
      !put(dict.get(), "schema_versions", versions.release()) ||
      !put(dict.get(), "fields_json", text(fields_to_json(current.fields))) ||
      !put(dict.get(), "indexes_json", text(indexes_to_json(current.indexes))) ||
      !put(dict.get(), "row_count", PyLong_FromSize_t(facts.row_count)) ||
      !put(dict.get(), "indexes", index_list(current.indexes)))
    return nullptr;
  return dict.release();
}

template <class Run>
PyObject* collection_info_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  std::array<PyObject*, 1> a;
  if (!parse_args(kCollectionInfo, args, nargs, kwnames, a)) return nullptr;
  std::string_view name;
  // The view points into the Python string, and the runners need a body that owns its converted
  // arguments, so the body below captures a std::string copy.
  if (!utf8_of(a[0], name)) return nullptr;
  return Run::call(
      handle_ref(self), Access::Shared, EngineWork::Long,
      [name = std::string(name)](Database& engine) -> Result<CollectionFacts> {
        // Each step hands back its first failure, for example an unknown name, as the Result. The
        // name, schema and row count are all read under one shared access.
        QS_ASSIGN_OR_RETURN(uint32_t id, engine.resolve_collection_name(name));
        CollectionFacts out;
        QS_ASSIGN_OR_RETURN(out.info, engine.collection_info(id));
        QS_ASSIGN_OR_RETURN(StateView view, engine.view());
        // The count is taken from the same view, for this collection's id only.
        out.row_count = view->rows.count(id);
        return out;
      },
      result_outcome(collection_dict));
}

// ---- verify -----------------------------------------------------------------

PyObject* report_dict(const StateCheckReport& r) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict || !put(dict.get(), "rows", PyLong_FromUnsignedLongLong(r.rows)) ||
      !put(dict.get(), "index_entries", PyLong_FromUnsignedLongLong(r.index_entries)) ||
      !put(dict.get(), "problems", text_list(r.problems)))
    return nullptr;
  return dict.release();
}

template <class Run>
PyObject* verify_impl(PyObject* self) {
  return Run::call(
      handle_ref(self), Access::Shared, EngineWork::Long,
      [](Database& engine) -> Result<StateCheckReport> {
        // The check runs over the state the view exposes, while the shared access is still held.
        QS_ASSIGN_OR_RETURN(StateView view, engine.view());
        return check_state(view.state());
      },
      result_outcome(report_dict));
}

// ---- scan_rows --------------------------------------------------------------

constexpr Signature<2> kScanRows{"scan_rows",
                                 {{{"collection_name", ArgKind::Str}, {"callback", ArgKind::Any}}}};

// Carries out of the engine access everything the walk needs: the resolved collection id and a
// copy of the state. The walk itself therefore runs in the converter, with no engine access held.
struct ScanSource {
  uint32_t collection_id = 0;
  EngineState state;  // a copy: shares every row, unaffected by later writes
};

// Calls `callback` with each row of the copy; None, or null with the
// callback's exception set.
PyObject* walk_rows(const ScanSource& scan, PyObject* callback) {
  // The walk's lambda returns false to stop. The flag records whether it stopped because of an
  // error. For example, if the callback raises on the third row, rows four onward are never
  // visited and the call returns null with that exception set.
  bool failed = false;
  scan.state.rows.for_each_in(scan.collection_id, [&](std::string_view, const RowPtr& row) {
    // A failure to convert a row stops the walk in the same way a callback error does.
    PyRef dict = PyRef::steal(row_to_dict(*row));
    if (!dict) {
      failed = true;
      return false;
    }
    PyRef result = PyRef::steal(PyObject_CallOneArg(callback, dict.get()));
    if (!result) {
      failed = true;
      return false;
    }
    return true;
  });
  if (failed) return nullptr;
  Py_RETURN_NONE;
}

template <class Run>
PyObject* scan_rows_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  std::array<PyObject*, 2> a;
  if (!parse_args(kScanRows, args, nargs, kwnames, a)) return nullptr;
  std::string_view name;
  if (!utf8_of(a[0], name)) return nullptr;
  // The callable check happens before any engine access, so a bad callback fails without touching
  // the database.
  if (!PyCallable_Check(a[1])) {
    PyErr_SetString(PyExc_TypeError, "scan_rows() argument 'callback' must be callable");
    return nullptr;
  }
  // The walk runs over a copy of the state with no engine lock held, so the
  // callback may take as long as it likes and even use the database itself.
  PyRef callback = PyRef::borrow(a[1]);
  // Marked Brief because the engine step only resolves the name and copies the state. The walk,
  // which may be long, happens in the converter.
  return Run::call(
      handle_ref(self), Access::Shared, EngineWork::Brief,
      [name = std::string(name)](Database& engine) -> Result<ScanSource> {
        ScanSource out;
        QS_ASSIGN_OR_RETURN(out.collection_id, engine.resolve_collection_name(name));
        QS_ASSIGN_OR_RETURN(StateView view, engine.view());
        out.state = view.state();
        return out;
      },
      [callback = std::move(callback)](const Result<ScanSource>& source) -> PyObject* {
        // The converter holds the interpreter lock, which both the Python callback and row_to_dict
        // require.
        if (!source.ok()) return raise_engine_error(source.error());
        return walk_rows(source.value(), callback.get());
      });
}

}  // namespace

// Stamps out four entry points per prefix, each wrapping its `_impl` in the no-argument or
// fastcall boundary.
#define QS_INFO_ENTRY_POINTS(Run, prefix)                                                    \
  PyObject* prefix##storage_info(PyObject* self, PyObject* unused) {                         \
    return noargs_boundary<PyObject, storage_info_impl<Run>>(self, unused);                   \
  }                                                                                           \
  PyObject* prefix##collection_info(PyObject* self, PyObject* const* args, Py_ssize_t nargs,  \
                                    PyObject* kwnames) {                                      \
    return fastcall_boundary<PyObject, collection_info_impl<Run>>(self, args, nargs, kwnames); \
  }                                                                                           \
  PyObject* prefix##verify(PyObject* self, PyObject* unused) {                                \
    return noargs_boundary<PyObject, verify_impl<Run>>(self, unused);                         \
  }                                                                                           \
  PyObject* prefix##scan_rows(PyObject* self, PyObject* const* args, Py_ssize_t nargs,        \
                              PyObject* kwnames) {                                            \
    return fastcall_boundary<PyObject, scan_rows_impl<Run>>(self, args, nargs, kwnames);      \
  }

// RunNow gives the database_ entry points and RunAsync gives the async_database_ ones, from the
// same implementations.
QS_INFO_ENTRY_POINTS(RunNow, database_)
QS_INFO_ENTRY_POINTS(RunAsync, async_database_)

#undef QS_INFO_ENTRY_POINTS

}  // namespace quill::py
