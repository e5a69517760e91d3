#include "core/db/replay.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "core/catalog/codec.h"
#include "core/checkpoint.h"
#include "core/db/log_bytes.h"
#include "core/index.h"
#include "core/pager.h"

namespace quill {

namespace {

Result<uint64_t> read_marker(const LogBytes& log, const SegmentInfo& s) {
  std::string buffer;
  QS_ASSIGN_OR_RETURN(std::string_view payload, log.payload(s, buffer));
  return decode_txn_marker(payload);
}

// The strict walk from `from`. When `known` (the segments a walk of these
// same bytes found whole and checksum-correct, back to back) holds a
// segment at `from` and runs from there to the end of the store, the walk
// would find exactly those: they are taken instead of reading the log again.
Result<std::vector<SegmentInfo>> walk_from(const ByteStore& store, uint64_t from,
                                           const std::vector<SegmentInfo>* known) {
  if (known && !known->empty()) {
    QS_ASSIGN_OR_RETURN(const uint64_t end, store.length());
    const auto by_offset = [](const SegmentInfo& s, uint64_t offset) { return s.offset < offset; };
    const auto first = std::lower_bound(known->begin(), known->end(), from, by_offset);
    // Segments that end past the store's end were cut off since the walk.
    const auto stop = std::partition_point(first, known->end(),
                                           [end](const SegmentInfo& s) { return s.end() <= end; });
    if (first != known->end() && first->offset == from && stop != first &&
        std::prev(stop)->end() == end)
      return std::vector<SegmentInfo>(first, stop);
  }
  return list_segments(store, from);
}

// Picks the data segments that count. Only their places are kept; payloads
// are read again when applied, so replay never holds the whole log.
Result<std::vector<SegmentInfo>> select_committed(const LogBytes& log,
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
        QS_ASSIGN_OR_RETURN(begin_id, read_marker(log, s));
        staged.clear();
        in_txn = true;
        marker_seen = true;
        break;
      }
      case SegmentKind::TxnCommit: {
        QS_ASSIGN_OR_RETURN(uint64_t id, read_marker(log, s));
        if (!in_txn) return EngineError::invalid_txn_payload("TxnCommit outside transaction in replay");
        if (id != begin_id) return EngineError::invalid_txn_payload("TxnCommit txn_id mismatch in replay");
        committed.insert(committed.end(), staged.begin(), staged.end());
        staged.clear();
        in_txn = false;
        marker_seen = true;
        break;
      }
      case SegmentKind::Abort: {
        QS_TRY(read_marker(log, s));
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
                  EngineState& state, const std::vector<SegmentInfo>* known) {
  QS_ASSIGN_OR_RETURN(std::vector<SegmentInfo> segments, walk_from(store, from, known));
  const LogBytes log(store);
  QS_ASSIGN_OR_RETURN(std::vector<SegmentInfo> committed,
                      select_committed(log, segments, format_minor));
  segments = std::vector<SegmentInfo>();

  // The whole catalog is in place before any row is decoded, and the index
  // state comes from the logged deltas, not from the rows.
  std::string buffer;
  for (const SegmentInfo& s : committed) {
    if (s.kind != SegmentKind::Catalog) continue;
    QS_ASSIGN_OR_RETURN(std::string_view payload, log.payload(s, buffer));
    QS_ASSIGN_OR_RETURN(CatalogEntry entry, decode_catalog_entry(payload));
    QS_TRY(state.apply_catalog_entry(entry));
  }
  for (const SegmentInfo& s : committed) {
    if (s.kind != SegmentKind::IndexDelta) continue;
    QS_ASSIGN_OR_RETURN(std::string_view payload, log.payload(s, buffer));
    QS_ASSIGN_OR_RETURN(std::vector<IndexEntry> entries, decode_index_delta(payload));
    for (const IndexEntry& e : entries) QS_TRY(state.apply_index_entry(e));
  }
  // The catalog no longer changes: one scratch serves every record, so the
  // rows of a schema that needs no validation are decoded straight into
  // their packed form.
  RecordScratch scratch;
  for (const SegmentInfo& s : committed) {
    if (s.kind != SegmentKind::Record) continue;
    QS_ASSIGN_OR_RETURN(std::string_view payload, log.payload(s, buffer));
    QS_TRY(apply_record_payload(state, payload, RecordSource::Replay, &scratch));
  }
  return ok_status();
}

}  // namespace quill
