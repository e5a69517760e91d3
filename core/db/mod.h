// The engine handle: one open database, file-backed or in memory.
//
// A `Database` owns its byte store, the whole in-memory state of the
// database (catalog, rows, indexes), the open transaction if there is one,
// and its registrations in the process-wide registries. Every engine
// operation is a method of this handle. The handle is not synchronised: the
// caller allows one writer or several readers at a time.
//
// The handle is written once over the `ByteStore` interface and behaves the
// same over a file (`FileStore`) and over memory (`VecStore`).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/db/checkpoint_limits.h"
#include "core/db/disk_wait_gate.h"
#include "core/db/encoded_rows.h"
#include "core/db/recovery.h"
#include "core/db/registry.h"
#include "core/engine_state.h"
#include "core/query/execute.h"
#include "core/query/query.h"
#include "core/record/field_type.h"
#include "core/record/row_value.h"
#include "core/result.h"
#include "core/storage.h"

namespace quill {

struct CollectionRef;

struct RecoveryInfo {
  uint64_t truncated_bytes = 0;
  std::optional<std::string> truncate_reason;
};

// The result of comparing a collection's current schema with a proposed one.
struct SchemaPlan {
  enum class Change : uint8_t { Safe, Breaking, NeedsMigration };
  Change change = Change::Safe;
  std::string reason;                      // empty for Safe
  std::optional<FieldPath> backfill_target;  // NeedsMigration only

  // The follow-up steps ("backfill_top_level_field:x", "backfill_field_at_path:a.b",
  // "rebuild_indexes"); at most one.
  std::vector<std::string> steps() const;
};

// A read view of a state: the open transaction's working state, the
// committed state, or (attached read-only handles) the writer's last
// published snapshot, which the view keeps alive.
class StateView {
 public:
  StateView(const EngineState* state, std::shared_ptr<const LiveSnapshot> hold)
      : state_(state), hold_(std::move(hold)) {}
  const EngineState& state() const { return *state_; }
  const EngineState* operator->() const { return state_; }

 private:
  const EngineState* state_;
  std::shared_ptr<const LiveSnapshot> hold_;
};

class Database {
 public:
  // ---- Opening ----
  static Result<std::unique_ptr<Database>> open_file(const std::string& path, bool writable,
                                                     RecoveryMode mode);
  static Result<std::unique_ptr<Database>> open_in_memory();
  static Result<std::unique_ptr<Database>> open_snapshot_bytes(std::string bytes);
  static Result<std::unique_ptr<Database>> open_snapshot_file(const std::string& path);
  // Replaces `dest_path` atomically with a byte copy of `snapshot_path`.
  static Status restore_snapshot(const std::string& snapshot_path, const std::string& dest_path);

  // Opens over a caller-supplied store as an in-memory-kind handle (tests
  // use fault-injecting stores this way).
  static Result<std::unique_ptr<Database>> open_store(std::unique_ptr<ByteStore> store,
                                                      RecoveryMode mode);

  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // ---- Accessors ----
  const std::string& path() const { return path_; }
  bool is_in_memory() const { return in_memory_; }
  bool is_attached() const { return attached_; }
  bool in_transaction() const { return txn_.has_value(); }
  // What open-time recovery cut from the end of the log (zero and no reason
  // when nothing was cut; an attached handle never cuts).
  RecoveryInfo recovery_info() const;
  uint16_t format_minor() const { return format_minor_; }
  const ByteStore& store() const { return *store_; }
  // Lets readers of the in-memory state in while a write of a file handle
  // waits for its append and sync (see DiskWaitGate); null for none. The
  // gate must outlive the handle or be cleared first.
  void set_disk_wait_gate(DiskWaitGate* gate) { disk_wait_gate_ = gate; }

  // The state reads use (see StateView).
  Result<StateView> view() const;

