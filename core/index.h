// Secondary indexes: key encoding, index entries, the in-memory index table,
// and the index-delta payload stored in segments of kind 5.
//
// Indexes are never stored as a structure of their own: the log records
// every change as an index-delta segment, and opening a database rebuilds
// the index table by applying those deltas in log order.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/functional/function_ref.h>

#include "core/index_multi.h"
#include "core/record/field_type.h"
#include "core/record/packed_row.h"
#include "core/record/row_value.h"
#include "core/result.h"
#include "core/util/compact_key.h"
#include "core/util/persistent_map.h"

namespace quill {

// ---- Key bytes ------------------------------------------------------------
//
// `ScalarKey` bytes of a scalar, used for primary keys and index keys. They
// give equality only; the kind is not stored.
//   Bool                        2 bytes: 0x00, then 0x00 or 0x01
//   Int64, Uint64, Timestamp    8 bytes little-endian
//   Float64                     8 bytes little-endian IEEE-754, -0.0 stored as +0.0
//   String, Bytes               the raw bytes, no length
//   Uuid                        the 16 bytes
void append_scalar_key(const ScalarValue& value, std::string& out);
std::string scalar_key(const ScalarValue& value);

// Reads key bytes back as a value of the given primitive type (or Enum, read
// as String); nothing when the bytes cannot be such a value.
std::optional<ScalarValue> decode_scalar_key(std::string_view key, TypeTag declared);

// ---- Entries ----------------------------------------------------------------

enum class IndexOp : uint8_t { Insert = 0, Remove = 1 };

struct IndexEntry {
  std::string index_name;
  std::string key;          // ScalarKey of the indexed value
  std::string primary_key;  // ScalarKey of the row's primary key
  uint32_t collection_id = 0;
  IndexKind kind = IndexKind::Unique;
  IndexOp op = IndexOp::Insert;

  friend bool operator==(const IndexEntry&, const IndexEntry&) = default;
};

// One entry per index (in definition order) whose path leads to a scalar in
// `row`; a missing value, Null, a list or an object gives no entry.
void compute_index_entries(uint32_t collection_id, const Row& row, std::string_view primary_key,
                           const std::vector<IndexDef>& indexes, IndexOp op,
                           std::vector<IndexEntry>& out);
// The same entries, read in place from a packed row.
void compute_index_entries(uint32_t collection_id, const PackedRow& row,
                           std::string_view primary_key, const std::vector<IndexDef>& indexes,
                           IndexOp op, std::vector<IndexEntry>& out);

// ---- Index-delta payload ----------------------------------------------------

std::string encode_index_delta(std::span<const IndexEntry> entries);
void append_index_delta(std::span<const IndexEntry> entries, std::string& out);
Result<std::vector<IndexEntry>> decode_index_delta(std::string_view payload);

// One entry of an index-delta payload, its texts viewed in the payload.
struct IndexEntryView {
  std::string_view index_name;
  std::string_view key;
  std::string_view primary_key;
  uint32_t collection_id = 0;
  IndexKind kind = IndexKind::Unique;
  IndexOp op = IndexOp::Insert;
};

// Reads an index-delta payload without copying it: visits each entry in
// order and fails where `decode_index_delta` fails, with the same error
// (the entries before the fault have been visited by then).
Status walk_index_delta(std::string_view payload,
                        const std::function<void(const IndexEntryView&)>& visit);

// ---- Index table ------------------------------------------------------------

// How the keys of one index are ordered for range scans. Int64 indexes order
// their 8-byte little-endian keys numerically; every other index orders its
// keys byte-wise, which is the value order of strings.
enum class KeyOrder : uint8_t { Bytes = 0, Int64 = 1 };

KeyOrder key_order_for(const FieldType& declared);

struct KeyBound {
  ScalarValue value;
  bool inclusive = false;
};

// The secondary indexes of one engine state. Copying costs time in the number
// of indexes only: every index is a persistent map, so a copy shares all
// entries with the original and later changes to either copy only the path
// they touch.
//
// Each index keeps its keys in an order chosen when its first entry is
// applied (`KeyOrder`), so a range scan walks only the keys in its range. An
// index whose last entry is removed is dropped, so a rebuild (which removes
// every entry first) chooses the order afresh.
class IndexTable {
 public:
  // Applies one change. Unique insert of a key held by another primary key
  // fails with `UniqueIndexViolation`; unique remove of a key held by another
  // primary key fails with "unique index delete pk_key mismatch". A failed
  // change changes nothing. `order` is used when the index holds no entry yet.
  Status apply(const IndexEntry& entry, KeyOrder order);
  // The same, calling `order_of_new` for the key order only when the index
  // holds no entry yet (one lookup of the index where `has_index` and then
  // `apply` take two).
  Status apply(const IndexEntry& entry, absl::FunctionRef<KeyOrder()> order_of_new);

