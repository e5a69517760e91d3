// The catalog: the collections of a database and their schema versions.
//
// The catalog changes only by applying catalog entries (create collection,
// new schema version). The same apply step installs an entry when a catalog
// operation writes it, when replay meets a catalog segment and when a
// checkpoint is restored, so its checks are the catalog's invariants.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/catalog/codec.h"
#include "core/index.h"
#include "core/record/field_type.h"
#include "core/result.h"

namespace quill {

// One schema version of a collection, with facts derived from it once so the
// write and read paths need not recompute them per row.
struct SchemaVersion {
  std::vector<FieldDef> fields;
  std::vector<IndexDef> indexes;

  // Position in `fields` of the primary field (one-segment path equal to the
  // collection's primary field name), or -1 when absent.
  int primary_position = -1;
  // Every field path has exactly one segment.
  bool flat = true;
  // Top-level fields other than the primary field (positional record bodies).
  size_t positional_count = 0;
  // Key order of each index, parallel to `indexes`.
  std::vector<KeyOrder> index_orders;

  const FieldDef* primary_def() const {
    return primary_position < 0 ? nullptr : &fields[static_cast<size_t>(primary_position)];
  }
  // The record payload version writers use for this field list.
  uint16_t record_version() const { return flat ? 2 : 3; }
};

struct CollectionInfo {
  uint32_t id = 0;
  std::string name;
  std::optional<std::string> primary_field;
  uint32_t current_version = 0;
  std::map<uint32_t, std::shared_ptr<const SchemaVersion>> versions;

  const SchemaVersion& current() const { return *versions.at(current_version); }
  const SchemaVersion* version(uint32_t v) const {
    auto it = versions.find(v);
    return it == versions.end() ? nullptr : it->second.get();
  }
};

// Trims Unicode White_Space; the result must be 1..1023 bytes, else
// `InvalidCollectionName`.
Result<std::string> check_collection_name(std::string_view name);

class Catalog {
 public:
  // The checks of `apply_entry` without the change.
  Status check_entry(const CatalogEntry& entry) const;
  // Installs the entry when every check passes; else leaves the catalog as it was.
  Status apply_entry(const CatalogEntry& entry);

  const CollectionInfo* collection(uint32_t id) const;
  // Looks a trimmed name up.
  std::optional<uint32_t> id_by_name(std::string_view trimmed_name) const;
  uint32_t next_collection_id() const { return next_id_; }
  size_t size() const { return collections_.size(); }

  // Collections in ascending id order.
  const std::map<uint32_t, std::shared_ptr<const CollectionInfo>>& collections() const {
    return collections_;
  }
  // Names in ascending byte order.
  std::vector<std::string> names() const;

  // The key order of an index as the current schema of its collection
  // declares it (byte order when the collection or index is unknown).
  KeyOrder index_key_order(uint32_t collection_id, std::string_view index_name) const;

 private:
  static std::shared_ptr<const SchemaVersion> derive(std::vector<FieldDef> fields,
                                                     std::vector<IndexDef> indexes,
                                                     const std::optional<std::string>& primary);

  std::map<uint32_t, std::shared_ptr<const CollectionInfo>> collections_;
  std::map<std::string, uint32_t, std::less<>> names_;
  uint32_t next_id_ = 1;
};

}  // namespace quill
