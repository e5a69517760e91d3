// Opening a database: the four opens and the open sequence.
#include "core/checkpoint.h"
#include "core/db/image_file.h"
#include "core/db/mod.h"
#include "core/db/recovery.h"
#include "core/db/replay.h"
#include "core/store/file_ops.h"
#include "core/store/file_store.h"
#include "core/pager.h"
#include "core/util/heap_trim.h"
#include "core/util/side_task.h"

namespace quill {

namespace {

constexpr const char kMemoryPath[] = ":memory:";

struct LoadedState {
  EngineState state;
  // The superblock names a checkpoint that this open could not use (none
  // there, past the end, or dropped after a load error).
  bool checkpoint_unused = false;
};

// What `load_checkpoint` gave for the checkpoint the superblock names.
using CheckpointLoad = Result<std::optional<LoadedCheckpoint>>;

// A checkpoint whose first part is at least this long is loaded beside the
// tail scan (see open_sequence); a smaller one costs less than a thread.
constexpr uint32_t kLoadBesideScanFrom = 1u << 20;

// Loads the newest checkpoint and replays the log after it (or the whole log
// when there is no usable checkpoint).
// `known`: the segments the tail scan found whole, when it ran.
// `ahead`: the checkpoint load, when it was done ahead from these same bytes.
Result<LoadedState> load_state(const ByteStore& store, RecoveryMode mode, uint16_t minor,
                               const std::vector<SegmentInfo>* known,
                               std::optional<CheckpointLoad> ahead) {
  QS_ASSIGN_OR_RETURN(SuperblockSlot slot, read_current_superblock(store));
  CheckpointLoad loaded =
      ahead ? std::move(*ahead)
            : load_checkpoint(store, slot.checkpoint_offset, slot.checkpoint_payload_length);
  if (!loaded.ok()) {
    const EngineError& error = loaded.error();
    if (mode == RecoveryMode::Strict || error.is(FormatVariant::InvalidCheckpointPayload))
      return std::move(loaded).error();
    loaded = std::optional<LoadedCheckpoint>();  // fall back to a full replay
  }
  LoadedState out;
  if (!loaded->has_value()) {
    out.checkpoint_unused = slot.checkpoint_offset != 0 || slot.checkpoint_payload_length != 0;
    QS_TRY(replay_log(store, kLogStart, minor, out.state, known));
    return out;
  }
  LoadedCheckpoint& checkpoint = **loaded;
  out.state = std::move(checkpoint.state);
  QS_ASSIGN_OR_RETURN(uint64_t length, store.length());
  if (checkpoint.replay_from >= kLogStart && checkpoint.replay_from < length)
    QS_TRY(replay_log(store, checkpoint.replay_from, minor, out.state, known));
  return out;
}

// A view of the whole image of `store`, or null when it offers none.
std::unique_ptr<ImageStore> image_of(const ByteStore& store) {
  std::unique_ptr<ByteImage> whole = store.map_whole();
  if (!whole) return nullptr;
  return std::make_unique<ImageStore>(std::move(whole), store);
}

const ByteStore& reader_of(const std::unique_ptr<ImageStore>& image, const ByteStore& store) {
  if (image) return *image;
  return store;
}

// Checks the anchor the superblock names.
Status check_anchor(const ByteStore& store, const SuperblockSlot& slot) {
  if (slot.anchor_offset == 0) return ok_status();
  QS_ASSIGN_OR_RETURN(SegmentInfo segment, read_segment_header(store, slot.anchor_offset));
  if (segment.kind != SegmentKind::Anchor) return EngineError::unsupported_version(0, 0);
  QS_ASSIGN_OR_RETURN(std::string payload, read_segment_payload(store, segment));
  QS_TRY(decode_anchor_payload(payload));
  return ok_status();
}

// Why a strict open refuses a file whose superblock names an anchor it
// cannot check. When the file lost its tail (a torn write, or bytes cut off
// the end) the superblock's anchor lies in or past the lost part: that is
// the unclean tail the scan reports, with the offset a cut would keep; and
// an anchor past the end of a log that is otherwise whole is an unclean
// tail at the end. Any other damage to the anchor is reported as it is.
EngineError strict_anchor_error(const ByteStore& store, const SuperblockSlot& slot,
                                uint64_t length, uint16_t minor, EngineError anchor_error) {
  auto scan = scan_log_tail(store, kLogStart, minor);
  if (!scan.ok()) return std::move(scan).error();
  if (scan->reason && scan->safe_end < length)
    return EngineError::unclean_log_tail(*scan->reason, scan->safe_end);
  const uint64_t anchor_end_bound = kSegmentHeaderSize + kAnchorPayloadSize;
  if (slot.anchor_offset > length || length - slot.anchor_offset < anchor_end_bound)
    return EngineError::unclean_log_tail(minor >= 6 ? "torn_tail" : "torn_tail_pre_v6", length);
  return anchor_error;
}

// An auto-truncate open that cut the tail, or passed over an anchor or a
// checkpoint it could not use (after a power cut the superblock slot can
// reach the disk while the growth of the file does not), leaves a superblock
// that makes the next strict open of this now clean file fail. Writes a
// fresh anchor and superblock, dropping the checkpoint pointer when the
// checkpoint was not used.
Status reanchor(ByteStore& store, bool drop_checkpoint) {
  std::optional<CheckpointPointer> pointer;
  if (drop_checkpoint) pointer = CheckpointPointer{0, 0};
  QS_TRY(write_anchor_and_superblock(store, kLogStart, pointer));
  return ok_status();
}

// A compaction in place that was interrupted (the process died) leaves its
// temporary file, and possibly the backup name of the old file, beside the
// database: whole copies of it. Only a writable open removes them: it holds
// the writer lock, so no compaction of this file is running, and it has just
// opened the live file intact. A live file without collections keeps them:
// where the file system has no hard links, a crash between the two renames
// leaves the database only under the backup name, and the next open creates
// an empty database in its place.
void remove_compaction_leftovers(const std::string& path) {
  bool removed = false;
  for (const std::string& leftover : replacement_leftovers(path, ReplaceTag::Compact))
    removed |= real_file_system().remove_file(leftover).ok();
  if (removed) sync_directory_of(path);
}

}  // namespace

Result<std::unique_ptr<Database>> Database::open_sequence(std::unique_ptr<ByteStore> store,
                                                          std::string path, RecoveryMode mode,
                                                          bool writable, BlankImages blank_images) {
  std::unique_ptr<Database> db(new Database());
  db->path_ = std::move(path);
  db->log_start_ = kLogStart;
  db->writable_ = writable;

  // Every later change to the image goes through this handle's store.
  if (writable) store->keep_head_in_memory(kLogStart);
  // The tail scan and the replay each walk the log: both read it from one
  // view of the whole image where the store offers one.
  std::unique_ptr<ImageStore> image;
  std::vector<SegmentInfo> whole_segments;
  std::optional<CheckpointLoad> ahead;

  bool anchor_dropped = false;
  QS_ASSIGN_OR_RETURN(uint64_t length, store->length());
  if (length == 0) {
    // Only a writable open may lay out a new image; a read-only one would
    // fail in the middle of writing it, so it refuses the empty file as what
    // it is: shorter than a file header.
    if (!writable) return EngineError::truncated_header(0, kFileHeaderSize);
    QS_TRY(initialize_empty_image(*store));
    db->format_minor_ = kCurrentFormatMinor;
  } else {
    if (length < kFileHeaderSize) return EngineError::truncated_header(length, kFileHeaderSize);
    QS_ASSIGN_OR_RETURN(std::string header_bytes, store->read_string(0, kFileHeaderSize));
    QS_ASSIGN_OR_RETURN(FileHeader header, decode_header(header_bytes));
    db->format_minor_ = header.minor;
    bool header_only = false;
    if (blank_images == BlankImages::Reinitialize && header.minor != 2) {
      QS_ASSIGN_OR_RETURN(header_only, holds_only_a_header(*store));
    }
    if (header_only) {
      // Nothing was ever committed in it (see holds_only_a_header).
      QS_TRY(reinitialize_header_only_image(*store));
      db->format_minor_ = kCurrentFormatMinor;
    } else if (header.minor == 2) {
      if (length != kFileHeaderSize) return EngineError::unsupported_version(0, 2);
      QS_TRY(reinitialize_minor2_image(*store));
      db->format_minor_ = 3;
    } else {
      if (length < kLogStart) return EngineError::truncated_superblock(length, kLogStart);
      QS_ASSIGN_OR_RETURN(SuperblockSlot slot, read_current_superblock(*store));
      Status anchor = check_anchor(*store, slot);
      if (!anchor.ok()) {
        if (mode == RecoveryMode::Strict)
          return strict_anchor_error(*store, slot, length, db->format_minor_,
                                     std::move(anchor).error());
        anchor_dropped = true;
      }

      image = image_of(*store);
      // The checkpoint load and the tail scan only read the image, so a large
      // checkpoint is loaded on a second thread while this one scans. The
      // load is kept only when recovery leaves the image as it was; the scan's
      // and recovery's errors come first, as without it. Recovery may cut the
      // file, so the load is over before it runs.
      std::optional<TailScan> scanned;
      {
        std::optional<SideTask> load;
        if (image && slot.checkpoint_offset != 0 &&
            slot.checkpoint_payload_length >= kLoadBesideScanFrom) {
          const ImageStore& reader = *image;
          load.emplace([&ahead, &reader, &slot] {
            ahead.emplace(
                load_checkpoint(reader, slot.checkpoint_offset, slot.checkpoint_payload_length));
          });
        }
        auto scan = scan_log_tail(reader_of(image, *store), kLogStart, db->format_minor_);
        if (load) load->wait();
        if (!scan.ok()) return std::move(scan).error();
        scanned.emplace(std::move(scan).value());
      }
      TailScan& scan = *scanned;
      QS_ASSIGN_OR_RETURN(RecoveryOutcome outcome, apply_recovery(*store, mode, scan));
      if (outcome.truncated_bytes > 0) ahead.reset();  // loaded from bytes since cut
      if (image && outcome.truncated_bytes > 0) image->limit(scan.safe_end);
      whole_segments = std::move(scan.whole_segments);
      db->truncated_bytes_ = outcome.truncated_bytes;
      db->truncate_reason_ = std::move(outcome.reason);
    }
  }

  QS_ASSIGN_OR_RETURN(LoadedState loaded,
                      load_state(reader_of(image, *store), mode, db->format_minor_,
                                 whole_segments.empty() ? nullptr : &whole_segments,
                                 std::move(ahead)));
  image.reset();
  whole_segments = std::vector<SegmentInfo>();
  if (writable && mode == RecoveryMode::AutoTruncate &&
      (db->truncated_bytes_ > 0 || anchor_dropped || loaded.checkpoint_unused))
    QS_TRY(reanchor(*store, loaded.checkpoint_unused));
  db->committed_ = std::move(loaded.state);
  db->store_ = std::move(store);
  // The load freed its scratch memory (segment lists, pending entries,
  // decode buffers); a large one leaves many free heap pages resident.
  return_free_heap_after_load(length);
  return db;
}

Result<std::unique_ptr<Database>> Database::open_file(const std::string& path, bool writable,
                                                      RecoveryMode mode) {
  const bool registrable = path != kMemoryPath;
  const std::string canonical = canonical_path(path);

  if (!writable) {
    std::shared_ptr<SharedStateSlot> slot;
    if (registrable && registry::has_writer(canonical)) slot = registry::find_slot(canonical);
    if (slot) {
      std::shared_ptr<const LiveSnapshot> snapshot = slot->current();
      QS_ASSIGN_OR_RETURN(std::unique_ptr<FileStore> store, FileStore::open(path, false));
      // The writer's state belongs to the file it has open; a file put at
      // the path since then is another database.
      if (const std::optional<FileIdentity> writer_file = slot->writer_file()) {
        QS_ASSIGN_OR_RETURN(const FileIdentity opened, store->identity());
        if (opened != *writer_file) return FileStore::replaced_error(path);
      }
      std::unique_ptr<Database> db(new Database());
      db->path_ = path;
      db->store_ = std::move(store);
      db->in_memory_ = false;
      db->log_start_ = snapshot->log_start;
      db->format_minor_ = snapshot->format_minor;
      db->committed_ = snapshot->state;
      db->shared_ = std::move(slot);
      db->attached_ = true;
      return db;
    }
  }

  // A new database file appears whole or not at all.
  if (writable) QS_TRY(create_database_file_if_missing(path));
  QS_ASSIGN_OR_RETURN(std::unique_ptr<FileStore> store, FileStore::open(path, writable));
  QS_ASSIGN_OR_RETURN(const FileIdentity file, store->identity());
  QS_ASSIGN_OR_RETURN(std::unique_ptr<Database> db,
                      open_sequence(std::move(store), path, mode, writable,
                                    writable ? BlankImages::Reinitialize : BlankImages::Refuse));
  db->in_memory_ = false;
  // The canonical path of a file created by this open exists only now.
  if (writable) db->own_file_path_ = canonical_path(path);
  if (writable && registrable) {
    const std::string& created_canonical = *db->own_file_path_;
    QS_TRY(registry::register_writer(created_canonical, path));
    db->writer_registration_ = created_canonical;
    db->shared_ = registry::publish_writer_state(created_canonical, db->committed_, db->log_start_,
                                                 db->format_minor_);
    db->shared_->set_writer_file(file);
  }
  if (writable) remove_abandoned_creation_files(path);
  if (writable && db->committed_.catalog->size() > 0) remove_compaction_leftovers(path);
  return db;
}

Result<std::unique_ptr<Database>> Database::open_in_memory() {
  return open_sequence(std::make_unique<VecStore>(), kMemoryPath, RecoveryMode::AutoTruncate, true);
}

Result<std::unique_ptr<Database>> Database::open_snapshot_bytes(std::string bytes) {
  return open_sequence(std::make_unique<VecStore>(std::move(bytes)), kMemoryPath,
                       RecoveryMode::AutoTruncate, true);
}

Result<std::unique_ptr<Database>> Database::open_snapshot_file(const std::string& path) {
  QS_ASSIGN_OR_RETURN(std::string bytes, read_whole_file(path));
  return open_snapshot_bytes(std::move(bytes));
}

Result<std::unique_ptr<Database>> Database::open_store(std::unique_ptr<ByteStore> store,
                                                       RecoveryMode mode) {
  return open_sequence(std::move(store), kMemoryPath, mode, true);
}

Database::~Database() {
  txn_.reset();
  if (writer_registration_) registry::release_writer(*writer_registration_);
  shared_.reset();
  store_.reset();
}

RecoveryInfo Database::recovery_info() const {
  return RecoveryInfo{truncated_bytes_, truncate_reason_};
}

}  // namespace quill
