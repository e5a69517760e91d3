#include "core/checkpoint.h"

#include <algorithm>
#include <span>

#include "core/pager.h"
#include "core/record/payload.h"
#include "core/util/bytes.h"
#include "core/util/crc32c.h"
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

Result<DecodedCheckpoint> decode_checkpoint_body(ByteReader& r, uint64_t replay_from) {
  DecodedCheckpoint out;
  out.replay_from = replay_from;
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
    out.rows.emplace_back(bytes);
  }

  QS_ASSIGN_OR_RETURN(std::string_view index_bytes, read_item(r));
  QS_ASSIGN_OR_RETURN(out.index_entries, decode_index_delta(index_bytes));
  if (!r.at_end())
    return EngineError::invalid_catalog_payload("trailing bytes in checkpoint payload");
  return out;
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
  uint16_t version = 0;
  if (!r.u16(version)) return checkpoint_eof();
  if (version != 0 && version != kCheckpointPartVersion)
    return EngineError::unsupported_version(0, version);
  uint64_t replay_from = 0;
  if (!r.u64(replay_from)) return checkpoint_eof();
  DecodedCheckpointPart out;
  if (version == kCheckpointPartVersion) {
    if (!r.u32(out.part) || !r.u32(out.part_count)) return checkpoint_eof();
    if (out.part >= out.part_count)
      return EngineError::invalid_catalog_payload("checkpoint part " + std::to_string(out.part) +
                                                  " of " + std::to_string(out.part_count));
  }
  QS_ASSIGN_OR_RETURN(out.body, decode_checkpoint_body(r, replay_from));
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

Result<EngineState> restore_checkpoint_state(const DecodedCheckpoint& checkpoint) {
  EngineState state;
  for (const CatalogEntry& entry : checkpoint.catalog_entries)
    QS_TRY(state.apply_catalog_entry(entry));
  for (const std::string& row : checkpoint.rows)
    QS_TRY(apply_record_payload(state, row, RecordSource::Checkpoint));
  for (const IndexEntry& entry : checkpoint.index_entries) QS_TRY(state.apply_index_entry(entry));
  return state;
}

namespace {

// Reads the checkpoint segment at `offset` and decodes it as a part; nothing
// when the segment there is not a checkpoint.
Result<std::optional<DecodedCheckpointPart>> read_checkpoint_part(const ByteStore& store,
                                                                  uint64_t offset,
                                                                  uint64_t& segment_end) {
  QS_ASSIGN_OR_RETURN(const SegmentInfo segment, read_segment_header(store, offset));
  if (segment.kind != SegmentKind::Checkpoint) return std::optional<DecodedCheckpointPart>();
  // The payload length is the header's (at most 64 MiB), not the superblock's.
  QS_ASSIGN_OR_RETURN(const std::string payload, read_segment_payload(store, segment));
  if (crc32c(payload.data(), payload.size()) != segment.payload_checksum)
    return EngineError::bad_segment_payload_checksum();
  segment_end = segment.end();
  QS_ASSIGN_OR_RETURN(DecodedCheckpointPart part, decode_checkpoint_part(payload));
  return std::optional<DecodedCheckpointPart>(std::move(part));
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

}  // namespace

Result<std::optional<LoadedCheckpoint>> load_checkpoint(const ByteStore& store,
                                                        uint64_t checkpoint_offset,
                                                        uint32_t checkpoint_length) {
  using None = std::optional<LoadedCheckpoint>;
  if (checkpoint_offset == 0 || checkpoint_length == 0) return None();
  QS_ASSIGN_OR_RETURN(uint64_t length, store.length());
  if (checkpoint_offset < kLogStart || checkpoint_offset >= length) return None();

  uint64_t segment_end = 0;
  QS_ASSIGN_OR_RETURN(std::optional<DecodedCheckpointPart> first,
                      read_checkpoint_part(store, checkpoint_offset, segment_end));
  if (!first) return None();
  if (first->part != 0) return broken_part(checkpoint_offset, "is not the first part");
  DecodedCheckpoint checkpoint = std::move(first->body);
  for (uint32_t number = 1; number < first->part_count; ++number) {
    const uint64_t at = segment_end;
    if (at >= length) return broken_part(at, "is missing");
    QS_ASSIGN_OR_RETURN(std::optional<DecodedCheckpointPart> part,
                        read_checkpoint_part(store, at, segment_end));
    if (!part) return broken_part(at, "is not a checkpoint segment");
    if (part->part != number || part->part_count != first->part_count)
      return broken_part(at, "is part " + std::to_string(part->part) + " of " +
                                 std::to_string(part->part_count) + ", expected " +
                                 std::to_string(number) + " of " +
                                 std::to_string(first->part_count));
    if (part->body.replay_from != checkpoint.replay_from)
      return broken_part(at, "continues the log at another offset");
    append_moved(checkpoint.catalog_entries, part->body.catalog_entries);
    append_moved(checkpoint.rows, part->body.rows);
    append_moved(checkpoint.index_entries, part->body.index_entries);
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
  QS_ASSIGN_OR_RETURN(EngineState state, restore_checkpoint_state(checkpoint));
  return None(LoadedCheckpoint{std::move(state), checkpoint.replay_from});
}

}  // namespace quill
