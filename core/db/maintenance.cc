// Checkpoints, compaction and snapshots.
#include <sys/stat.h>

#include "core/checkpoint.h"
#include "core/db/image_builder.h"
#include "core/db/mod.h"
#include "core/db/row_merge.h"
#include "core/file_ops.h"
#include "core/file_store.h"
#include "core/pager.h"

namespace quill {

namespace {

constexpr uint64_t kMaxCheckpointPayload = kMaxSegmentPayload;

EngineError too_large(const std::string& what, uint64_t got, uint64_t max) {
  return EngineError::invalid_checkpoint_payload("cannot write checkpoint: " + what + " " +
                                                 std::to_string(got) + " exceeds maximum " +
                                                 std::to_string(max));
}

// Readers refuse a checkpoint beyond these bounds, so one is never written.
Status check_checkpoint_bounds(const CheckpointContent& content) {
  if (content.catalog_entries.size() > kMaxCheckpointEntries)
    return too_large("catalog entry count", content.catalog_entries.size(), kMaxCheckpointEntries);
  if (content.rows.size() > kMaxCheckpointEntries)
    return too_large("row count", content.rows.size(), kMaxCheckpointEntries);
  if (content.index_entries.size() > kMaxCheckpointEntries)
    return too_large("index entry count", content.index_entries.size(), kMaxCheckpointEntries);
  return ok_status();
}

// The segments of a fresh image holding `state`: per collection (ascending
// id) its creation and each later version with the current definitions,
// then every row as an insert, each its own group. Rows pass the write
// path's checks again, so an image that could not be replayed is never
// produced.
Result<std::string> build_fresh_image(const EngineState& state) {
  ImageBuilder builder;
  for (const auto& [id, info] : state.catalog->collections()) {
    const SchemaVersion& current = info->current();
    std::string framed;
    encode_segment(SegmentKind::Catalog,
                   encode_catalog_entry(CreateCollection{id, info->name, 1, current.fields,
                                                         current.indexes, info->primary_field}),
                   framed);
    builder.append_group(framed);
    for (uint32_t v = 2; v <= info->current_version && v != 0; ++v) {
      framed.clear();
      encode_segment(SegmentKind::Catalog,
                     encode_catalog_entry(NewSchemaVersion{id, v, current.fields, current.indexes}),
                     framed);
      builder.append_group(framed);
      if (v == UINT32_MAX) break;
    }
  }

  IndexTable indexes;  // the target's index state, for its unique checks
  Status failure;
  std::string framed;
  state.rows.for_each([&](uint32_t collection_id, std::string_view, const Row& row) {
    if (!failure.ok()) return;
    auto collection = lookup_collection(state, collection_id);
    if (!collection.ok()) {
      failure = std::move(collection).error();
      return;
    }
    auto prepared = prepare_row(*collection, row);
    if (!prepared.ok()) {
      failure = std::move(prepared).error();
      return;
    }
    for (const IndexEntry& e : prepared->inserts) {
      Status applied = indexes.apply(e, state.catalog->index_key_order(collection_id, e.index_name));
      if (!applied.ok()) {
        failure = std::move(applied);
        return;
      }
    }
    framed.clear();
    if (!prepared->inserts.empty())
      encode_segment(SegmentKind::IndexDelta, encode_index_delta(prepared->inserts), framed);
    encode_segment(SegmentKind::Record, prepared->record, framed);
    builder.append_group(framed);
  });
  QS_TRY(std::move(failure));
  return std::move(builder).finish();
}

// Writes `image` into a new file at `temp_path` (created exclusively) and syncs it.
Status write_image_file(const std::string& temp_path, const std::string& image) {
  QS_ASSIGN_OR_RETURN(std::unique_ptr<FileStore> file,
                      FileStore::create_unlocked(temp_path, FileStore::Create::Exclusive));
  QS_TRY(file->write_at(0, image));
  QS_TRY(file->set_length(image.size()));
  return file->sync();
}

bool same_file(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// A path whose parent directory is explicit, so a bare file name is placed
// in the current directory.
std::string with_parent(const std::string& path) {
  return path.find('/') == std::string::npos ? "./" + path : path;
}

}  // namespace

Status Database::checkpoint() {
  if (txn_) return EngineError::nested_transaction();
  if (writes_refused_) return EngineError::io(IoKind::Other, "database refuses writes: an earlier failed write could not be undone; reopen the database");
  QS_TRY(raise_format_minor(*store_, format_minor_, 6));
  QS_ASSIGN_OR_RETURN(CheckpointContent content, build_checkpoint_content(committed_));
  QS_TRY(check_checkpoint_bounds(content));

  QS_ASSIGN_OR_RETURN(uint64_t offset, append_offset(*store_));
  // The payload's length does not depend on the replay-from offset it holds.
  const uint64_t length = encode_checkpoint(0, content).size();
  if (length > kMaxCheckpointPayload) return too_large("payload length", length, kMaxCheckpointPayload);
  const std::string payload = encode_checkpoint(offset + kSegmentHeaderSize + length, content);

  QS_ASSIGN_OR_RETURN(uint64_t length_before, store_->length());
  std::string framed;
  encode_segment(SegmentKind::Checkpoint, payload, framed);
  auto appended = append_encoded(*store_, framed);
  if (!appended.ok()) {
    undo_failed_append(length_before);
    return std::move(appended).error();
  }
  auto anchored = write_anchor_and_superblock(
      *store_, log_start_, CheckpointPointer{offset, static_cast<uint32_t>(length)});
  if (!anchored.ok()) {
    undo_failed_append(length_before);
    return std::move(anchored).error();
  }
  return store_->sync();
}

Status Database::compact_to(const std::string& dest_path) {
  if (in_memory_)
    return EngineError::io(IoKind::InvalidInput, "compact_to is only supported for file-backed databases");
  if (same_file(dest_path, path_) || canonical_path(dest_path) == canonical_path(path_))
    return EngineError::io(IoKind::InvalidInput,
                           "compact_to destination is this database's own file: " + dest_path);
  QS_ASSIGN_OR_RETURN(std::string image, build_fresh_image(own_state()));
  return replace_file_atomically(with_parent(dest_path), ReplaceTag::Compact,
                                 [&](const std::string& temp) { return write_image_file(temp, image); });
}

Status Database::compact_in_place() {
  if (in_memory_)
    return EngineError::io(IoKind::InvalidInput,
                           "compact_in_place is only supported for file-backed databases");
  if (attached_ || !writer_registration_)
    return EngineError::io(IoKind::PermissionDenied,
                           "compact_in_place needs the database's writable handle");
  if (writes_refused_) return EngineError::io(IoKind::Other, "database refuses writes: an earlier failed write could not be undone; reopen the database");
  QS_ASSIGN_OR_RETURN(std::string image, build_fresh_image(own_state()));
  QS_TRY(replace_file_atomically(with_parent(path_), ReplaceTag::Compact,
                                 [&](const std::string& temp) { return write_image_file(temp, image); }));

  // The file at the path is now the compacted image. Reopen it; the old
  // store's lock bookkeeping is released first so the same path can be
  // registered again.
  static_cast<FileStore&>(*store_).release_lock_registration();
  auto reopened = FileStore::open(path_, true);
  if (!reopened.ok()) {
    writes_refused_ = true;  // the old store names a file that is gone
    return std::move(reopened).error();
  }
  auto fresh = open_sequence(std::move(reopened).value(), path_, RecoveryMode::AutoTruncate, true);
  if (!fresh.ok()) {
    writes_refused_ = true;
    return std::move(fresh).error();
  }
  Database& next = **fresh;
  store_ = std::move(next.store_);
  committed_ = std::move(next.committed_);
  format_minor_ = next.format_minor_;
  truncated_bytes_ = next.truncated_bytes_;
  truncate_reason_ = std::move(next.truncate_reason_);
  txn_.reset();
  last_txn_id_ = 0;
  publish();
  return ok_status();
}

Result<std::string> Database::snapshot_bytes() const {
  if (!in_memory_)
    return EngineError::io(IoKind::InvalidInput,
                           "snapshot_bytes is only supported for in-memory databases");
  QS_ASSIGN_OR_RETURN(uint64_t length, store_->length());
  return store_->read_string(0, static_cast<size_t>(length));
}

Status Database::export_snapshot(const std::string& dest_path) {
  if (in_memory_) {
    QS_ASSIGN_OR_RETURN(std::string bytes, snapshot_bytes());
    return write_whole_file(dest_path, bytes);
  }
  QS_TRY(checkpoint());
  QS_ASSIGN_OR_RETURN(uint64_t length, store_->length());
  QS_ASSIGN_OR_RETURN(std::string bytes, store_->read_string(0, static_cast<size_t>(length)));
  QS_TRY(write_whole_file(dest_path, bytes));
  (void)sync_file(dest_path);
  sync_directory_of(dest_path);
  return ok_status();
}

Status Database::restore_snapshot(const std::string& snapshot_path, const std::string& dest_path) {
  return replace_file_atomically(dest_path, ReplaceTag::Restore, [&](const std::string& temp) {
    return copy_file(snapshot_path, temp);
  });
}

}  // namespace quill
