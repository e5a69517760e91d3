#include "binding/database_info.h"

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "binding/args.h"
#include "binding/boundary.h"
#include "binding/database.h"
#include "binding/errors.h"
#include "binding/models_json.h"
#include "binding/row_values.h"
#include "core/db/image_summary.h"
#include "core/db/state_check.h"

namespace quill::py {
namespace {

PyObject* text(std::string_view s) {
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}

// Sets dict[key] = value, taking ownership of `value`; false on failure.
bool put(PyObject* dict, const char* key, PyObject* value) {
  PyRef owned = PyRef::steal(value);
  return owned && PyDict_SetItemString(dict, key, owned.get()) == 0;
}

PyObject* text_list(const std::vector<std::string>& items) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < items.size(); ++i) {
    PyObject* item = text(items[i]);
    if (!item) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

SharedHandle& handle_of(PyObject* self) {
  return *reinterpret_cast<DatabaseObject*>(self)->handle;
}

// ---- storage_info ---------------------------------------------------------

PyObject* storage_info_impl(PyObject* self) {
  auto summary = with_engine(handle_of(self), Access::Shared, EngineWork::Long,
                             [](Database& engine) { return summarize_image(engine.store()); });
  if (!summary) return nullptr;
  if (!summary->ok()) return raise_engine_error(summary->error());
  const ImageSummary& s = summary->value();
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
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

// ---- collection_info --------------------------------------------------------

struct CollectionFacts {
  std::shared_ptr<const CollectionInfo> info;
  size_t row_count = 0;
};

constexpr Signature<1> kCollectionInfo{"collection_info", {{{"name", ArgKind::Str}}}};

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

PyObject* collection_info_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  std::array<PyObject*, 1> a;
  if (!parse_args(kCollectionInfo, args, nargs, kwnames, a)) return nullptr;
  std::string_view name;
  if (!utf8_of(a[0], name)) return nullptr;
  auto facts = with_engine(
      handle_of(self), Access::Shared, EngineWork::Long,
      [name = std::string(name)](Database& engine) -> Result<CollectionFacts> {
        QS_ASSIGN_OR_RETURN(uint32_t id, engine.resolve_collection_name(name));
        CollectionFacts out;
        QS_ASSIGN_OR_RETURN(out.info, engine.collection_info(id));
        QS_ASSIGN_OR_RETURN(StateView view, engine.view());
        out.row_count = view->rows.count(id);
        return out;
      });
  if (!facts) return nullptr;
  if (!facts->ok()) return raise_engine_error(facts->error());
  const CollectionInfo& info = *facts->value().info;
  const SchemaVersion& current = info.current();
  PyRef versions = PyRef::steal(PyList_New(0));
  if (!versions) return nullptr;
  for (const auto& [number, version] : info.versions) {
    PyRef item = PyRef::steal(PyLong_FromUnsignedLong(number));
    if (!item || PyList_Append(versions.get(), item.get()) < 0) return nullptr;
  }
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  PyObject* primary = info.primary_field ? text(*info.primary_field) : (Py_INCREF(Py_None), Py_None);
  if (!put(dict.get(), "name", text(info.name)) ||
      !put(dict.get(), "id", PyLong_FromUnsignedLong(info.id)) ||
      !put(dict.get(), "primary_key", primary) ||
      !put(dict.get(), "schema_version", PyLong_FromUnsignedLong(info.current_version)) ||
      !put(dict.get(), "schema_versions", versions.release()) ||
      !put(dict.get(), "fields_json", text(fields_to_json(current.fields))) ||
      !put(dict.get(), "indexes_json", text(indexes_to_json(current.indexes))) ||
      !put(dict.get(), "row_count", PyLong_FromSize_t(facts->value().row_count)) ||
      !put(dict.get(), "indexes", index_list(current.indexes)))
    return nullptr;
  return dict.release();
}

// ---- verify -----------------------------------------------------------------

PyObject* verify_impl(PyObject* self) {
  auto report = with_engine(handle_of(self), Access::Shared, EngineWork::Long,
                            [](Database& engine) -> Result<StateCheckReport> {
                              QS_ASSIGN_OR_RETURN(StateView view, engine.view());
                              return check_state(view.state());
                            });
  if (!report) return nullptr;
  if (!report->ok()) return raise_engine_error(report->error());
  const StateCheckReport& r = report->value();
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict || !put(dict.get(), "rows", PyLong_FromUnsignedLongLong(r.rows)) ||
      !put(dict.get(), "index_entries", PyLong_FromUnsignedLongLong(r.index_entries)) ||
      !put(dict.get(), "problems", text_list(r.problems)))
    return nullptr;
  return dict.release();
}

// ---- scan_rows --------------------------------------------------------------

constexpr Signature<2> kScanRows{"scan_rows",
                                 {{{"collection_name", ArgKind::Str}, {"callback", ArgKind::Any}}}};

struct ScanSource {
  uint32_t collection_id = 0;
  EngineState state;  // a copy: shares every row, unaffected by later writes
};

PyObject* scan_rows_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  std::array<PyObject*, 2> a;
  if (!parse_args(kScanRows, args, nargs, kwnames, a)) return nullptr;
  std::string_view name;
  if (!utf8_of(a[0], name)) return nullptr;
  PyObject* callback = a[1];
  if (!PyCallable_Check(callback)) {
    PyErr_SetString(PyExc_TypeError, "scan_rows() argument 'callback' must be callable");
    return nullptr;
  }
  auto source = with_engine(handle_of(self), Access::Shared,
                            [name = std::string(name)](Database& engine) -> Result<ScanSource> {
                              ScanSource out;
                              QS_ASSIGN_OR_RETURN(out.collection_id,
                                                  engine.resolve_collection_name(name));
                              QS_ASSIGN_OR_RETURN(StateView view, engine.view());
                              out.state = view.state();
                              return out;
                            });
  if (!source) return nullptr;
  if (!source->ok()) return raise_engine_error(source->error());
  // The walk runs over the copy with no engine lock held, so the callback
  // may take as long as it likes and even use the database itself.
  const ScanSource& scan = source->value();
  bool failed = false;
  scan.state.rows.for_each_in(scan.collection_id, [&](std::string_view, const RowPtr& row) {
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

}  // namespace

PyObject* database_storage_info(PyObject* self, PyObject* unused) {
  return noargs_boundary<PyObject, storage_info_impl>(self, unused);
}

PyObject* database_collection_info(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) {
  return fastcall_boundary<PyObject, collection_info_impl>(self, args, nargs, kwnames);
}

PyObject* database_verify(PyObject* self, PyObject* unused) {
  return noargs_boundary<PyObject, verify_impl>(self, unused);
}

PyObject* database_scan_rows(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  return fastcall_boundary<PyObject, scan_rows_impl>(self, args, nargs, kwnames);
}

}  // namespace quill::py
