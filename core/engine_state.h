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
#include <vector>

#include "core/catalog/catalog.h"
#include "core/index.h"
#include "core/record/packed_row.h"
#include "core/record/payload.h"
#include "core/record/row_value.h"
#include "core/result.h"
#include "core/util/compact_key.h"
#include "core/util/persistent_map.h"

namespace quill {

// Rows by (collection id, primary-key bytes). The map key is the collection
// id as 4 big-endian bytes followed by the primary key's ScalarKey bytes, so
// one collection's rows are contiguous and ordered by key bytes. Keys are
// `CompactKey`s: an integer primary key (4 + 8 bytes) takes no heap block.
// Each row is held in its packed form (record/packed_row.h): one block of
// bytes per row, shared between copies of the table.
class RowTable {
 public:
  const PackedRow* find(uint32_t collection_id, std::string_view primary_key) const;
  RowPtr find_ptr(uint32_t collection_id, std::string_view primary_key) const;
  void put(uint32_t collection_id, std::string_view primary_key, RowPtr row);
  // Puts `row` as `put` does and returns the row it replaced (null when the
  // key was new), in one descent of the table.
  RowPtr exchange(uint32_t collection_id, std::string_view primary_key, RowPtr row);
  void put(uint32_t collection_id, std::string_view primary_key, const Row& row) {
    put(collection_id, primary_key, pack_row(row));
  }
  bool erase(uint32_t collection_id, std::string_view primary_key);
  // A table of `n` rows, `next(i)` giving the i-th as (key as `make_key`
  // builds it, row) in strictly ascending key order: one bottom-up build of
  // the map instead of a put per row. The caller checks the order, and drops
  // a table built from rows out of it.
  template <class Next>
  static RowTable build_sorted(size_t n, Next&& next) {
    KeyArena arena;  // long keys share blocks instead of taking one each
    RowTable table;
    table.rows_ = PersistentMap<CompactKey, RowPtr, KeyBytesLess>::build_sorted(
        n, [&next, &arena](size_t i) {
          auto [key, row] = next(i);
          return MapEntry<CompactKey, RowPtr>{arena.key(key), std::move(row)};
        });
    return table;
  }
  size_t size() const { return rows_.size(); }
  size_t count(uint32_t collection_id) const;

  // Visits every row as (collection id, primary-key bytes, packed row).
  template <class F>
  void for_each_packed(F&& visit) const {
    for (auto it = rows_.begin(); it != rows_.end(); ++it)
      visit(collection_of(it->key), std::string_view(it->key).substr(4), *it->value);
  }
  // Visits every row as (collection id, primary-key bytes, row), each
  // rebuilt as a tree for the visit.
  template <class F>
  void for_each(F&& visit) const {
    for_each_packed([&](uint32_t collection_id, std::string_view primary_key, const PackedRow& row) {
      visit(collection_id, primary_key, row.unpack());
    });
  }
  // Visits the rows of one collection as (primary-key bytes, row pointer);
  // stops early when `visit` returns false. Each row is one block of its
  // own, so the walk asks for the blocks of the rows a few positions ahead
  // and finds them in cache when it reaches them.
  template <class F>
  void for_each_in(uint32_t collection_id, F&& visit) const {
    constexpr int kRowLead = 8;  // rows ahead whose block is fetched
    const std::string start = make_key(collection_id, {});
    const auto end = rows_.end();
    auto it = rows_.lower_bound(start);
    auto row_lead = it;
    for (int i = 0; i < kRowLead && row_lead != end; ++i, ++row_lead)
      __builtin_prefetch(row_lead->value.get());
    for (; it != end; ++it) {
      if (row_lead != end) {
        __builtin_prefetch(row_lead->value.get());
        ++row_lead;
      }
      if (collection_of(it->key) != collection_id) break;
      if (!visit(std::string_view(it->key).substr(4), it->value)) break;
    }
  }

  static std::string make_key(uint32_t collection_id, std::string_view primary_key);
  static uint32_t collection_of(std::string_view key);

 private:
  const RowPtr* lookup(uint32_t collection_id, std::string_view primary_key) const;

  PersistentMap<CompactKey, RowPtr, KeyBytesLess> rows_;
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
Result<std::string> encode_row_record(const CollectionInfo& collection, const PackedRow& row,
                                      RecordOp op);

// Where a record payload being applied comes from; it only changes the text
// of the layout error.
enum class RecordSource : uint8_t { Replay, Checkpoint };

// One record payload decoded and checked as `apply_record_payload` (below)
// does, not yet applied: the row's table key (`RowTable::make_key`) and its packed
// row, or no row for a delete.
struct PreparedRecord {
  std::string key;
  RowPtr row;
};

// Kept by a caller that prepares many records: a packing buffer, and whether
// the rows of the schema version seen last need no validation after their
// decode (`decoded_rows_always_valid`); such rows are decoded straight into
// the packed form.
struct RecordScratch {
  const SchemaVersion* version = nullptr;
  bool always_valid = false;
  PackedDecodeScratch decode;
};

Result<PreparedRecord> prepare_record_payload(const EngineState& state, std::string_view payload,
                                              RecordSource source,
                                              RecordScratch* scratch = nullptr);

// Applies one record payload to the rows of `state` with the checks of log
// replay: the collection must exist and have a primary field, the record's
// schema version must not exceed the current one, an older positional record
// must fit the current layout; the payload is decoded with its own version's
// field list, the stored row is rebuilt and validated against that version.
Status apply_record_payload(EngineState& state, std::string_view payload, RecordSource source,
                            RecordScratch* scratch = nullptr);

}  // namespace quill
