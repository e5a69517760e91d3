/*
 * Keeps a database's collections and their schema versions, and changes them only through
 * `apply_entry`. `apply_entry` runs `check_entry` before touching anything, so a refused entry
 * leaves the catalog as it was. A new collection needs schema version 1, the next expected id, an
 * unused trimmed name, accepted constraints, and any named primary field present as a one-segment
 * path. A new version needs a known collection, exactly current + 1, and the collection's primary
 * field kept. Each accepted field list passes once through `derive`, and `CollectionInfo` objects
 * are shared between catalog copies and copied before change when shared.
 */
#include "core/catalog/catalog.h"

#include <limits>

#include "core/schema_json.h"
#include "core/util/unicode_space.h"
#include "core/schema/pattern_check.h"

namespace quill {

namespace {

// A byte limit, not a character limit: 1022 'a' followed by "é" (two bytes) is 1024 bytes and is
// refused.
constexpr size_t kMaxCollectionNameBytes = 1023;

// True only when some top-level field's path is exactly the single segment `name`; a nested path
// such as address.id does not count, so a primary field must be top-level.
bool has_single_path(const std::vector<FieldDef>& fields, std::string_view name) {
  for (const FieldDef& f : fields)
    if (f.path.is_single(name)) return true;
  return false;
}

}  // namespace

// The length is checked after trimming, so whitespace around a 1023-byte name is allowed. The
// trimmed copy returned is the form stored in `names_`.
Result<std::string> check_collection_name(std::string_view name) {
  const std::string_view trimmed = trim_unicode_whitespace(name);
  if (trimmed.empty() || trimmed.size() > kMaxCollectionNameBytes)
    return EngineError::invalid_collection_name();
  return std::string(trimmed);
}

std::shared_ptr<const SchemaVersion> Catalog::derive(std::vector<FieldDef> fields,
                                                     std::vector<IndexDef> indexes,
                                                     const std::optional<std::string>& primary) {
  auto v = std::make_shared<SchemaVersion>();
  v->fields = std::move(fields);
  v->indexes = std::move(indexes);
  // One pass over the fields settles flatness, the primary position and the positional count.
  // Example: name, id, age, address, loc.city with primary "id" gives position 1, positional count
  // 3 (loc.city is nested, so it is not counted) and flat false.
  for (size_t i = 0; i < v->fields.size(); ++i) {
    const FieldPath& path = v->fields[i].path;
    if (path.size() != 1) v->flat = false;
    // The `< 0` test lets only the first matching field become the primary. Every other
    // one-segment field counts as positional.
    if (primary && v->primary_position < 0 && path.is_single(*primary)) {
      v->primary_position = static_cast<int>(i);
    } else if (path.size() == 1) {
      ++v->positional_count;
    }
  }
  v->index_orders.reserve(v->indexes.size());
  for (const IndexDef& index : v->indexes) {
    const FieldType* type = resolve_index_path(index.path, v->fields);
    // An index whose path no field resolves, such as an index on a field that does not exist,
    // falls back to byte order.
    v->index_orders.push_back(type ? key_order_for(*type) : KeyOrder::Bytes);
  }
  return v;
}

// The order of the checks decides which error is reported when several apply. For example, the
// name is checked before the version, and the id before the duplicate name.
Status Catalog::check_entry(const CatalogEntry& entry) const {
  if (const auto* create = std::get_if<CreateCollection>(&entry)) {
    QS_ASSIGN_OR_RETURN(std::string name, check_collection_name(create->name));
    if (create->schema_version != 1)
      return EngineError::invalid_schema_version(1, create->schema_version);
    if (create->collection_id != next_id_)
      return EngineError::unexpected_collection_id(next_id_, create->collection_id);
    if (names_.find(name) != names_.end()) return EngineError::duplicate_collection_name(name);
    QS_TRY(check_declared_constraints(create->fields));
    if (create->primary_field && !has_single_path(create->fields, *create->primary_field))
      return EngineError::primary_field_not_found(*create->primary_field);
    return ok_status();
  }
  const auto& next = std::get<NewSchemaVersion>(entry);
  const CollectionInfo* info = collection(next.collection_id);
  if (!info) return EngineError::unknown_collection(next.collection_id);
  // Saturates at the uint32 maximum instead of wrapping to 0.
  const uint32_t expected = info->current_version == std::numeric_limits<uint32_t>::max()
                                ? info->current_version
                                : info->current_version + 1;
  if (next.schema_version != expected)
    return EngineError::invalid_schema_version(expected, next.schema_version);
  QS_TRY(check_declared_constraints(next.fields));
  // The primary field is fixed when the collection is created; every later field list must keep it
  // as a one-segment field. A collection without one accepts any field list.
  if (info->primary_field && !has_single_path(next.fields, *info->primary_field))
    return EngineError::primary_field_missing_in_schema(*info->primary_field);
  return ok_status();
}

Status Catalog::apply_entry(const CatalogEntry& entry) {
  // All checks run before the first change below, which is what lets a refusal leave the catalog
  // untouched.
  QS_TRY(check_entry(entry));
  if (const auto* create = std::get_if<CreateCollection>(&entry)) {
    auto info = std::make_shared<CollectionInfo>();
    info->id = create->collection_id;
    info->name = std::string(trim_unicode_whitespace(create->name));
    info->primary_field = create->primary_field;
    info->current_version = 1;
    info->versions.emplace(1, derive(create->fields, create->indexes, create->primary_field));
    names_.emplace(info->name, info->id);
    collections_[info->id] = std::move(info);
    // Like the version check, the next id saturates at the uint32 maximum instead of wrapping to
    // 0.
    next_id_ = create->collection_id == std::numeric_limits<uint32_t>::max()
                   ? create->collection_id
                   : create->collection_id + 1;
    return ok_status();
  }
  const auto& next = std::get<NewSchemaVersion>(entry);
  // `at` finds the id here because `check_entry` has already refused unknown collections.
  std::shared_ptr<const CollectionInfo>& slot = collections_.at(next.collection_id);
  // A collection no other catalog shares is changed in place, so adding n
  // versions does not copy the version map n times. Every CollectionInfo is
  // created as a non-const object here, so the cast is sound.
  std::shared_ptr<CollectionInfo> info = slot.use_count() == 1
                                             ? std::const_pointer_cast<CollectionInfo>(slot)
                                             : std::make_shared<CollectionInfo>(*slot);
  // Earlier versions stay in the map, so records written under them can still be read.
  info->versions[next.schema_version] = derive(next.fields, next.indexes, info->primary_field);
  info->current_version = next.schema_version;
  slot = std::move(info);
  return ok_status();
}

const CollectionInfo* Catalog::collection(uint32_t id) const {
  auto it = collections_.find(id);
  return it == collections_.end() ? nullptr : it->second.get();
}

// Does no trimming; the caller passes the trimmed form. `std::less<>` on `names_` lets a
// string_view be looked up without building a string.
std::optional<uint32_t> Catalog::id_by_name(std::string_view trimmed_name) const {
  auto it = names_.find(trimmed_name);
  if (it == names_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> Catalog::names() const {
  std::vector<std::string> out;
  out.reserve(names_.size());
  // `names_` is an ordered map, so the result is in ascending byte order, e.g. "log" before
  // "users".
  for (const auto& [name, id] : names_) out.push_back(name);
  return out;
}

// Searches only the current version, so an index dropped by a later version reports byte order.
// Lookup is a linear scan by name.
KeyOrder Catalog::index_key_order(uint32_t collection_id, std::string_view index_name) const {
  const CollectionInfo* info = collection(collection_id);
  if (!info) return KeyOrder::Bytes;
  const SchemaVersion& current = info->current();
  for (size_t i = 0; i < current.indexes.size(); ++i)
    if (current.indexes[i].name == index_name) return current.index_orders[i];
  return KeyOrder::Bytes;
}

}  // namespace quill
