/*
 * Keeps one encoder per collection id and remakes it only when the held schema version object, its
 * number or the primary field differs from what the entry recorded.
 */
#include "binding/flat_encoder_cache.h"

namespace quill::py {

std::shared_ptr<const FlatRowEncoder> FlatEncoderCache::get(const CollectionInfo& collection) {
  auto found = collection.versions.find(collection.current_version);
  const std::shared_ptr<const SchemaVersion> current =
      found == collection.versions.end() ? nullptr : found->second;
  Entry& entry = entries_[collection.id];
  // A new entry from operator[] has no version and is built here, and so is an entry whose current
  // version was missing from the map, on every call.
  if (!entry.version || entry.version != current ||
      entry.version_number != collection.current_version ||
      entry.primary_field != collection.primary_field) {
    entry.version = current;
    entry.version_number = collection.current_version;
    entry.primary_field = collection.primary_field;
    std::optional<FlatRowEncoder> made = FlatRowEncoder::make(collection);
    entry.encoder = made ? std::make_shared<const FlatRowEncoder>(std::move(*made)) : nullptr;
  }
  return entry.encoder;
}

}  // namespace quill::py
