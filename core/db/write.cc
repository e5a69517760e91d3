// The write path: insert (and replace), delete, the explicit transaction,
// the group write and publication to attached readers.
//
// Every change is prepared and checked against the in-memory state first,
// then either staged in the open transaction or written at once as one
// framed group (begin marker, data segments, commit marker, anchor,
// superblock, one sync). Only after a successful write does the in-memory
// state change.
#include <algorithm>
#include <limits>

#include "core/checkpoint.h"
#include "core/db/delta_framing.h"
#include "core/db/disk_wait_gate.h"
#include "core/db/mod.h"
#include "core/db/replay.h"
#include "core/db/row_merge.h"
#include "core/pager.h"
#include "core/image/segment.h"

namespace quill {

namespace {

EngineError read_only_error() {
  return EngineError::io(IoKind::PermissionDenied, "database opened read-only");
}

EngineError writes_refused_error() {
  return EngineError::io(IoKind::Other,
                         "database refuses writes: an earlier failed write could not be undone; "
                         "reopen the database");
}

// Frames the index changes (when there are any) and the record. The changes
// go into as many delta segments as the readers' bounds on entries and bytes
// per delta need: a row with many indexes, or long indexed values, may
// change more than one delta holds.
Status frame_row_change(const std::vector<IndexEntry>& entries, std::string_view record,
                        std::string& framed, size_t& count) {
  // No reader accepts a longer payload: the row operation fails before
  // anything is staged or written.
  QS_TRY(check_segment_payload_length(record.size()));
  count += frame_index_deltas(entries, framed);
  encode_segment(SegmentKind::Record, record, framed);
  ++count;
  return ok_status();
}

}  // namespace

Status Database::check_writes_allowed() const {
  // A read-only file store has its file open for reading only: a write
  // would reach the operating system and fail there with a bare error.
  if (!writable_) return read_only_error();
  if (writes_refused_) return writes_refused_error();
  return ok_status();
}

uint64_t Database::next_txn_id() {
  if (last_txn_id_ != std::numeric_limits<uint64_t>::max()) ++last_txn_id_;
  return last_txn_id_;
}

void Database::undo_failed_append(uint64_t length_before) {
  auto length = store_->length();
  if (length.ok() && *length == length_before) return;
  if (!store_->set_length(length_before).ok() || !store_->sync().ok()) {
    writes_refused_ = true;
    return;
  }
  // The superblock may already name an anchor, or a checkpoint, in the part
  // just cut off (its slot was written before the sync failed). Then write
  // it again, keeping the checkpoint pointer of the slot from before the
  // failed write.
  auto slots = read_superblock_slots(*store_);
  if (!slots.ok()) {
    writes_refused_ = true;
    return;
  }
  auto current = select_current_superblock(*slots);
  if (current.ok() && current->slot.anchor_offset < length_before &&
      current->slot.checkpoint_offset < length_before)
    return;
  CheckpointPointer pointer;  // none, unless an intact slot inside the file names one
  for (const SlotReading* reading : {&slots->a, &slots->b}) {
    if (!reading->decoded.ok()) continue;
    const SuperblockSlot& slot = reading->decoded.value();
    if (slot.anchor_offset < length_before && slot.checkpoint_offset < length_before) {
      pointer = CheckpointPointer{slot.checkpoint_offset, slot.checkpoint_payload_length};
      break;
    }
  }
  if (!write_anchor_and_superblock(*store_, log_start_, pointer).ok()) writes_refused_ = true;
}

namespace {

// A group's begin marker: a TxnBegin segment around the transaction number.
constexpr size_t kBeginMarkerBytes = kSegmentHeaderSize + kTxnMarkerSize;

}  // namespace

size_t Database::group_end_bytes() {
  return kSegmentHeaderSize + kTxnMarkerSize + kSegmentHeaderSize + kAnchorPayloadSize;
}

Status Database::write_group(uint64_t txn_id, std::string_view framed_segments) {
  std::string group;
  group.reserve(kBeginMarkerBytes + framed_segments.size() + group_end_bytes());
  encode_segment(SegmentKind::TxnBegin, encode_txn_marker(txn_id), group);
  group.append(framed_segments);
  return write_begun_group(txn_id, std::move(group));
}

Status Database::write_begun_group(uint64_t txn_id, std::string group) {
  if (writes_refused_) return writes_refused_error();
  QS_TRY(raise_to_framed_minor(*store_, log_start_, format_minor_));
  encode_segment(SegmentKind::TxnCommit, encode_txn_marker(txn_id), group);

  QS_ASSIGN_OR_RETURN(uint64_t length_before, store_->length());
  // The group and its anchor go out in one write. While it and its sync
  // run, nothing in memory is read or changed, so readers may go on (an
  // in-memory store has no disk to wait for).
  auto written = [&] {
    DiskWaitScope waiting(in_memory_ ? nullptr : disk_wait_gate_);
    return append_with_anchor(*store_, log_start_, std::move(group));
  }();
  if (!written.ok()) {
    undo_failed_append(length_before);
    return std::move(written).error();
  }
  return ok_status();
}

void Database::drop_staged() {
  txn_->staged.resize(kBeginMarkerBytes);
  txn_->staged_count = 0;
}

Status Database::stage_or_write(std::string_view framed_segments, size_t segment_count) {
  if (txn_) {
    txn_->staged.append(framed_segments);
    txn_->staged_count += segment_count;
    return ok_status();
  }
  return write_group(next_txn_id(), framed_segments);
}

void Database::publish() {
  if (shared_ && !attached_) shared_->publish(committed_, log_start_, format_minor_);
}

template <class Change>
Status Database::apply_change(Change&& change) {
  if (txn_) return change(txn_->working);
  // Attached readers read the published snapshot, not the committed state:
  // when none holds it, it is taken back so the committed maps change in
  // place, and published anew after the change, also after a failed one.
  if (shared_ && !attached_) shared_->take_back_unheld();
  Status changed = change(committed_);
  publish();
  return changed;
}

// ---- Rows ------------------------------------------------------------------------

Status Database::insert(uint32_t collection_id, Row row) {
  QS_TRY(check_writes_allowed());
  QS_TRY(raise_format_minor(*store_, format_minor_, 5));
  EngineState& state = write_state();
  QS_ASSIGN_OR_RETURN(CollectionRef collection, lookup_collection(state, collection_id));
  QS_ASSIGN_OR_RETURN(PreparedRow prepared, prepare_row(collection, std::move(row)));

  std::vector<IndexEntry> entries;
  std::string record = std::move(prepared.record);
  if (const PackedRow* old = state.rows.find(collection_id, prepared.primary_key_bytes)) {
    // A replace: the record says so, and the old row's keys go first.
    set_record_op(record, RecordOp::Update);
    held_remove_entries(state, collection_id, *old, prepared.primary_key_bytes,
                        collection.current->indexes, entries);
  }
  entries.insert(entries.end(), std::make_move_iterator(prepared.inserts.begin()),
                 std::make_move_iterator(prepared.inserts.end()));

  for (const IndexEntry& e : entries) {
    if (e.kind != IndexKind::Unique || e.op != IndexOp::Insert) continue;
    auto held = state.indexes.unique_lookup(collection_id, e.index_name, e.key);
    if (held && *held != prepared.primary_key_bytes) return EngineError::unique_index_violation();
  }

  std::string framed;
  size_t count = 0;
  QS_TRY(frame_row_change(entries, record, framed, count));
  QS_TRY(stage_or_write(framed, count));

  return apply_change([&](EngineState& target) -> Status {
    target.rows.put(collection_id, prepared.primary_key_bytes, std::move(prepared.stored));
    for (const IndexEntry& e : entries) QS_TRY(target.apply_index_entry(e));
    return ok_status();
  });
}

Status Database::remove(uint32_t collection_id, const ScalarValue& primary_key) {
  QS_TRY(check_writes_allowed());
  QS_TRY(raise_format_minor(*store_, format_minor_, 5));
  EngineState& state = write_state();
  QS_ASSIGN_OR_RETURN(CollectionRef collection, lookup_collection(state, collection_id));
  const FieldType& pk_type = collection.primary->field_type;
  if (primary_key.tag() != pk_type.tag()) return EngineError::record_payload_type_mismatch();
  const std::string pk_bytes = scalar_key(primary_key);
  const PackedRow* old = state.rows.find(collection_id, pk_bytes);
  if (!old) return ok_status();

  const SchemaVersion& current = *collection.current;
  QS_ASSIGN_OR_RETURN(std::string record,
                      encode_record(current.record_version(), collection_id,
                                    collection.info->current_version, RecordOp::Delete,
                                    primary_key, pk_type, {}));
  std::vector<IndexEntry> entries;
  held_remove_entries(state, collection_id, *old, pk_bytes, current.indexes, entries);

  std::string framed;
  size_t count = 0;
  QS_TRY(frame_row_change(entries, record, framed, count));
  QS_TRY(stage_or_write(framed, count));

  return apply_change([&](EngineState& target) -> Status {
    target.rows.erase(collection_id, pk_bytes);
    for (const IndexEntry& e : entries) QS_TRY(target.apply_index_entry(e));
    return ok_status();
  });
}

Status Database::insert_many(uint32_t collection_id, std::vector<Row> rows) {
  if (txn_) {
    for (Row& row : rows) QS_TRY(insert(collection_id, std::move(row)));
    return ok_status();
  }
  QS_TRY(check_writes_allowed());
  if (rows.empty()) return ok_status();
  // A transaction of its own: staged in a working copy, written at commit,
  // dropped whole on the first error.
  QS_TRY(begin());
  for (Row& row : rows) {
    Status inserted = insert(collection_id, std::move(row));
    if (!inserted.ok()) {
      rollback();
      return inserted;
    }
  }
  return commit();
}

// ---- Rows that arrive encoded (encoded_rows.h) -------------------------------------
//
// An encoded row was checked and encoded when it was converted, under the
// schema version it names: when that is still the collection's current
// version, its record payload, primary-key bytes and packed row are used as
// they are, and only its index entries are computed here. Otherwise, and for
// the rows that arrive as trees, the row is prepared as `insert` prepares
// it. The steps after the preparation are those of `insert`.

namespace {

// One row of a batch, ready to write: its primary-key bytes, record payload
// and packed row. An encoded row's are used as they are; a tree, or a row
// encoded under a schema version that is no longer the current one, is
// prepared here (its packed form holds exactly the members of the row it
// was converted from), and `prepared` holds what the views point into.
struct RowToWrite {
  bool encoded = false;
  std::string_view primary_key;
  char* record = nullptr;
  size_t record_size = 0;
  RowPtr stored;
  PreparedRow prepared;
};

Status take_row(const CollectionRef& collection, EncodedRows& rows, size_t index,
                RowToWrite& out) {
  EncodedRows::Item& item = rows.rows[index];
  out.encoded = item.stored && rows.encoded_for(collection.info->id,
                                                collection.info->current_version,
                                                collection.current);
  if (out.encoded) {
    out.primary_key = rows.key_of(item);
    out.record = rows.records.data() + item.record_offset;
    out.record_size = item.record_size;
    out.stored = std::move(item.stored);
    return ok_status();
  }
  Row tree = item.stored ? item.stored->unpack() : std::move(item.tree);
  QS_ASSIGN_OR_RETURN(out.prepared, prepare_row(collection, std::move(tree)));
  out.primary_key = out.prepared.primary_key_bytes;
  out.record = out.prepared.record.data();
  out.record_size = out.prepared.record.size();
  out.stored = std::move(out.prepared.stored);
  return ok_status();
}

}  // namespace

struct Database::InsertScratch {
  std::vector<IndexEntry> entries;
  std::string framed;
};

Status Database::insert_row(uint32_t collection_id, EncodedRows& rows, size_t index,
                            InsertScratch& scratch) {
  QS_TRY(check_writes_allowed());
  QS_TRY(raise_format_minor(*store_, format_minor_, 5));
  EngineState& state = write_state();
  QS_ASSIGN_OR_RETURN(CollectionRef collection, lookup_collection(state, collection_id));
  RowToWrite taken;
  QS_TRY(take_row(collection, rows, index, taken));
  const bool encoded = taken.encoded;
  const std::string_view primary_key = taken.primary_key;
  char* const record = taken.record;
  const size_t record_size = taken.record_size;
  RowPtr& stored = taken.stored;
  std::vector<IndexEntry>& inserts = taken.prepared.inserts;

  std::vector<IndexEntry>& entries = scratch.entries;
  entries.clear();
  const std::vector<IndexDef>& indexes = collection.current->indexes;
  if (const PackedRow* old = state.rows.find(collection_id, primary_key)) {
    // A replace: the record says so, and the old row's keys go first.
    record[kRecordPeekBytes] = static_cast<char>(RecordOp::Update);
    held_remove_entries(state, collection_id, *old, primary_key, indexes, entries);
  }
  if (encoded) {
    compute_index_entries(collection_id, *stored, primary_key, indexes, IndexOp::Insert, entries);
  } else {
    entries.insert(entries.end(), std::make_move_iterator(inserts.begin()),
                   std::make_move_iterator(inserts.end()));
  }

  for (const IndexEntry& e : entries) {
    if (e.kind != IndexKind::Unique || e.op != IndexOp::Insert) continue;
    auto held = state.indexes.unique_lookup(collection_id, e.index_name, e.key);
    if (held && *held != primary_key) return EngineError::unique_index_violation();
  }

  std::string& framed = scratch.framed;
  framed.clear();
  size_t count = 0;
  QS_TRY(frame_row_change(entries, std::string_view(record, record_size), framed, count));
  QS_TRY(stage_or_write(framed, count));

  return apply_change([&](EngineState& target) -> Status {
    target.rows.put(collection_id, primary_key, std::move(stored));
    for (const IndexEntry& e : entries) QS_TRY(target.apply_index_entry(e));
    return ok_status();
  });
}

// A batch's working state is private to the batch and dropped whole on the
// first error, so a row of it is applied before it is checked, and checked
// by being applied: the row table hands back the row a put replaces in the
// descent that puts the new one (where a find and a put take two), and a
// unique index refuses a key held by another primary key in the descent
// that would insert it (where a lookup and an insert take two). The errors,
// and their order, are those of `insert_row`: preparation, unique conflict,
// then framing.
Status Database::insert_batch_row(const CollectionRef& collection, EncodedRows& rows, size_t index,
                                  InsertScratch& scratch) {
  TxnStaging& txn = *txn_;
  EngineState& state = txn.working;
  const uint32_t collection_id = collection.info->id;
  RowToWrite taken;
  QS_TRY(take_row(collection, rows, index, taken));
  const bool encoded = taken.encoded;
  const std::string_view primary_key = taken.primary_key;
  char* const record = taken.record;
  const size_t record_size = taken.record_size;
  RowPtr& stored = taken.stored;

  std::vector<IndexEntry>& entries = scratch.entries;
  entries.clear();
  const std::vector<IndexDef>& indexes = collection.current->indexes;
  const PackedRow& row = *stored;  // kept alive by the table from here on
  const RowPtr old = state.rows.exchange(collection_id, primary_key, std::move(stored));
  if (old) {
    // A replace: the record says so, and the old row's keys go first.
    record[kRecordPeekBytes] = static_cast<char>(RecordOp::Update);
    held_remove_entries(state, collection_id, *old, primary_key, indexes, entries);
  }
  if (encoded) {
    compute_index_entries(collection_id, row, primary_key, indexes, IndexOp::Insert, entries);
  } else {
    entries.insert(entries.end(), std::make_move_iterator(taken.prepared.inserts.begin()),
                   std::make_move_iterator(taken.prepared.inserts.end()));
  }
  for (const IndexEntry& e : entries) QS_TRY(state.apply_index_entry(e));

  size_t count = 0;
  QS_TRY(frame_row_change(entries, std::string_view(record, record_size), txn.staged, count));
  txn.staged_count += count;
  return ok_status();
}

Status Database::insert_encoded(uint32_t collection_id, EncodedRows& rows, size_t index) {
  InsertScratch scratch;
  return insert_row(collection_id, rows, index, scratch);
}

Status Database::insert_many_encoded(uint32_t collection_id, EncodedRows rows) {
  InsertScratch scratch;
  if (txn_) {
    for (size_t i = 0; i < rows.size(); ++i) QS_TRY(insert_row(collection_id, rows, i, scratch));
    return ok_status();
  }
  QS_TRY(check_writes_allowed());
  if (rows.empty()) return ok_status();
  QS_TRY(raise_format_minor(*store_, format_minor_, 5));
  QS_ASSIGN_OR_RETURN(CollectionRef collection, lookup_collection(committed_, collection_id));
  // A transaction of its own: staged in a working copy, written at commit,
  // dropped whole on the first error. The catalog, and so `collection`, does
  // not change before the commit.
  QS_TRY(begin());
  // Each encoded record is framed with a segment header and usually an
  // index delta beside it.
  txn_->staged.reserve(txn_->staged.size() + 2 * rows.records.size() + 64 * rows.size() +
                       group_end_bytes());
  const bool all_encoded =
      rows.encoded_for(collection_id, collection.info->current_version, collection.current) &&
      std::all_of(rows.rows.begin(), rows.rows.end(),
                  [](const EncodedRows::Item& item) { return item.stored != nullptr; });
  if (all_encoded) {
    if (insert_batch_in_key_order(collection, rows).ok()) return commit();
    // Taken again row by row from the committed state, so the error is the
    // one the first failing row gives. The transaction keeps its number.
    txn_->working = committed_;
    drop_staged();
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    Status inserted = insert_batch_row(collection, rows, i, scratch);
    if (!inserted.ok()) {
      rollback();
      return inserted;
    }
  }
  return commit();
}

// ---- Transactions ------------------------------------------------------------------

Status Database::begin() {
  if (txn_) return EngineError::nested_transaction();
  TxnStaging staging;
  staging.txn_id = next_txn_id();
  encode_segment(SegmentKind::TxnBegin, encode_txn_marker(staging.txn_id), staging.staged);
  staging.working = committed_;  // shares every row and index entry
  txn_ = std::move(staging);
  return ok_status();
}

Status Database::commit() {
  if (!txn_) return EngineError::no_active_transaction();
  TxnStaging staging = std::move(*txn_);
  txn_.reset();
  if (staging.staged_count > 0) QS_TRY(check_writes_allowed());
  if (staging.staged_count > 0) QS_TRY(write_begun_group(staging.txn_id, std::move(staging.staged)));
  committed_ = std::move(staging.working);
  publish();
  return ok_status();
}

void Database::rollback() { txn_.reset(); }

}  // namespace quill