  // Loads insert entries into an empty table with the result of applying
  // them one by one, building each index in one sorted pass; `order_of`
  // gives a new index's key order (as `apply`'s `order` for its first
  // entry). Returns false, leaving the table empty, when the entries hold a
  // remove or a unique conflict: the caller then applies them one by one,
  // which reports the conflict as `apply` does.
  using KeyOrderOf = std::function<KeyOrder(uint32_t collection_id, std::string_view index_name)>;
  bool load_inserts(std::span<const IndexEntry> entries, const KeyOrderOf& order_of);
  // The same for the entries of index-delta payloads that `walk_index_delta`
  // has read without a fault.
  bool load_inserts(std::span<const std::string_view> delta_payloads, const KeyOrderOf& order_of);

  // Applies `count` insert entries of one index with the result of applying
  // them one by one in the order given, building the index anew in one
  // sorted pass from its entries and theirs; `entry(i)` gives the i-th, and
  // `order` is the key order a first entry would choose. Returns false,
  // changing nothing, when the index holds many more entries than the batch
  // brings (a rebuild would cost more than the changes), or the entries
  // hold a remove or a unique conflict: the caller then applies them one by
  // one.
  bool load_index_inserts(uint32_t collection_id, std::string_view index_name, KeyOrder order,
                          size_t count, absl::FunctionRef<const IndexEntry&(size_t)> entry);

  // Whether the index holds at least one entry.
  bool has_index(uint32_t collection_id, std::string_view index_name) const;

  // The primary key a unique index maps `key` to.
  std::optional<std::string_view> unique_lookup(uint32_t collection_id, std::string_view index_name,
                                                std::string_view key) const;
  // The primary keys of `key` in a non-unique index, ascending byte-wise.
  std::vector<std::string> non_unique_lookup(uint32_t collection_id, std::string_view index_name,
                                             std::string_view key) const;
  // Whether the index of `kind` holds `key` for `primary_key`.
  bool holds(uint32_t collection_id, std::string_view index_name, IndexKind kind,
             std::string_view key, std::string_view primary_key) const;

  // Visits the primary keys whose key, read as a value of the index field's
  // declared type (Optional looked through, Enum read as String), lies within
  // the bounds under the value order; a value of another kind than a bound
  // never matches, exactly as when the comparison is evaluated on the row.
  // Unique indexes give one primary key per key, non-unique ones every key's
  // set in order. Keys are visited in value order when the index's key order
  // is that of the declared type (Int64, String, Enum), else in stored order.
  void range_scan(uint32_t collection_id, std::string_view index_name, IndexKind kind,
                  const FieldType& declared, const std::optional<KeyBound>& lower,
                  const std::optional<KeyBound>& upper,
                  const std::function<void(std::string_view primary_key)>& visit) const;
  // Whether `range_scan` visits this index's keys in value order for the
  // declared type (see above); an index that holds no entry visits nothing.
  bool scans_in_value_order(uint32_t collection_id, std::string_view index_name,
                            const FieldType& declared) const;
  // The same walk, stopping as soon as `visit` returns false.
  void range_scan_until(uint32_t collection_id, std::string_view index_name, IndexKind kind,
                        const FieldType& declared, const std::optional<KeyBound>& lower,
                        const std::optional<KeyBound>& upper,
                        const std::function<bool(std::string_view primary_key)>& visit) const;

