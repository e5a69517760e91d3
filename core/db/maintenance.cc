// Checkpoints, compaction and snapshots.
#include <sys/stat.h>

#include <string>
#include <string_view>

#include "core/checkpoint.h"
#include "core/db/checkpoint_limits.h"
#include "core/db/image_builder.h"
#include "core/db/image_file.h"
#include "core/db/mod.h"
#include "core/db/replay.h"
#include "core/store/file_ops.h"
#include "core/store/file_store.h"
#include "core/pager.h"
#include "core/util/bytes.h"

namespace quill {

namespace {

// Where the replay-from offset sits in a checkpoint payload (after the
// 2-byte version).
constexpr size_t kReplayFromAt = 2;

EngineError writes_refused_error() {
  return EngineError::io(IoKind::Other,
                         "database refuses writes: an earlier failed write could not be undone; "
                         "reopen the database");
}

// Whether `a` and `b` name the same existing file (hard and symbolic links
// included).
bool same_file(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool is_directory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The atomic replacement renames an existing destination aside before it
// puts the new file in its place; a directory there would be moved away.
Status check_not_directory(std::string_view operation, const std::string& dest_path) {
  if (!is_directory(dest_path)) return ok_status();
  return EngineError::io(IoKind::InvalidInput, std::string(operation) +
                                                   " destination is a directory: " +
                                                   render_quoted(dest_path));
}

// Replacing a database file that a writable handle has open would leave
// that handle appending to the unlinked old file, losing every later commit.
Status check_compaction_target(const std::string& dest_path, const std::string& own_path) {
  QS_TRY(check_not_directory("compact_to", dest_path));
  const std::string canonical = canonical_path(dest_path);
  if (same_file(dest_path, own_path) || canonical == canonical_path(own_path))
    return EngineError::io(IoKind::InvalidInput,
                           "compact_to destination is the database's own file: " +
                               render_quoted(dest_path));
  if (registry::has_writer(canonical))
    return EngineError::io(IoKind::InvalidInput,
                           "compact_to destination is open for writing in this process: " +
                               render_quoted(dest_path));
  return ok_status();
}

}  // namespace

Status Database::check_file_in_place() const {
  if (!own_file_path_) return ok_status();
  return static_cast<const FileStore&>(*store_).check_still_at(*own_file_path_, path_);
}

Status Database::checkpoint(const CheckpointLimits& limits) {
  if (txn_) return EngineError::nested_transaction();
  QS_TRY(check_writes_allowed());
  QS_TRY(check_file_in_place());
  // The content and its parts come first: a refused checkpoint leaves the
  // file untouched.
  QS_ASSIGN_OR_RETURN(CheckpointContent content, build_checkpoint_content(committed_));
  QS_ASSIGN_OR_RETURN(const std::vector<CheckpointPart> parts,
                      plan_checkpoint_parts(content, limits));
  QS_TRY(raise_to_framed_minor(*store_, log_start_, format_minor_));

  QS_ASSIGN_OR_RETURN(const uint64_t offset, append_offset(*store_));
  QS_ASSIGN_OR_RETURN(const uint64_t length_before, store_->length());
  auto append = [&](std::string_view framed) -> Status {
    auto appended = append_encoded(*store_, framed);
    if (!appended.ok()) {
      undo_failed_append(length_before);
      return std::move(appended).error();
    }
    return ok_status();
  };

  CheckpointPointer pointer;
  if (parts.size() == 1) {
    // The replay-from offset has a fixed width, so the payload is encoded
    // once and the offset just past its own segment filled in afterwards.
    std::string payload = encode_checkpoint(0, content);
    content = CheckpointContent();
    store_u64(reinterpret_cast<unsigned char*>(payload.data()) + kReplayFromAt,
              offset + kSegmentHeaderSize + payload.size());
    pointer = CheckpointPointer{offset, static_cast<uint32_t>(payload.size())};
    std::string framed;
    framed.reserve(kSegmentHeaderSize + payload.size());
    encode_segment(SegmentKind::Checkpoint, payload, framed);
    payload.clear();
    payload.shrink_to_fit();
    QS_TRY(append(framed));
  } else {
    // One group: TxnBegin, the parts, TxnCommit. A group cut short by a
    // crash is an uncommitted transaction that the next open cuts off.
    const uint64_t marker_bytes = kSegmentHeaderSize + kTxnMarkerSize;
    uint64_t group_end = offset + 2 * marker_bytes;
    for (const CheckpointPart& part : parts) group_end += kSegmentHeaderSize + part.payload_length;
    const uint64_t txn_id = next_txn_id();
    const uint32_t count = static_cast<uint32_t>(parts.size());
    std::string framed;
    encode_segment(SegmentKind::TxnBegin, encode_txn_marker(txn_id), framed);
    QS_TRY(append(framed));
    pointer = CheckpointPointer{offset + marker_bytes, static_cast<uint32_t>(parts[0].payload_length)};
    for (uint32_t i = 0; i < count; ++i) {
      framed.clear();
      encode_segment(SegmentKind::Checkpoint,
                     encode_checkpoint_part(group_end, i, count, content, parts[i].range), framed);
      QS_TRY(append(framed));
    }
    framed.clear();
    framed.shrink_to_fit();
    encode_segment(SegmentKind::TxnCommit, encode_txn_marker(txn_id), framed);
    QS_TRY(append(framed));
  }
  auto anchored = write_anchor_and_superblock(*store_, log_start_, pointer);
  if (!anchored.ok()) {
    undo_failed_append(length_before);
    return std::move(anchored).error();
  }
  return store_->sync();
}

Status Database::compact_to(const std::string& dest_path) {
  if (in_memory_)
    return EngineError::io(IoKind::InvalidInput,
                           "compact_to is only supported for file-backed databases");
  QS_TRY(check_file_in_place());
  QS_TRY(check_compaction_target(dest_path, path_));
  // The current view: the open transaction's working state, the committed
  // state, or for an attached reader the writer's latest published state.
  QS_ASSIGN_OR_RETURN(StateView v, view());
  QS_ASSIGN_OR_RETURN(std::string image, build_fresh_image(v.state()));
  // Through a temporary file and a rename, so a failure part-way never
  // leaves a broken file at the destination.
  return replace_file_atomically(dest_path, ReplaceTag::Compact, [&](const std::string& temp) {
    return write_image_file(temp, image);
  });
}

Status Database::compact_in_place() {
  if (in_memory_)
    return EngineError::io(IoKind::InvalidInput,
                           "compact_in_place is only supported for file-backed databases");
  // Replacing the file under a live writer would send its later commits to
  // the unlinked old file; only the writer itself may compact in place.
  if (attached_ || !writable_)
    return EngineError::io(IoKind::PermissionDenied,
                           "compact_in_place needs a writable database; this handle is read-only");
  if (writes_refused_) return writes_refused_error();
  // Replacing a file another program put at the path would destroy it.
  QS_TRY(check_file_in_place());
  QS_ASSIGN_OR_RETURN(std::string image, build_fresh_image(own_state()));
  QS_TRY(replace_file_atomically(path_, ReplaceTag::Compact, [&](const std::string& temp) {
    return write_image_file(temp, image);
  }));
  image.clear();
  image.shrink_to_fit();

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
  if (shared_) {
    auto file = static_cast<const FileStore&>(*store_).identity();
    shared_->set_writer_file(file.ok() ? std::optional<FileIdentity>(*file) : std::nullopt);
  }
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
  QS_TRY(check_not_directory("restore_snapshot", dest_path));
  return replace_file_atomically(dest_path, ReplaceTag::Restore, [&](const std::string& temp) {
    return copy_file(snapshot_path, temp, kTemporaryFilePermissions);
  });
}

}  // namespace quill