  // ---- Rows ----
  // Trims the name and looks it up; `UnknownCollectionName` when absent.
  Result<uint32_t> resolve_collection_name(std::string_view name) const;
  // The collection's catalog entry (current and older schema versions).
  Result<std::shared_ptr<const CollectionInfo>> collection_info(uint32_t collection_id) const;
  // Whether `schema` is the collection's catalog entry as it stands (the
  // very object `collection_info` would give): a caller that kept a schema
  // from an earlier call checks it is still current before relying on it.
  Result<bool> holds_schema(uint32_t collection_id, const CollectionInfo& schema) const;
  Result<std::vector<std::string>> collection_names() const;

  Status insert(uint32_t collection_id, Row row);
  Result<std::optional<Row>> get(uint32_t collection_id, const ScalarValue& primary_key) const;
  // As `get`, sharing the stored row instead of copying it (null when absent).
  Result<RowPtr> get_stored(uint32_t collection_id, const ScalarValue& primary_key) const;
  Status remove(uint32_t collection_id, const ScalarValue& primary_key);
  // Inserts `rows` in order, each as `insert` does. Inside a transaction
  // they are staged like that many inserts. Otherwise they are written as
  // one group under one transaction id, with one sync: all of them, or on
  // the first error none (the error is the one `insert` gives that row).
  Status insert_many(uint32_t collection_id, std::vector<Row> rows);
  // The same two for rows converted into `EncodedRows` (encoded_rows.h):
  // row `index` of `rows` as `insert` inserts a row, and every row of
  // `rows` in order as `insert_many` does; with the same results, bytes and
  // errors as for the rows as trees.
  Status insert_encoded(uint32_t collection_id, EncodedRows& rows, size_t index);
  Status insert_many_encoded(uint32_t collection_id, EncodedRows rows);

  // ---- Queries (query_ops.cc) ----
  // Each runs against the state reads use (see `view`).
  Result<std::vector<RowPtr>> query(const QuerySpec& spec) const;
  Result<std::string> explain(const QuerySpec& spec) const;
  Result<std::unique_ptr<QueryCursor>> open_cursor(QuerySpec spec,
                                                   const SpillOptions& spill = {}) const;

  // ---- Transactions ----
  Status begin();
  Status commit();
  void rollback();

  // ---- Catalog ----
  Result<std::pair<uint32_t, uint32_t>> register_collection(std::string_view name,
                                                            std::vector<FieldDef> fields,
                                                            std::string_view primary_field,
                                                            std::vector<IndexDef> indexes);
  Result<SchemaPlan> plan_schema_version(uint32_t collection_id,
                                         const std::vector<FieldDef>& fields,
                                         const std::vector<IndexDef>& indexes) const;
  Result<uint32_t> register_schema_version(uint32_t collection_id, std::vector<FieldDef> fields,
                                           std::vector<IndexDef> indexes, bool force);
  Status backfill_field_at_path(uint32_t collection_id, const FieldPath& path, RowValue value);
  Status rebuild_indexes(uint32_t collection_id);

  // ---- Checkpoints, compaction, snapshots ----
  // Within the bounds readers accept; tests pass lower bounds to cut small
  // checkpoints into parts.
  Status checkpoint(const CheckpointLimits& limits = CheckpointLimits());
  Status compact_in_place();
  Status compact_to(const std::string& dest_path);
  Result<std::string> snapshot_bytes() const;
  Status export_snapshot(const std::string& dest_path);

 private:
  struct TxnStaging {
    uint64_t txn_id = 0;
    size_t staged_count = 0;  // number of staged segments
    // The group's begin marker, then the staged segments, already framed,
    // in order: the commit adds its marker and writes the buffer as it is,
    // with no copy of a large transaction's bytes.
    std::string staged;
    EngineState working;
  };

  Database() = default;

