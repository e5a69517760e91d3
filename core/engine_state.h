// The in-memory state of a database: catalog, rows and secondary indexes.
//
// Every part is persistent (structurally shared): copying an `EngineState`
// costs time proportional to the number of indexes, not to the number of
// rows, and a change to one copy never shows in another. Transactions,
// rollback and the snapshots published to read-only handles rely on this:
// begin copies the committed state, commit adopts the working copy,
// rollback drops it, and publishing hands readers a copy.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/catalog/catalog.h"
#include "core/index.h"
#include "core/record/payload.h"
#include "core/record/row_value.h"
#include "core/result.h"
#include "core/util/persistent_map.h"

namespace quill {

using RowPtr = std::shared_ptr<const Row>;

// Rows by (collection id, primary-key bytes). The map key is the collection
// id as 4 big-endian bytes followed by the primary key's ScalarKey bytes, so
// one collection's rows are contiguous and ordered by key bytes.
class RowTable {
 public:
  const Row* find(uint32_t collection_id, std::string_view primary_key) const;
  RowPtr find_ptr(uint32_t collection_id, std::string_view primary_key) const;
  void put(uint32_t collection_id, std::string_view primary_key, RowPtr row);
  bool erase(uint32_t collection_id, std::string_view primary_key);
  size_t size() const { return rows_.size(); }
  size_t count(uint32_t collection_id) const;

  // Visits every row as (collection id, primary-key bytes, row).
  template <class F>
  void for_each(F&& visit) const {
    for (auto it = rows_.begin(); it != rows_.end(); ++it)
      visit(collection_of(it->key), std::string_view(it->key).substr(4), *it->value);
  }
  // Visits the rows of one collection as (primary-key bytes, row pointer);
  // stops early when `visit` returns false.
  //
  // Each row lives in heap blocks of its own (the row, then its member
  // array), so a walk that waits for each in turn is bound by memory
  // latency. Two lead positions run ahead of the visit: the farther one asks
  // for the row, the nearer one (by then the row has arrived) for its member
  // array, so the visit finds both in cache.
  template <class F>
  void for_each_in(uint32_t collection_id, F&& visit) const {
    constexpr int kRowLead = 16;     // rows ahead whose row block is fetched
    constexpr int kMemberLead = 8;   // rows ahead whose member array is fetched
    const std::string start = make_key(collection_id, {});
    const auto end = rows_.end();
    auto it = rows_.lower_bound(start);
    auto member_lead = it;
    auto row_lead = it;
    for (int i = 0; i < kRowLead && row_lead != end; ++i, ++row_lead) {
      __builtin_prefetch(row_lead->value.get());
      if (i >= kRowLead - kMemberLead) continue;
      prefetch_members(*member_lead->value);
      ++member_lead;
    }
    for (; it != end; ++it) {
      if (row_lead != end) {
        __builtin_prefetch(row_lead->value.get());
        ++row_lead;
      }
      if (member_lead != end) {
        prefetch_members(*member_lead->value);
        ++member_lead;
      }
      if (collection_of(it->key) != collection_id) break;
      if (!visit(std::string_view(it->key).substr(4), it->value)) break;
    }
  }

  static std::string make_key(uint32_t collection_id, std::string_view primary_key);
  static uint32_t collection_of(std::string_view key);

 private:
  // Asks for the first cache lines of a row's member array.
  static void prefetch_members(const Row& row) {
    const char* members = reinterpret_cast<const char*>(row.members().data());
    const size_t bytes = row.size() * sizeof(Row::Member);
    for (size_t offset = 0; offset < bytes && offset < 512; offset += 64)
      __builtin_prefetch(members + offset);
  }

  PersistentMap<std::string, RowPtr> rows_;
};

struct EngineState {
  // Shared between copies of the state and never changed while shared. It
  // is always created as a non-const `Catalog`: a state holding the only
  // reference changes it in place (see `apply_catalog_entry`).
  std::shared_ptr<const Catalog> catalog = std::make_shared<Catalog>();
  RowTable rows;
  IndexTable indexes;

  // Applies a catalog entry; a catalog shared with another state is copied
  // first, so that state does not see the change. A refused entry changes
  // nothing.
  Status apply_catalog_entry(const CatalogEntry& entry);
  // Applies an index entry, choosing the key order of a new index from the
  // catalog.
  Status apply_index_entry(const IndexEntry& entry);
};

// Encodes a stored row as a record payload under its collection's current
// schema version (payload version 2 for flat schemas, 3 otherwise). A field
// the row lacks is written as Null when its type is Optional; a missing
// required field fails with `RowMissingField`.
Result<std::string> encode_row_record(const CollectionInfo& collection, const Row& row,
                                      RecordOp op);

// Where a record payload being applied comes from; it only changes the text
// of the layout error.
enum class RecordSource : uint8_t { Replay, Checkpoint };

// Applies one record payload to the rows of `state` with the checks of log
// replay: the collection must exist and have a primary field, the record's
// schema version must not exceed the current one, an older positional record
// must fit the current layout; the payload is decoded with its own version's
// field list, the stored row is rebuilt and validated against that version.
Status apply_record_payload(EngineState& state, std::string_view payload, RecordSource source);

}  // namespace quill
