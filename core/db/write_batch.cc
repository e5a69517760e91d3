// A batch of encoded rows applied in key order.
//
// A batch whose rows were all encoded for the collection's current schema is
// applied to its transaction's working state structure by structure, each
// in its own key order, instead of row by row in the order the rows came:
//
//   1. every row is put into the row table in ascending primary-key bytes;
//   2. each row's index entries are computed, in the rows' order: the
//      entries its replaced row held, then its own;
//   3. all the entries are applied index by index in ascending key order
//      (an index that holds no entry yet, or not many more than the batch
//      brings, is built anew at once from its entries and the batch's);
//   4. each row is framed, in the rows' order, as `insert_row` frames it.
//
// The rows of a large batch fall all over the maps; taken in key order, the
// puts walk each map from its start to its end, so the nodes one put reads
// and copies are still in cache for the next, and each node is copied once.
//
// The outcome is the one of the rows' order whenever that order succeeds:
// the sorts are stable and only reorder changes of different keys, which
// commute: a row table put depends only on the earlier puts of its key; a
// unique index entry only on the earlier changes of its key; a non-unique
// one only on those of its (key, primary key). So steps 1 and 3 make every
// key go through the changes the rows' order makes, in the same order, and
// the records and deltas framed in step 4 are byte for byte the same.
//
// The entries a replaced row held are worked out before any index changes:
// for a row the batch did not put, against the indexes as they were (no
// other row of a successful batch changes which of its primary key's
// entries are held); for a row the batch put, they are all the entries it
// was given.
//
// So this fails exactly when the rows' order fails: the first failing
// change meets its key in the state it meets there. But it fails at another
// point of the batch, and may meet another failing change first, so its
// error says nothing about which row fails or why: the caller drops the
// working state and takes the batch again row by row, which reports the
// error the first failing row gives.
#include <algorithm>
#include <numeric>

#include "core/db/delta_framing.h"
#include "core/db/mod.h"
#include "core/db/row_merge.h"
#include "core/image/segment.h"
#include "core/record/payload.h"

