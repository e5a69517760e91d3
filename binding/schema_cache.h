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
#include <unordered_map>

#include "core/catalog/catalog.h"

namespace quill::py {

class SchemaCache {
 public:
  // The schema kept for `name`, as the caller spelled it; null when none.
  std::shared_ptr<const CollectionInfo> find(std::string_view name) const {
    auto it = entries_.find(name);
    return it == entries_.end() ? nullptr : it->second;
  }
  // Keeps `schema` for `name`. The spellings a program uses are few; a
  // program that makes up names keeps at most kMaxEntries of them.
  void keep(std::string_view name, std::shared_ptr<const CollectionInfo> schema) {
    if (entries_.size() >= kMaxEntries && !entries_.contains(name)) entries_.clear();
    entries_.insert_or_assign(std::string(name), std::move(schema));
  }
  void forget(std::string_view name) {
    auto it = entries_.find(name);
    if (it != entries_.end()) entries_.erase(it);
  }

 private:
  static constexpr size_t kMaxEntries = 64;

  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view name) const { return std::hash<std::string_view>()(name); }
  };
  std::unordered_map<std::string, std::shared_ptr<const CollectionInfo>, NameHash, std::equal_to<>>
      entries_;
};

}  // namespace quill::py