  // The walk of `range_scan_until` from the greatest key down, a non-unique
  // key's primary keys in descending byte order. Only for an index whose
  // keys are walked in value order (`scans_in_value_order`); any other index
  // is not walked.
  void range_scan_descending_until(uint32_t collection_id, std::string_view index_name,
                                   IndexKind kind, const FieldType& declared,
                                   const std::optional<KeyBound>& lower,
                                   const std::optional<KeyBound>& upper,
                                   const std::function<bool(std::string_view primary_key)>& visit) const;

  // A Remove entry for every key and primary key the collection's indexes hold.
  std::vector<IndexEntry> collect(uint32_t collection_id) const;
  // Every entry of the table as an Insert entry.
  std::vector<IndexEntry> all_entries() const;
  size_t entry_count() const;

 private:
  struct IndexId {
    uint32_t collection_id;
    std::string name;
  };
  struct IndexIdView {
    uint32_t collection_id;
    std::string_view name;
  };
  struct IndexIdLess {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      if (a.collection_id != b.collection_id) return a.collection_id < b.collection_id;
      return std::string_view(a.name) < std::string_view(b.name);
    }
  };
  // (ordered key, primary key) of a non-unique index, compared as a pair of
  // byte strings; lookups pass views.
  using Member = std::pair<CompactKey, CompactKey>;
  using MemberView = std::pair<std::string_view, std::string_view>;
  struct MemberLess {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      const int c = std::string_view(a.first).compare(std::string_view(b.first));
      if (c != 0) return c < 0;
      return std::string_view(a.second) < std::string_view(b.second);
    }
  };
  struct IndexData {
    KeyOrder order = KeyOrder::Bytes;
    PersistentMap<CompactKey, CompactKey, KeyBytesLess> unique;  // ordered key -> pk
    MultiIndex multi;                                            // ordered key -> pks
  };

  const IndexData* find(uint32_t collection_id, std::string_view index_name) const;
  // The entries of one index to load, in the order given.
  struct Pending {
    KeyOrder order = KeyOrder::Bytes;
    std::vector<std::pair<CompactKey, CompactKey>> unique;  // ordered key, pk
    std::vector<Member> multi;
  };
  // The index holding `p`'s entries as applying them one by one would
  // leave it; nullopt for a unique conflict among them.
  static std::optional<IndexData> build_pending(Pending& p);
  // Sorts `p`'s entries (stably) and drops repeats; false for a unique
  // conflict among them.
  static bool settle_pending(Pending& p);
  // Merges the entries `held` holds into settled `p`, as applying `p`'s to
  // `held` would leave them; false for a unique conflict between them.
  static bool merge_held(const IndexData& held, Pending& p);
  // The index of settled `p`'s entries.
  static IndexData build_settled(Pending& p);
  // A batch is merged into an index holding at most this many times its
  // entries (see `load_index_inserts`): measured, a merge into a larger
  // index costs more than the batch's descents.
  static constexpr size_t kMergeRatio = 2;
  // `for_each(visit)` calls `visit(const IndexEntryView&)` for each entry.
  template <class ForEach>
  bool load_insert_views(ForEach&& for_each, const KeyOrderOf& order_of);
  // `load_inserts` of payloads whose entries are not grouped and ordered as
  // a checkpoint writes them: collects and sorts each index's entries.
  bool load_sorted_payloads(std::span<const std::string_view> delta_payloads,
                            const KeyOrderOf& order_of);
  static void append_entries(const IndexId& id, const IndexData& data, IndexOp op,
                             std::vector<IndexEntry>& out);

  std::map<IndexId, IndexData, IndexIdLess> indexes_;
};

}  // namespace quill