namespace quill {

namespace {

// Bytes [from, from + 8) of `bytes` as a big-endian number, zeros past its
// end: two byte strings whose such numbers differ compare as the numbers do.
uint64_t prefix_of(std::string_view bytes, size_t from = 0) {
  uint64_t prefix = 0;
  for (size_t i = from; i < from + 8; ++i)
    prefix = (prefix << 8) | (i < bytes.size() ? static_cast<unsigned char>(bytes[i]) : 0u);
  return prefix;
}

// The 8 little-endian bytes of an Int64 key as a number that sorts as the
// value does: its sign bit flipped.
uint64_t number_order_of(std::string_view key) {
  uint64_t value = 0;
  for (size_t i = 8; i-- > 0;) value = (value << 8) | static_cast<unsigned char>(key[i]);
  return value ^ (uint64_t{1} << 63);
}

// One item to sort: its group, two numbers that decide most comparisons
// between items of a group (see `sort_stably`), and its position. Items are
// sorted in this compact array rather than through the objects they name.
struct SortItem {
  uint64_t prefix;
  uint64_t second;
  uint32_t group;
  uint32_t item;
};

// Sorts by (group, prefix, second, compare, position), where
// `compare(a, b)` orders the keys of items a and b (<0, 0, >0) and is called
// only when the rest ties. Items with equal keys keep their order; items
// with other keys come apart in an order that is the map's order wherever
// the numbers follow it, which is all the locality needs (an index built at
// once sorts again what is out of its order).
template <class Compare>
void sort_stably(std::vector<SortItem>& items, Compare compare) {
  auto less = [&compare](const SortItem& a, const SortItem& b) {
    if (a.group != b.group) return a.group < b.group;
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    if (a.second != b.second) return a.second < b.second;
    if (const int c = compare(a.item, b.item); c != 0) return c < 0;
    return a.item < b.item;
  };
  if (!std::is_sorted(items.begin(), items.end(), less)) std::sort(items.begin(), items.end(), less);
}

}  // namespace

Status Database::insert_batch_in_key_order(const CollectionRef& collection, EncodedRows& rows) {
  EngineState& state = txn_->working;
  const uint32_t collection_id = collection.info->id;
  const std::vector<IndexDef>& indexes = collection.current->indexes;
  const size_t n = rows.size();
  auto key_of = [&rows](uint32_t i) { return rows.key_of(rows.rows[i]); };

  // A record no reader accepts fails its row before anything is applied.
  for (const EncodedRows::Item& item : rows.rows)
    QS_TRY(check_segment_payload_length(item.record_size));

  // 1. The row table. Each packed row moves into the table (a copy would
  // touch every row's count, in key order rather than in the order the rows
  // sit in memory); the rows are read through `packed` from here on.
  std::vector<SortItem> order(n);
  for (uint32_t i = 0; i < n; ++i) order[i] = {prefix_of(key_of(i)), prefix_of(key_of(i), 8), 0, i};
  sort_stably(order, [&key_of](uint32_t a, uint32_t b) { return key_of(a).compare(key_of(b)); });
  std::vector<const PackedRow*> packed(n);
  for (uint32_t i = 0; i < n; ++i) packed[i] = rows.rows[i].stored.get();
  std::vector<RowPtr> replaced(n);
  std::vector<uint8_t> replaced_from_batch(n, 0);
  for (size_t k = 0; k < n; ++k) {
    const uint32_t i = order[k].item;
    replaced[i] = state.rows.exchange(collection_id, key_of(i), std::move(rows.rows[i].stored));
    replaced_from_batch[i] = k > 0 && key_of(order[k - 1].item) == key_of(i);
  }
  // Puts the packed rows back into `rows` for the row-by-row retry: a row's
  // packed row is in the table, or, when a later row of its key replaced
  // it, in that row's `replaced`.
  auto give_back_rows = [&] {
    for (size_t k = 0; k < n; ++k) {
      const uint32_t i = order[k].item;
      if (k + 1 < n && replaced_from_batch[order[k + 1].item]) {
        rows.rows[i].stored = std::move(replaced[order[k + 1].item]);
      } else {
        rows.rows[i].stored = state.rows.find_ptr(collection_id, key_of(i));
      }
    }
  };

  // 2. The index entries, row after row; row i's are [first[i], first[i + 1]).
  std::vector<IndexEntry> entries;
  entries.reserve(n * indexes.size());
  std::vector<size_t> first(n + 1);
  for (uint32_t i = 0; i < n; ++i) {
    first[i] = entries.size();
    const std::string_view primary_key = key_of(i);
    if (replaced[i] && replaced_from_batch[i]) {
      compute_index_entries(collection_id, *replaced[i], primary_key, indexes, IndexOp::Remove,
                            entries);
    } else if (replaced[i]) {
      held_remove_entries(state, collection_id, *replaced[i], primary_key, indexes, entries);
    }
    compute_index_entries(collection_id, *packed[i], primary_key, indexes, IndexOp::Insert,
                          entries);
  }
  first[n] = entries.size();

  // 3. The indexes, each in its key order (a non-unique index's members in
  // (key, primary key) order); changes of one key keep the rows' order.
  // Every entry is of this collection, and an index's entries are all of
  // its kind.
  std::vector<SortItem> entry_order(entries.size());
  for (uint32_t e = 0; e < entries.size(); ++e) {
    const IndexEntry& entry = entries[e];
    uint32_t index = 0;
    while (index + 1 < indexes.size() && indexes[index].name != entry.index_name) ++index;
    // A non-unique index with short keys (numbers) has many members per
    // key: their primary keys come next.
    const bool by_member = entry.kind != IndexKind::Unique && entry.key.size() <= 8;
    // An Int64 index orders its 8-byte keys as numbers; their stored bytes
    // are little-endian, so the number (sign bit flipped) is what sorts.
    const bool numeric =
        collection.current->index_orders[index] == KeyOrder::Int64 && entry.key.size() == 8;
    entry_order[e] = {numeric ? number_order_of(entry.key) : prefix_of(entry.key),
                      by_member ? prefix_of(entry.primary_key) : prefix_of(entry.key, 8), index,
                      e};
  }
  sort_stably(entry_order, [&entries](uint32_t a, uint32_t b) {
    const IndexEntry& x = entries[a];
    const IndexEntry& y = entries[b];
    if (const int c = x.key.compare(y.key); c != 0) return c;
    return x.kind == IndexKind::Unique ? 0 : x.primary_key.compare(y.primary_key);
  });
  // An index that holds no entry yet (a first load), or not many more than
  // the batch brings, is built anew in one sorted pass from its entries and
  // the batch's (see `IndexTable::load_index_inserts`); any other is
  // changed entry by entry.
  for (size_t run = 0; run < entry_order.size();) {
    size_t run_end = run + 1;
    while (run_end < entry_order.size() && entry_order[run_end].group == entry_order[run].group)
      ++run_end;
    const IndexEntry& first_entry = entries[entry_order[run].item];
    const bool loaded = state.indexes.load_index_inserts(
        collection_id, first_entry.index_name,
        state.catalog->index_key_order(collection_id, first_entry.index_name), run_end - run,
        [&](size_t k) -> const IndexEntry& { return entries[entry_order[run + k].item]; });
    for (size_t k = loaded ? run_end : run; k < run_end; ++k) {
      Status applied = state.apply_index_entry(entries[entry_order[k].item]);
      if (!applied.ok()) {
        give_back_rows();
        return applied;
      }
    }
    run = run_end;
  }

  // 4. The records and deltas, in the rows' order; a record is copied into
  // place and marked as a replace there, so the rows stay as they came.
  std::string& staged = txn_->staged;
  size_t framed_bytes = 0;
  for (const EncodedRows::Item& item : rows.rows)
    framed_bytes += 2 * kSegmentHeaderSize + kDeltaHeaderBytes + item.record_size;
  for (const IndexEntry& entry : entries) framed_bytes += delta_entry_bytes(entry);
  staged.reserve(staged.size() + framed_bytes + group_end_bytes());
  const std::span<const IndexEntry> all(entries);
  for (uint32_t i = 0; i < n; ++i) {
    txn_->staged_count += frame_index_deltas(all.subspan(first[i], first[i + 1] - first[i]), staged);
    const EncodedRows::Item& item = rows.rows[i];
    const size_t header_at = staged.size();
    staged.append(kSegmentHeaderSize, '\0');
    staged.append(rows.records, item.record_offset, item.record_size);
    if (replaced[i])
      staged[header_at + kSegmentHeaderSize + kRecordPeekBytes] = static_cast<char>(RecordOp::Update);
    seal_segment(SegmentKind::Record, staged, header_at);
    ++txn_->staged_count;
  }
  return ok_status();
}

}  // namespace quill
