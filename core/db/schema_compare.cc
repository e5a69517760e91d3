#include "core/db/schema_compare.h"

#include <algorithm>
#include <map>

namespace quill {

namespace {

// Field paths to their position in a field list (the first definition of a
// path wins), so each rule looks a path up in logarithmic time even for
// schemas with thousands of fields.
struct PathLess {
  bool operator()(const FieldPath* a, const FieldPath* b) const { return *a < *b; }
};
using PathPositions = std::map<const FieldPath*, size_t, PathLess>;

PathPositions positions_of(const std::vector<FieldDef>& fields) {
  PathPositions out;
  for (size_t i = 0; i < fields.size(); ++i) out.emplace(&fields[i].path, i);
  return out;
}

const IndexDef* find_index(const std::vector<IndexDef>& indexes, const std::string& name) {
  for (const IndexDef& i : indexes)
    if (i.name == name) return &i;
  return nullptr;
}

// Types below the top level must match closely: enum variants in the same
// order, object members equal.
bool nested_compatible(const FieldType& old_type, const FieldType& new_type) {
  if (old_type.tag() != new_type.tag()) return false;
  switch (old_type.tag()) {
    case TypeTag::Optional:
    case TypeTag::List:
      return nested_compatible(old_type.inner(), new_type.inner());
    case TypeTag::Object:
      return old_type.children() == new_type.children();
    case TypeTag::Enum:
      return old_type.variants() == new_type.variants();
    default:
      return true;
  }
}

// A top-level enum may gain variants; everything else follows the nested rule.
bool compatible(const FieldType& old_type, const FieldType& new_type) {
  if (old_type.tag() == TypeTag::Enum && new_type.tag() == TypeTag::Enum) {
    const auto& added = new_type.variants();
    return std::all_of(old_type.variants().begin(), old_type.variants().end(),
                       [&](const std::string& v) {
                         return std::find(added.begin(), added.end(), v) != added.end();
                       });
  }
  return nested_compatible(old_type, new_type);
}

SchemaPlan breaking(std::string reason) {
  return SchemaPlan{SchemaPlan::Change::Breaking, std::move(reason), std::nullopt};
}

}  // namespace

std::string render_path_list(const FieldPath& path) {
  std::string out = "[";
  for (size_t i = 0; i < path.size(); ++i) {
    if (i) out += ", ";
    out += render_quoted(path[i]);
  }
  out += "]";
  return out;
}

SchemaPlan compare_schemas(const SchemaVersion& current, const std::vector<FieldDef>& fields,
                           const std::vector<IndexDef>& indexes) {
  const PathPositions new_positions = positions_of(fields);
  // 1. Every old field survives with equal constraints and a compatible type.
  for (const FieldDef& old_field : current.fields) {
    auto found = new_positions.find(&old_field.path);
    if (found == new_positions.end())
      return breaking("field removed: " + render_path_list(old_field.path));
    const FieldDef& now = fields[found->second];
    if (now.constraints != old_field.constraints)
      return breaking("constraints changed for field " + render_path_list(old_field.path));
    if (!compatible(old_field.field_type, now.field_type))
      return breaking("type changed for field " + render_path_list(old_field.path));
  }
  // 2. Fields present in both keep their relative order (every old field
  // has a position now, by rule 1).
  size_t last_position = 0;
  for (size_t i = 0; i < current.fields.size(); ++i) {
    const size_t position = new_positions.at(&current.fields[i].path);
    if (i > 0 && position < last_position)
      return breaking("field reorder breaks positional record encoding");
    last_position = position;
  }
  // 3. A new field must be Optional, else its rows need a backfill.
  const PathPositions old_positions = positions_of(current.fields);
  for (const FieldDef& f : fields) {
    if (old_positions.count(&f.path) || f.field_type.is_optional()) continue;
    return SchemaPlan{SchemaPlan::Change::NeedsMigration,
                      "new required field " + render_path_list(f.path) + " needs backfill", f.path};
  }
  // 4. Indexes in both keep their path and kind.
  for (const IndexDef& old_index : current.indexes) {
    const IndexDef* now = find_index(indexes, old_index.name);
    if (now && (!(now->path == old_index.path) || now->kind != old_index.kind))
      return breaking("index changed: " + old_index.name);
  }
  // 5. A new unique index must be built (and checked) over the existing rows.
  for (const IndexDef& index : indexes) {
    if (find_index(current.indexes, index.name) || index.kind != IndexKind::Unique) continue;
    return SchemaPlan{SchemaPlan::Change::NeedsMigration,
                      "new unique index " + index.name + " needs rebuild/validation", std::nullopt};
  }
  return SchemaPlan{};
}

std::vector<std::string> SchemaPlan::steps() const {
  if (change != Change::NeedsMigration) return {};
  if (backfill_target) {
    if (backfill_target->size() == 1) return {"backfill_top_level_field:" + backfill_target->first()};
    return {"backfill_field_at_path:" + backfill_target->joined()};
  }
  if (reason.find("unique index") != std::string::npos) return {"rebuild_indexes"};
  return {};
}

}  // namespace quill
