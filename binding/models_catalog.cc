/*
 * Decides whether a model fits an existing collection, or registers a collection for it.
 * ensure_model_collection resolves the name under shared access and hands a found entry to
 * model_catalog_mismatch, raising the first disagreement it finds. Other lookup errors lead to
 * register_model_collection, which passes the definitions through the JSON writers and readers
 * before registering under exclusive access. A name taken by another registration in between sends
 * the loop round once more, to check the model against that entry.
 */
#include "binding/models_catalog.h"

#include <algorithm>
#include <utility>

#include "binding/errors.h"
#include "binding/models_json.h"
#include "core/schema_json.h"

namespace quill::py {
namespace {

// Declared ahead because object types recurse: same_members and same_type call each other.
bool same_type(const FieldType& a, const FieldType& b);

// Members are compared position by position, so the same fields in another order differ: [a, b]
// against [b, a] gives false.
bool same_members(const std::vector<FieldDef>& a, const std::vector<FieldDef>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!(a[i].path == b[i].path) || !same_type(a[i].field_type, b[i].field_type)) return false;
  }
  return true;
}

// Equal types; constraints of object members are not compared.
bool same_type(const FieldType& a, const FieldType& b) {
  if (a.tag() != b.tag()) return false;
  // Optional and List compare their single inner type, Object its members and Enum its variant
  // lists as whole values; every other tag is equal by tag alone.
  switch (a.tag()) {
    case TypeTag::Optional:
    case TypeTag::List:
      return same_type(a.inner(), b.inner());
    case TypeTag::Object:
      return same_members(a.children(), b.children());
    case TypeTag::Enum:
      return a.variants() == b.variants();
    default:
      return true;
  }
}

const IndexDef* index_named(const std::vector<IndexDef>& indexes, const std::string& name) {
  for (const IndexDef& index : indexes)
    if (index.name == name) return &index;
  return nullptr;
}

// Compares the sets of field paths, because sorting and std::unique drop order and repeats: [x, y,
// x] against [y, x] gives true.
bool same_paths(const std::vector<FieldDef>& a, const std::vector<FieldDef>& b) {
  std::vector<FieldPath> pa;
  std::vector<FieldPath> pb;
  for (const FieldDef& f : a) pa.push_back(f.path);
  for (const FieldDef& f : b) pb.push_back(f.path);
  std::sort(pa.begin(), pa.end());
  std::sort(pb.begin(), pb.end());
  pa.erase(std::unique(pa.begin(), pa.end()), pa.end());
  pb.erase(std::unique(pb.begin(), pb.end()), pb.end());
  return pa == pb;
}

PyObject* raise_value_error(const std::string& text) {
  PyRef message = PyRef::steal(
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  if (message) PyErr_SetObject(PyExc_ValueError, message.get());
  return nullptr;
}

enum class Registration : uint8_t { Done, NameTaken, Failed };

// Registers through the schema readers, so a model's schema passes the same
// checks as a declared one (index paths that name scalar fields, distinct
// index names).
Registration register_model_collection(SharedHandle& handle, const std::string& name,
                                       const std::string& primary_field,
                                       const std::vector<FieldDef>& fields,
                                       const std::vector<IndexDef>& indexes,
                                       bool report_taken) {
  // Writes the definitions as JSON and reads them back, so the values registered are the readers'
  // output.
  auto parsed_fields = parse_fields_json(fields_to_json(fields));
  if (!parsed_fields.ok()) {
    raise_value_error(parsed_fields.message());
    return Registration::Failed;
  }
  auto parsed_indexes = parse_indexes_json(indexes_to_json(indexes), parsed_fields.value());
  if (!parsed_indexes.ok()) {
    raise_value_error(parsed_indexes.message());
    return Registration::Failed;
  }
  auto registered = with_engine(handle, Access::Exclusive, [&](Database& engine) {
    return engine.register_collection(name, std::move(parsed_fields).value(), primary_field,
                                      std::move(parsed_indexes).value());
  });
  if (!registered) return Registration::Failed;
  if (registered->ok()) return Registration::Done;
  // When report_taken is false, a duplicate name is handed back as NameTaken so the caller can
  // look the collection up again; every other error is raised.
  if (!report_taken && registered->error().is(SchemaVariant::DuplicateCollectionName))
    return Registration::NameTaken;
  raise_engine_error(registered->error());
  return Registration::Failed;
}

}  // namespace

