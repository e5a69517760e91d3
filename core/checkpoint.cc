#include "core/checkpoint.h"

#include <algorithm>
#include <deque>
#include <span>

#include "core/pager.h"
#include "core/record/payload.h"
#include "core/util/bytes.h"
#include "core/util/crc32c.h"
#include "core/util/side_task.h"
#include "core/validation.h"

namespace quill {

namespace {

EngineError checkpoint_eof() { return EngineError::invalid_catalog_payload("unexpected eof"); }

EngineError count_too_large(uint64_t n) {
  return EngineError::invalid_catalog_payload("decode entry count " + std::to_string(n) +
                                              " exceeds maximum " +
                                              std::to_string(kMaxCheckpointEntries));
}

EngineError item_too_large(uint64_t n) {
  return EngineError::invalid_catalog_payload("segment payload length " + std::to_string(n) +
                                              " exceeds maximum " +
                                              std::to_string(kMaxCheckpointItemBytes));
}

// Reads one length-prefixed item of at most 64 MiB.
Result<std::string_view> read_item(ByteReader& r) {
  uint32_t n = 0;
  if (!r.u32(n)) return checkpoint_eof();
  if (n > kMaxCheckpointItemBytes) return item_too_large(n);
  std::string_view bytes;
  if (!r.bytes(n, bytes)) return checkpoint_eof();
  return bytes;
}

Result<uint32_t> read_count(ByteReader& r) {
  uint32_t n = 0;
  if (!r.u32(n)) return checkpoint_eof();
  if (n > kMaxCheckpointEntries) return count_too_large(n);
  return n;
}

}  // namespace

// ---- Transaction markers -------------------------------------------------------

void append_txn_marker(uint64_t txn_id, std::string& out) {
  unsigned char b[kTxnMarkerSize] = {};
  store_u16(b, 0);
  store_u64(b + 2, txn_id);
  store_u64(b + 10, 0);
  store_u32(b + 18, crc32c(b, 18));
  out.append(reinterpret_cast<const char*>(b), kTxnMarkerSize);
}

std::string encode_txn_marker(uint64_t txn_id) {
  std::string out;
  append_txn_marker(txn_id, out);
  return out;
}

Result<uint64_t> decode_txn_marker(std::string_view payload) {
  if (payload.size() != kTxnMarkerSize)
    return EngineError::invalid_txn_payload("expected " + std::to_string(kTxnMarkerSize) +
                                            " bytes, got " + std::to_string(payload.size()));
  const auto* p = reinterpret_cast<const unsigned char*>(payload.data());
  const uint16_t version = load_u16(p);
  if (version != 0)
    return EngineError::invalid_txn_payload("unsupported txn payload version " +
                                            std::to_string(version));
  if (load_u32(p + 18) != crc32c(p, 18))
    return EngineError::invalid_txn_payload("txn payload crc mismatch");
  return load_u64(p + 2);
}

// ---- Checkpoint payload ----------------------------------------------------------

namespace {

// The body shared by both versions: catalog entries, rows, index payload.
void append_checkpoint_body(const CheckpointContent& content, const CheckpointRange& range,
                            std::string& out) {
  ByteWriter w(&out);
  w.u32(static_cast<uint32_t>(range.catalog_end - range.catalog_begin));
  for (size_t i = range.catalog_begin; i < range.catalog_end; ++i) {
    const std::string& entry = content.catalog_entries[i];
    w.u32(static_cast<uint32_t>(entry.size()));
    w.bytes(entry);
  }
  w.u32(static_cast<uint32_t>(range.rows_end - range.rows_begin));
  for (size_t i = range.rows_begin; i < range.rows_end; ++i) {
    const std::string& row = content.rows[i];
    w.u32(static_cast<uint32_t>(row.size()));
    w.bytes(row);
  }
  const size_t length_at = out.size();
  w.u32(0);
  append_index_delta(std::span<const IndexEntry>(content.index_entries)
                         .subspan(range.index_begin, range.index_end - range.index_begin),
                     out);
  w.patch_u32(length_at, static_cast<uint32_t>(out.size() - length_at - 4));
}

CheckpointRange whole(const CheckpointContent& content) {
  return CheckpointRange{0, content.catalog_entries.size(), 0, content.rows.size(),
                         0, content.index_entries.size()};
}

// A checkpoint body read in place: rows and the index payload are views of
// the payload bytes. The index payload is checked as it would be decoded.
struct CheckpointBodyView {
  std::vector<CatalogEntry> catalog_entries;
  std::vector<std::string_view> rows;
  std::string_view index_payload;
};

// Whether reading a checkpoint body walks its index payload to check it
// there and then (`Now`), or leaves that to the index load, which walks it
// anyway (`ByLoad`): see load_checkpoint.
enum class IndexPayloadCheck : uint8_t { Now, ByLoad };

Status read_checkpoint_body(ByteReader& r, CheckpointBodyView& out,
                            IndexPayloadCheck check = IndexPayloadCheck::Now) {
  QS_ASSIGN_OR_RETURN(uint32_t catalog_count, read_count(r));
  out.catalog_entries.reserve(std::min<uint32_t>(catalog_count, 1024));
  for (uint32_t i = 0; i < catalog_count; ++i) {
    QS_ASSIGN_OR_RETURN(std::string_view bytes, read_item(r));
    QS_ASSIGN_OR_RETURN(CatalogEntry entry, decode_catalog_entry(bytes));
    out.catalog_entries.push_back(std::move(entry));
  }

  QS_ASSIGN_OR_RETURN(uint32_t row_count, read_count(r));
  out.rows.reserve(std::min<uint32_t>(row_count, 1024));
  for (uint32_t i = 0; i < row_count; ++i) {
    QS_ASSIGN_OR_RETURN(std::string_view bytes, read_item(r));
    out.rows.push_back(bytes);
  }

  QS_ASSIGN_OR_RETURN(out.index_payload, read_item(r));
  if (check == IndexPayloadCheck::Now)
    QS_TRY(walk_index_delta(out.index_payload, [](const IndexEntryView&) {}));
  if (!r.at_end())
    return EngineError::invalid_catalog_payload("trailing bytes in checkpoint payload");
  return ok_status();
}

Result<DecodedCheckpoint> decode_checkpoint_body(ByteReader& r, uint64_t replay_from) {
  CheckpointBodyView body;
  QS_TRY(read_checkpoint_body(r, body));
  DecodedCheckpoint out;
  out.replay_from = replay_from;
  out.catalog_entries = std::move(body.catalog_entries);
  out.rows.assign(body.rows.begin(), body.rows.end());
  QS_ASSIGN_OR_RETURN(out.index_entries, decode_index_delta(body.index_payload));
  return out;
}

// The fixed fields before a checkpoint body: version 0 (a whole checkpoint)
// or version 1 (one part of several).
struct CheckpointHead {
  uint64_t replay_from = 0;
  uint32_t part = 0;
  uint32_t part_count = 1;
};

Result<CheckpointHead> read_checkpoint_head(ByteReader& r) {
  uint16_t version = 0;
  if (!r.u16(version)) return checkpoint_eof();
  if (version != 0 && version != kCheckpointPartVersion)
    return EngineError::unsupported_version(0, version);
  CheckpointHead head;
  if (!r.u64(head.replay_from)) return checkpoint_eof();
  if (version == kCheckpointPartVersion) {
    if (!r.u32(head.part) || !r.u32(head.part_count)) return checkpoint_eof();
    if (head.part >= head.part_count)
      return EngineError::invalid_catalog_payload("checkpoint part " + std::to_string(head.part) +
                                                  " of " + std::to_string(head.part_count));
  }
  return head;
}

}  // namespace

std::string encode_checkpoint(uint64_t replay_from, const CheckpointContent& content) {
  std::string out;
  ByteWriter w(&out);
  w.u16(0);
  w.u64(replay_from);
  append_checkpoint_body(content, whole(content), out);
  return out;
}

std::string encode_checkpoint_part(uint64_t replay_from, uint32_t part, uint32_t part_count,
                                   const CheckpointContent& content, const CheckpointRange& range) {
  std::string out;
  ByteWriter w(&out);
  w.u16(kCheckpointPartVersion);
  w.u64(replay_from);
  w.u32(part);
  w.u32(part_count);
  append_checkpoint_body(content, range, out);
  return out;
}

Result<DecodedCheckpoint> decode_checkpoint(std::string_view payload) {
  ByteReader r(payload);
  uint16_t version = 0;
  if (!r.u16(version)) return checkpoint_eof();
  if (version != 0) return EngineError::unsupported_version(0, version);
  uint64_t replay_from = 0;
  if (!r.u64(replay_from)) return checkpoint_eof();
  return decode_checkpoint_body(r, replay_from);
}

Result<DecodedCheckpointPart> decode_checkpoint_part(std::string_view payload) {
  ByteReader r(payload);
  QS_ASSIGN_OR_RETURN(const CheckpointHead head, read_checkpoint_head(r));
  DecodedCheckpointPart out;
  out.part = head.part;
  out.part_count = head.part_count;
  QS_ASSIGN_OR_RETURN(out.body, decode_checkpoint_body(r, head.replay_from));
  return out;
}

// ---- Building and restoring -----------------------------------------------------

Result<CheckpointContent> build_checkpoint_content(const EngineState& state) {
  CheckpointContent content;
  for (const auto& [id, info] : state.catalog->collections()) {
    if (!info->primary_field) return EngineError::no_primary_key(id);
    const SchemaVersion& current = info->current();
    CreateCollection create{id, info->name, 1, current.fields, current.indexes, info->primary_field};
    content.catalog_entries.push_back(encode_catalog_entry(CatalogEntry(std::move(create))));
    for (uint32_t v = 2; v <= info->current_version && v != 0; ++v) {
      NewSchemaVersion next{id, v, current.fields, current.indexes};
      content.catalog_entries.push_back(encode_catalog_entry(CatalogEntry(std::move(next))));
      if (v == UINT32_MAX) break;
    }
  }

  // Every row is written under its collection's current version, and a
  // restore validates it against that version. A row kept from an older
  // version that the current one refuses (a field since made required,
  // removed or retyped, a tightened constraint) would make the checkpoint
  // unreadable, or lose the field silently, so it fails the checkpoint.
  Status failure;
  content.rows.reserve(state.rows.size());
  state.rows.for_each([&](uint32_t collection_id, std::string_view, const Row& row) {
    if (!failure.ok()) return;
    const CollectionInfo* info = state.catalog->collection(collection_id);
    if (!info) {
      failure = EngineError::unknown_collection(collection_id);
      return;
    }
    const SchemaVersion& current = info->current();
    if (const FieldDef* pk_def = current.primary_def()) {
      failure = validate_row(current.fields, *info->primary_field, pk_def->field_type, row);
      if (!failure.ok()) return;
    }
    auto encoded = encode_row_record(*info, row, RecordOp::Insert);
    if (!encoded.ok()) {
      failure = std::move(encoded).error();
      return;
    }
    content.rows.push_back(std::move(encoded).value());
  });
  QS_TRY(std::move(failure));
  content.index_entries = state.indexes.all_entries();
  return content;
}

namespace {

// Decodes every row and stores them. A checkpoint written by this system
// holds inserts in table order, so the table is built in one sorted pass as
// the rows decode; rows in another order, repeated keys or deletes are then
// decoded again and applied one by one, in order, with the same result. The
// error is the first failing row's either way.
template <class Rows>
Status restore_rows(EngineState& state, const Rows& rows) {
  std::optional<EngineError> failed;
  bool in_order = true;
  std::string previous;
  {
    RecordScratch scratch;
    RowTable built = RowTable::build_sorted(
        rows.size(), [&](size_t i) -> std::pair<std::string, RowPtr> {
          if (failed || !in_order) return {};  // the table is dropped
          auto record = prepare_record_payload(state, rows[i], RecordSource::Checkpoint, &scratch);
          if (!record.ok()) {
            failed = std::move(record).error();
            return {};
          }
          if (!record->row || (i > 0 && !(previous < record->key))) {
            in_order = false;
            return {};
          }
          previous = record->key;
          return {std::move(record->key), std::move(record->row)};
        });
    if (failed) return std::move(*failed);
    if (in_order) {
      state.rows = std::move(built);
      return ok_status();
    }
  }
  RecordScratch scratch;
  std::vector<PreparedRecord> prepared;
  prepared.reserve(rows.size());
  for (const auto& payload : rows) {
    QS_ASSIGN_OR_RETURN(PreparedRecord record,
                        prepare_record_payload(state, payload, RecordSource::Checkpoint, &scratch));
    prepared.push_back(std::move(record));
  }
  for (PreparedRecord& record : prepared) {
    const uint32_t collection_id = RowTable::collection_of(record.key);
    const std::string_view primary_key = std::string_view(record.key).substr(4);
    if (!record.row) {
      state.rows.erase(collection_id, primary_key);
    } else {
      state.rows.put(collection_id, primary_key, std::move(record.row));
    }
  }
  return ok_status();
}

IndexTable::KeyOrderOf key_order_from(const Catalog& catalog) {
  return [&catalog](uint32_t collection_id, std::string_view index_name) {
    return catalog.index_key_order(collection_id, index_name);
  };
}

Status apply_catalog_entries(EngineState& state, const std::vector<CatalogEntry>& entries) {
  for (const CatalogEntry& entry : entries) QS_TRY(state.apply_catalog_entry(entry));
  return ok_status();
}

// The parts of a checkpoint read in place, in order; the views point into
// `buffers` or into the store's image.
struct CheckpointView {
  uint64_t replay_from = 0;
  std::deque<std::string> buffers;  // a deque: adding one never moves the others
  std::vector<CatalogEntry> catalog_entries;
  std::vector<std::string_view> rows;
  std::vector<std::string_view> index_payloads;
};

// Index payloads of this many bytes or more are loaded on a second thread
// (see restore_view); a smaller load costs less than starting a thread.
constexpr size_t kIndexLoadBesideFrom = size_t{1} << 20;

// The index table is built in one sorted pass per index; entries it cannot
// take that way (a remove, a unique conflict) are applied one by one, which
// reports what applying them reports.
//
// Once the catalog is in place, the rows and the sorted index load read only
// the catalog and the payloads and each fill a table of its own, so the
// index load runs on a second thread while this one decodes the rows. A row
// error is reported as it was without the index load beside it: the load
// has changed nothing but its own table, which is then dropped.
Result<EngineState> restore_view(const CheckpointView& checkpoint) {
  EngineState state;
  QS_TRY(apply_catalog_entries(state, checkpoint.catalog_entries));
  IndexTable loaded;
  bool sorted_load = false;
  {
    const Catalog& catalog = *state.catalog;
    size_t index_bytes = 0;
    for (std::string_view payload : checkpoint.index_payloads) index_bytes += payload.size();
    SideTask index_load(
        [&loaded, &sorted_load, &checkpoint, &catalog] {
          sorted_load = loaded.load_inserts(checkpoint.index_payloads, key_order_from(catalog));
        },
        index_bytes >= kIndexLoadBesideFrom);
    Status rows = restore_rows(state, checkpoint.rows);
    index_load.wait();
    QS_TRY(std::move(rows));
  }
  if (sorted_load) {
    state.indexes = std::move(loaded);
    return state;
  }
  for (std::string_view payload : checkpoint.index_payloads) {
    Status applied;
    QS_TRY(walk_index_delta(payload, [&](const IndexEntryView& e) {
      if (!applied.ok()) return;
      applied = state.apply_index_entry(IndexEntry{std::string(e.index_name), std::string(e.key),
                                                   std::string(e.primary_key), e.collection_id,
                                                   e.kind, e.op});
    }));
    QS_TRY(std::move(applied));
  }
  return state;
}

}  // namespace

Result<EngineState> restore_checkpoint_state(const DecodedCheckpoint& checkpoint) {
  EngineState state;
  QS_TRY(apply_catalog_entries(state, checkpoint.catalog_entries));
  QS_TRY(restore_rows(state, checkpoint.rows));
  if (state.indexes.load_inserts(checkpoint.index_entries, key_order_from(*state.catalog)))
    return state;
  for (const IndexEntry& entry : checkpoint.index_entries) QS_TRY(state.apply_index_entry(entry));
  return state;
}

namespace {

// One checkpoint segment read in place.
struct PartView {
  CheckpointHead head;
  CheckpointBodyView body;
};

// Reads the checkpoint segment at `offset` and decodes it as a part, its
// rows and index payload left as views of the image (or of a buffer added
// to `buffers` when the store holds no image in memory); nothing when the
// segment there is not a checkpoint.
Result<std::optional<PartView>> read_checkpoint_part(const ByteStore& store, uint64_t offset,
                                                     uint64_t& segment_end,
                                                     std::deque<std::string>& buffers,
                                                     IndexPayloadCheck check) {
  QS_ASSIGN_OR_RETURN(const SegmentInfo segment, read_segment_header(store, offset));
  if (segment.kind != SegmentKind::Checkpoint) return std::optional<PartView>();
  // The payload length is the header's (at most 64 MiB), not the superblock's.
  std::string_view payload;
  const std::optional<std::string_view> image = store.in_memory_bytes();
  if (image && segment.payload_offset() <= image->size() &&
      segment.payload_length <= image->size() - segment.payload_offset()) {
    payload = image->substr(static_cast<size_t>(segment.payload_offset()),
                            static_cast<size_t>(segment.payload_length));
  } else {
    QS_ASSIGN_OR_RETURN(std::string bytes, read_segment_payload(store, segment));
    buffers.push_back(std::move(bytes));
    payload = buffers.back();
  }
  if (crc32c(payload.data(), payload.size()) != segment.payload_checksum)
    return EngineError::bad_segment_payload_checksum();
  segment_end = segment.end();
  ByteReader r(payload);
  PartView part;
  QS_ASSIGN_OR_RETURN(part.head, read_checkpoint_head(r));
  QS_TRY(read_checkpoint_body(r, part.body, check));
  return std::optional<PartView>(std::move(part));
}

EngineError broken_part(uint64_t offset, const std::string& what) {
  return EngineError::invalid_catalog_payload("checkpoint part at offset " +
                                              std::to_string(offset) + " " + what);
}

template <typename T>
void append_moved(std::vector<T>& to, std::vector<T>& from) {
  if (to.empty()) {
    to = std::move(from);
    return;
  }
  to.reserve(to.size() + from.size());
  for (T& item : from) to.push_back(std::move(item));
  from.clear();
}

void append_part(CheckpointView& checkpoint, PartView& part) {
  append_moved(checkpoint.catalog_entries, part.body.catalog_entries);
  append_moved(checkpoint.rows, part.body.rows);
  checkpoint.index_payloads.push_back(part.body.index_payload);
}

}  // namespace

namespace {

Result<std::optional<LoadedCheckpoint>> load_checkpoint_checked(const ByteStore& store,
                                                                uint64_t checkpoint_offset,
                                                                uint32_t checkpoint_length,
                                                                IndexPayloadCheck check) {
  using None = std::optional<LoadedCheckpoint>;
  if (checkpoint_offset == 0 || checkpoint_length == 0) return None();
  QS_ASSIGN_OR_RETURN(uint64_t length, store.length());
  if (checkpoint_offset < kLogStart || checkpoint_offset >= length) return None();

  CheckpointView checkpoint;
  uint64_t segment_end = 0;
  QS_ASSIGN_OR_RETURN(std::optional<PartView> first,
                      read_checkpoint_part(store, checkpoint_offset, segment_end,
                                           checkpoint.buffers, check));
  if (!first) return None();
  if (first->head.part != 0) return broken_part(checkpoint_offset, "is not the first part");
  const uint32_t part_count = first->head.part_count;
  checkpoint.replay_from = first->head.replay_from;
  append_part(checkpoint, *first);
  for (uint32_t number = 1; number < part_count; ++number) {
    const uint64_t at = segment_end;
    if (at >= length) return broken_part(at, "is missing");
    QS_ASSIGN_OR_RETURN(std::optional<PartView> part,
                        read_checkpoint_part(store, at, segment_end, checkpoint.buffers, check));
    if (!part) return broken_part(at, "is not a checkpoint segment");
    if (part->head.part != number || part->head.part_count != part_count)
      return broken_part(at, "is part " + std::to_string(part->head.part) + " of " +
                                 std::to_string(part->head.part_count) + ", expected " +
                                 std::to_string(number) + " of " + std::to_string(part_count));
    if (part->head.replay_from != checkpoint.replay_from)
      return broken_part(at, "continues the log at another offset");
    append_part(checkpoint, *part);
  }

  if (checkpoint.replay_from < segment_end)
    return EngineError::invalid_checkpoint_payload(
        "replay_from_offset " + std::to_string(checkpoint.replay_from) +
        " is before checkpoint segment end " + std::to_string(segment_end));
  // A written checkpoint continues the log at its own segment end, inside the
  // store. An offset past the end would put the next append before it, and a
  // later open would start replay inside that append or skip it.
  QS_ASSIGN_OR_RETURN(const uint64_t store_length, store.length());
  if (checkpoint.replay_from > store_length)
    return EngineError::invalid_checkpoint_payload(
        "replay_from_offset " + std::to_string(checkpoint.replay_from) +
        " is past the end of the log " + std::to_string(store_length));
  QS_ASSIGN_OR_RETURN(EngineState state, restore_view(checkpoint));
  return None(LoadedCheckpoint{std::move(state), checkpoint.replay_from});
}

}  // namespace

// Each index payload is walked whole by the restore (the sorted load walks
// every payload and fails on a damaged one, and the one-by-one fallback
// reports what the walk reports), so a load that succeeds has checked them
// all without a walk of its own. A load that fails may have failed past the
// place where that walk would have reported a damaged payload first, so it
// is read again with the walks in place, which reports the first failure.
Result<std::optional<LoadedCheckpoint>> load_checkpoint(const ByteStore& store,
                                                        uint64_t checkpoint_offset,
                                                        uint32_t checkpoint_length) {
  auto loaded = load_checkpoint_checked(store, checkpoint_offset, checkpoint_length,
                                        IndexPayloadCheck::ByLoad);
  if (loaded.ok()) return loaded;
  return load_checkpoint_checked(store, checkpoint_offset, checkpoint_length,
                                 IndexPayloadCheck::Now);
}

}  // namespace quill
