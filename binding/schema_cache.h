// The schemas that calls on one open database resolved by collection name,
// kept from call to call.
//
// A get by key needs the collection's schema before it takes the engine
// lock (to convert the key, which is Python work) and the row after; with
// the schema kept here it takes the engine lock once instead of twice. A
// kept schema is only a guess: the engine step that uses it checks, under
// the lock, that the name still leads to that very schema (see
// `Database::holds_schema`), and the caller resolves afresh when it does
// not. Each entry holds its schema, so its address is not reused by another
// while it is kept. Guarded by the interpreter lock, as the encoders are.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/catalog/catalog.h"

namespace quill::py {

class SchemaCache {
 public:
  // The schema kept for `name`, as the caller spelled it; null when none.
  std::shared_ptr<const CollectionInfo> find(std::string_view name) const {
    for (const Entry& entry : entries_)
      if (entry.name == name) return entry.schema;
    return nullptr;
  }
  // Keeps `schema` for `name`. The spellings a program uses are few, so a
  // short list searched in order beats hashing the name; a program that
  // makes up names keeps at most kMaxEntries of them.
  void keep(std::string_view name, std::shared_ptr<const CollectionInfo> schema) {
    for (Entry& entry : entries_) {
      if (entry.name == name) {
        entry.schema = std::move(schema);
        return;
      }
    }
    if (entries_.size() >= kMaxEntries) entries_.clear();
    entries_.push_back(Entry{std::string(name), std::move(schema)});
  }
  void forget(std::string_view name) {
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i].name == name) {
        entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
        return;
      }
    }
  }

 private:
  static constexpr size_t kMaxEntries = 16;

  struct Entry {
    std::string name;
    std::shared_ptr<const CollectionInfo> schema;
  };
  std::vector<Entry> entries_;
};

}  // namespace quill::py
