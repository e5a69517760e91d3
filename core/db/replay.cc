#include "core/db/replay.h"

#include <string>
#include <vector>

#include "core/catalog/codec.h"
#include "core/checkpoint.h"
#include "core/index.h"
#include "core/pager.h"

namespace quill {

namespace {

Result<std::string> read_payload(const ByteStore& store, const SegmentInfo& s) {
  return read_segment_payload(store, s);
}

Result<uint64_t> read_marker(const ByteStore& store, const SegmentInfo& s) {
  QS_ASSIGN_OR_RETURN(std::string payload, read_payload(store, s));
  return decode_txn_marker(payload);
}

// Picks the data segments that count. Only their places are kept; payloads
// are read again when applied, so replay never holds the whole log.
Result<std::vector<SegmentInfo>> select_committed(const ByteStore& store,
                                                  const std::vector<SegmentInfo>& segments,
                                                  uint16_t format_minor) {
  std::vector<SegmentInfo> committed;
  if (format_minor < 6) {
    for (const SegmentInfo& s : segments)
      if (is_data_kind(s.kind)) committed.push_back(s);
    return committed;
  }
  bool in_txn = false;
  bool marker_seen = false;
  uint64_t begin_id = 0;
  std::vector<SegmentInfo> staged;
  for (const SegmentInfo& s : segments) {
    if (is_data_kind(s.kind)) {
      if (in_txn) {
        staged.push_back(s);
      } else if (marker_seen) {
        return EngineError::invalid_txn_payload("unframed data segment in format minor 6");
      } else {
        committed.push_back(s);  // written before the image was raised to minor 6
      }
      continue;
    }
    switch (s.kind) {
      case SegmentKind::TxnBegin: {
        if (in_txn) return EngineError::invalid_txn_payload("nested TxnBegin in replay");
        QS_ASSIGN_OR_RETURN(begin_id, read_marker(store, s));
        staged.clear();
        in_txn = true;
        marker_seen = true;
        break;
      }
      case SegmentKind::TxnCommit: {
        QS_ASSIGN_OR_RETURN(uint64_t id, read_marker(store, s));
        if (!in_txn) return EngineError::invalid_txn_payload("TxnCommit outside transaction in replay");
        if (id != begin_id) return EngineError::invalid_txn_payload("TxnCommit txn_id mismatch in replay");
        committed.insert(committed.end(), staged.begin(), staged.end());
        staged.clear();
        in_txn = false;
        marker_seen = true;
        break;
      }
      case SegmentKind::Abort: {
        QS_TRY(read_marker(store, s));
        staged.clear();
        in_txn = false;
        marker_seen = true;
        break;
      }
      default:
        break;  // anchors, checkpoints and spill runs carry no data
    }
  }
  if (in_txn)
    return EngineError::invalid_txn_payload(
        "unclosed transaction at end of log (recovery should truncate)");
  return committed;
}

bool is_marker_kind(SegmentKind kind) {
  return kind == SegmentKind::TxnBegin || kind == SegmentKind::TxnCommit || kind == SegmentKind::Abort;
}

}  // namespace

Status raise_to_framed_minor(ByteStore& store, uint64_t log_start, uint16_t& minor) {
  if (minor < 6) {
    QS_ASSIGN_OR_RETURN(std::vector<SegmentInfo> segments, list_segments(store, log_start));
    for (const SegmentInfo& s : segments)
      if (is_marker_kind(s.kind))
        return EngineError::invalid_txn_payload("transaction marker in a log of format minor " +
                                                std::to_string(minor));
  }
  return raise_format_minor(store, minor, 6);
}

Status replay_log(const ByteStore& store, uint64_t from, uint16_t format_minor,
                  EngineState& state) {
  QS_ASSIGN_OR_RETURN(std::vector<SegmentInfo> segments, list_segments(store, from));
  QS_ASSIGN_OR_RETURN(std::vector<SegmentInfo> committed,
                      select_committed(store, segments, format_minor));

  // The whole catalog is in place before any row is decoded, and the index
  // state comes from the logged deltas, not from the rows.
  for (const SegmentInfo& s : committed) {
    if (s.kind != SegmentKind::Catalog) continue;
    QS_ASSIGN_OR_RETURN(std::string payload, read_payload(store, s));
    QS_ASSIGN_OR_RETURN(CatalogEntry entry, decode_catalog_entry(payload));
    QS_TRY(state.apply_catalog_entry(entry));
  }
  for (const SegmentInfo& s : committed) {
    if (s.kind != SegmentKind::IndexDelta) continue;
    QS_ASSIGN_OR_RETURN(std::string payload, read_payload(store, s));
    QS_ASSIGN_OR_RETURN(std::vector<IndexEntry> entries, decode_index_delta(payload));
    for (const IndexEntry& e : entries) QS_TRY(state.apply_index_entry(e));
  }
  for (const SegmentInfo& s : committed) {
    if (s.kind != SegmentKind::Record) continue;
    QS_ASSIGN_OR_RETURN(std::string payload, read_payload(store, s));
    QS_TRY(apply_record_payload(state, payload, RecordSource::Replay));
  }
  return ok_status();
}

}  // namespace quill
