#include "core/db/recovery.h"

#include <algorithm>
#include <vector>

#include "core/checkpoint.h"
#include "core/db/log_bytes.h"
#include "core/pager.h"

namespace quill {

namespace {

// Whether every byte from `offset` to `end` is zero.
Result<bool> all_zero(const ByteStore& store, uint64_t offset, uint64_t end) {
  char buffer[8192];
  while (offset < end) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof buffer, end - offset));
    QS_TRY(store.read_at(offset, buffer, n));
    for (size_t i = 0; i < n; ++i)
      if (buffer[i] != 0) return false;
    offset += n;
  }
  return true;
}

// Whether the tail from a segment header that does not decode is what a
// torn write leaves when the file system extended the file but only the
// first bytes of the write (or none) reached the disk: nothing but zero
// bytes after the header, to the end of the file. Every segment this system
// writes has a payload with a non-zero byte (transaction ids start at 1,
// an anchor holds its own offset), so a damaged header followed by zeros
// is never followed by anything that was written whole.
Result<bool> zero_tail_after_header(const ByteStore& store, uint64_t offset, uint64_t length) {
  return all_zero(store, offset + kSegmentHeaderSize, length);
}

Result<uint64_t> read_marker(const LogBytes& log, const SegmentInfo& s) {
  std::string buffer;
  QS_ASSIGN_OR_RETURN(std::string_view payload, log.payload(s, buffer));
  return decode_txn_marker(payload);
}

// After a segment whose payload checksum failed, looks further for a whole,
// checksum-correct transaction group (a begin marker and the commit marker
// with its id). The look stops at the first segment that is not whole;
// nothing here fails the open.
bool whole_group_follows(const LogBytes& log, uint64_t offset, uint64_t length) {
  std::optional<uint64_t> open_id;
  while (offset < length && length - offset >= kSegmentHeaderSize) {
    auto header = log.header(offset);
    if (!header.ok()) return false;
    const SegmentInfo& s = *header;
    if (s.payload_length > length - offset - kSegmentHeaderSize) return false;
    auto crc = log.payload_checksum(s.payload_offset(), s.payload_length);
    if (!crc.ok()) return false;
    if (s.kind != SegmentKind::Checkpoint && s.kind != SegmentKind::SpillRun &&
        *crc != s.payload_checksum)
      return false;
    if (s.kind == SegmentKind::TxnBegin || s.kind == SegmentKind::TxnCommit) {
      auto id = read_marker(log, s);
      if (!id.ok()) return false;
      if (s.kind == SegmentKind::TxnBegin) {
        open_id = *id;
      } else if (open_id && *open_id == *id) {
        return true;
      }
    }
    offset = s.end();
  }
  return false;
}

// The size the scan's first reservation assumes per segment (a small
// record), and the most segments it reserves room for at once.
constexpr uint64_t kExpectedSegmentBytes = 128;
constexpr uint64_t kMaxReservedSegments = uint64_t{1} << 22;

}  // namespace