  // Buffers reused by the inserts of one batch (write.cc).
  struct InsertScratch;
  // Inserts row `index` of `rows`: an encoded row as it is when it was
  // encoded for the collection's current schema, else its tree.
  Status insert_row(uint32_t collection_id, EncodedRows& rows, size_t index,
                    InsertScratch& scratch);
  // Inserts row `index` of `rows` into the working state of a batch that is
  // a transaction of its own and is dropped whole on any error.
  Status insert_batch_row(const CollectionRef& collection, EncodedRows& rows, size_t index,
                          InsertScratch& scratch);
  // Inserts rows all encoded for the collection's current schema into the
  // working state of a batch that is a transaction of its own, structure by
  // structure in key order (write_batch.cc). Takes the packed rows of
  // `rows` when it succeeds; on failure leaves `rows` as they came, and the
  // working state is to be dropped.
  Status insert_batch_in_key_order(const CollectionRef& collection, EncodedRows& rows);

  // Opening (open.cc). A writable file open lays out anew an image that
  // holds nothing beyond its file header (left by an interrupted creation);
  // every other open refuses it as a truncated image.
  enum class BlankImages { Refuse, Reinitialize };
  static Result<std::unique_ptr<Database>> open_sequence(std::unique_ptr<ByteStore> store,
                                                         std::string path, RecoveryMode mode,
                                                         bool writable,
                                                         BlankImages blank_images = BlankImages::Refuse);

  // The state operations work on: the working state inside a transaction,
  // else the committed state.
  EngineState& write_state() { return txn_ ? txn_->working : committed_; }
  const EngineState& own_state() const { return txn_ ? txn_->working : committed_; }

  uint64_t next_txn_id();
  // Refuses every write on a handle opened read-only (attached or not) with
  // the PermissionDenied error "database opened read-only", before anything
  // is written; and on a handle whose earlier failed write could not be undone.
  Status check_writes_allowed() const;
  // For a writable file handle: fails when its path no longer names the
  // file it has open (see FileStore::check_still_at).
  Status check_file_in_place() const;
  // Frames and writes one group (begin marker, segments, commit marker),
  // then the anchor and superblock, with one sync. On failure the image is
  // cut back to its length before the write.
  Status write_group(uint64_t txn_id, std::string_view framed_segments);
  // The same for a group whose begin marker and segments are already in
  // `group` (a transaction's staged buffer); reserving `group_end_bytes()`
  // past them spares the buffer a move when the rest is added.
  Status write_begun_group(uint64_t txn_id, std::string group);
  static size_t group_end_bytes();
  // Drops the staged segments of the open transaction, keeping its begin marker.
  void drop_staged();
  // Cuts the image back after a failed write; refuses further writes when
  // that fails too.
  void undo_failed_append(uint64_t length_before);
  // Stages framed segments in the open transaction, or writes them as one
  // autocommit group. Does not touch the in-memory state.
  Status stage_or_write(std::string_view framed_segments, size_t segment_count);
  void publish();
  // Applies a written or staged row change to the state writes use; outside
  // a transaction, publishes the committed state afterwards (write.cc).
  template <class Change>
  Status apply_change(Change&& change);
  // Writes one catalog entry: staged and applied to the working state in a
  // transaction, else checked, written as its own group and applied.
  Status write_catalog_entry(const CatalogEntry& entry);

  std::string path_;
  std::unique_ptr<ByteStore> store_;
  bool in_memory_ = true;
  // Opened over a store that takes writes (every open but a read-only file
  // open); an attached handle is never writable.
  bool writable_ = false;
  uint64_t log_start_ = 0;
  EngineState committed_;
  std::optional<TxnStaging> txn_;
  uint64_t last_txn_id_ = 0;
  uint16_t format_minor_ = 0;
  uint64_t truncated_bytes_ = 0;
  std::optional<std::string> truncate_reason_;
  std::optional<std::string> writer_registration_;  // canonical path
  // A writable file handle: the absolute path its file had at open, which
  // checkpoints and compactions check still names that file.
  std::optional<std::string> own_file_path_;
  std::shared_ptr<SharedStateSlot> shared_;
  bool attached_ = false;
  // Set when a failed write could not be cut back: the image may end in a
  // partial group, so every later write is refused until the file is reopened.
  bool writes_refused_ = false;
  DiskWaitGate* disk_wait_gate_ = nullptr;
};

}  // namespace quill