// Checks in this order and stops at the first failure: primary field present and of the same name,
// each model field found with an equal type, then the indexes.
std::optional<EngineError> model_catalog_mismatch(const CollectionInfo& info,
                                                  const std::string& primary_field,
                                                  const std::vector<FieldDef>& fields,
                                                  const std::vector<IndexDef>& indexes) {
  if (!info.primary_field) return EngineError::no_primary_key(info.id);
  if (*info.primary_field != primary_field)
    return EngineError::primary_field_not_found(primary_field);
  const SchemaVersion& current = info.current();
  // Catalog fields the model leaves out are allowed here. A catalog with {id, title, year} and a
  // model with {id, title} pass this loop.
  for (const FieldDef& field : fields) {
    const auto found = std::find_if(current.fields.begin(), current.fields.end(),
                                    [&](const FieldDef& f) { return f.path == field.path; });
    if (found == current.fields.end()) return EngineError::row_unknown_field(field.path.last());
    if (!same_type(found->field_type, field.field_type))
      return EngineError::record_payload_type_mismatch();
  }
  // With the same paths, the indexes must agree as a set: the counts must be equal and each
  // catalog index must equal some model index. Two catalog indexes against the same two in reverse
  // order pass, while a third model index fails the count.
  if (same_paths(fields, current.fields)) {
    bool equal = indexes.size() == current.indexes.size();
    for (const IndexDef& catalog_index : current.indexes) {
      if (!equal) break;
      equal = std::any_of(indexes.begin(), indexes.end(),
                          [&](const IndexDef& i) { return i == catalog_index; });
    }
    if (!equal)
      return EngineError::incompatible_schema_change(
          "model index definitions do not match collection catalog");
    return std::nullopt;
  }
  // A model with fewer fields has only its own indexes checked, each against the catalog index of
  // that name for kind and path. Catalog indexes the model omits are accepted.
  for (const IndexDef& index : indexes) {
    const IndexDef* catalog_index = index_named(current.indexes, index.name);
    if (!catalog_index)
      return EngineError::incompatible_schema_change("unknown index " +
                                                     render_quoted(index.name));
    if (catalog_index->kind != index.kind || !(catalog_index->path == index.path))
      return EngineError::incompatible_schema_change("index " + render_quoted(index.name) +
                                                     " does not match catalog");
  }
  return std::nullopt;
}

bool ensure_model_collection(SharedHandle& handle, const std::string& name,
                             const std::string& primary_field,
                             const std::vector<FieldDef>& fields,
                             const std::vector<IndexDef>& indexes) {
  // A second round when another thread registered the name between the
  // lookup and the registration: then the model is checked against theirs.
  for (int round = 0; round < 2; ++round) {
    const bool last_round = round == 1;
    auto info = with_engine(
        handle, Access::Shared,
        [&](Database& engine) -> Result<std::shared_ptr<const CollectionInfo>> {
          QS_ASSIGN_OR_RETURN(uint32_t id, engine.resolve_collection_name(name));
          return engine.collection_info(id);
        });
    if (!info) return false;
    if (info->ok()) {
      const std::optional<EngineError> mismatch =
          model_catalog_mismatch(*info->value(), primary_field, fields, indexes);
      // raise_engine_error returns nullptr, so this returns false with the exception set.
      if (mismatch) return raise_engine_error(*mismatch) != nullptr;
      return true;
    }
    // This error is raised as an internal ValueError rather than leading to registration; any
    // other lookup error falls through to register below.
    if (info->error().is(SchemaVariant::UnknownCollection)) {
      raise_value_error("internal: collection missing from catalog");
      return false;
    }
    // last_round is passed as report_taken, so only the first round can get NameTaken and go round
    // again; a taken name on the second round is raised as the engine error.
    switch (register_model_collection(handle, name, primary_field, fields, indexes, last_round)) {
      case Registration::Done: return true;
      case Registration::Failed: return false;
      case Registration::NameTaken: break;
    }
  }
  return true;
}

}  // namespace quill::py