Result<TailScan> scan_log_tail(const ByteStore& store, uint64_t log_start, uint16_t format_minor) {
  QS_ASSIGN_OR_RETURN(uint64_t length, store.length());
  const LogBytes log(store);

  // Phase 1: walk whole, checksum-correct segments; stop at the first that is not.
  TailScan scan;
  std::vector<SegmentInfo>& segments = scan.whole_segments;
  // Room for as many segments as a log of small records holds, taken once:
  // growing the list by doubling would copy it and touch fresh pages at
  // each step. Only the entries used are touched.
  segments.reserve(static_cast<size_t>(
      std::min<uint64_t>(length / kExpectedSegmentBytes, kMaxReservedSegments)));
  bool damaged_checksum = false;
  uint64_t damaged_offset = 0;
  uint64_t damaged_end = 0;
  uint64_t offset = log_start;
  while (offset < length && length - offset >= kSegmentHeaderSize) {
    // A sound header in memory is taken as it is; anything else is read and
    // decoded the long way, which tells what is wrong with it.
    std::optional<SegmentInfo> sound = log.sound_header(offset);
    if (!sound) {
      auto header = log.header(offset);
      if (!header.ok()) {
        if (header.error().category() == ErrorCategory::Io) return std::move(header).error();
        // Zero bytes to the end of the file are space the file system
        // allocated for a write that never reached the disk: a torn tail.
        QS_ASSIGN_OR_RETURN(bool zeros, zero_tail_after_header(store, offset, length));
        if (zeros) break;
        return std::move(header).error();
      }
      sound = *header;
    }
    const SegmentInfo& s = *sound;
    if (s.payload_length > length - offset - kSegmentHeaderSize) break;
    // The walk does not compare the payload checksums of checkpoints and
    // spill runs (a checkpoint's is checked when it is loaded), so it reads
    // their payloads only where a read could fail.
    const bool compared = s.kind != SegmentKind::Checkpoint && s.kind != SegmentKind::SpillRun;
    if (compared || !log.in_memory(s.payload_offset(), s.payload_length)) {
      QS_ASSIGN_OR_RETURN(uint32_t crc,
                          log.payload_checksum(s.payload_offset(), s.payload_length));
      if (compared && crc != s.payload_checksum) {
        damaged_checksum = true;
        damaged_offset = s.offset;
        damaged_end = s.end();
        break;
      }
    }
    segments.push_back(s);
    offset = s.end();
  }

  if (format_minor < 6) {
    const uint64_t safe = segments.empty() ? log_start : segments.back().end();
    scan.safe_end = safe < length ? safe : length;
    if (safe < length) scan.reason = "torn_tail_pre_v6";
    return scan;
  }

  // Phase 2: every transaction must be closed.
  uint64_t safe = log_start;
  bool in_txn = false;
  uint64_t begin_offset = 0;
  uint64_t begin_id = 0;
  for (const SegmentInfo& s : segments) {
    switch (s.kind) {
      case SegmentKind::TxnBegin: {
        if (in_txn) {
          scan.safe_end = begin_offset;
          scan.reason = "uncommitted_transaction";
          return scan;
        }
        QS_ASSIGN_OR_RETURN(begin_id, read_marker(log, s));
        begin_offset = s.offset;
        in_txn = true;
        safe = s.offset;
        break;
      }
      case SegmentKind::TxnCommit: {
        QS_ASSIGN_OR_RETURN(uint64_t id, read_marker(log, s));
        if (!in_txn) {
          scan.safe_end = s.offset;
          scan.reason = "orphan_txn_commit";
          return scan;
        }
        if (id != begin_id) {
          scan.safe_end = begin_offset;
          scan.reason = "txn_id_mismatch";
          return scan;
        }
        in_txn = false;
        safe = s.end();
        break;
      }
      case SegmentKind::Abort: {
        QS_TRY(read_marker(log, s));
        in_txn = false;
        safe = s.end();
        break;
      }
      default:
        if (!in_txn) safe = s.end();
        break;
    }
  }
  if (in_txn) {
    scan.safe_end = begin_offset;
    scan.reason = "uncommitted_transaction";
  } else if (safe < length) {
    scan.safe_end = safe;
    scan.reason = "torn_tail";
  } else {
    scan.safe_end = length;
  }
  if (scan.reason && damaged_checksum) {
    scan.damage_before_whole_group = whole_group_follows(log, damaged_end, length);
    scan.damage_offset = damaged_offset;
  }
  return scan;
}

Result<RecoveryOutcome> apply_recovery(ByteStore& store, RecoveryMode mode, const TailScan& scan) {
  RecoveryOutcome outcome;
  QS_ASSIGN_OR_RETURN(uint64_t length, store.length());
  if (!scan.reason || scan.safe_end >= length) return outcome;
  if (mode == RecoveryMode::Strict) return EngineError::unclean_log_tail(*scan.reason, scan.safe_end);
  if (scan.damage_before_whole_group)
    return EngineError::unclean_log_tail_not_cut(*scan.reason, scan.safe_end, scan.damage_offset);
  outcome.truncated_bytes = length - scan.safe_end;
  outcome.reason = scan.reason;
  QS_TRY(store.set_length(scan.safe_end));
  QS_TRY(store.sync());
  return outcome;
}

}  // namespace quill
