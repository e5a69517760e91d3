// Open-time recovery of a damaged log tail.
//
// A crash can leave the end of the log incomplete: a segment header cut
// short, a payload running past the end of the file, a payload whose
// checksum does not match, a transaction group without its commit, or (after
// a power cut on a file system that extended the file before the data
// reached the disk) a segment header of which at most the first bytes were
// written, followed by nothing but zero bytes to the end of the file.
// Before anything is replayed, the tail scan
// computes the safe end: the offset up to which the log is whole and every
// transaction closed. Strict opens refuse a file whose safe end lies before
// its end; auto-truncate opens cut the file there.
//
// Damage that is not a torn tail is never repaired: a damaged segment header
// with any non-zero byte after it fails every open, and so does a damaged segment that is
// followed by a whole, checksum-correct transaction group (that group was
// written, and synced, after the damaged data: the damage hit acknowledged
// data rather than an unfinished write).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/image/segment.h"
#include "core/result.h"
#include "core/storage.h"

namespace quill {

enum class RecoveryMode : uint8_t { Strict, AutoTruncate };

struct TailScan {
  uint64_t safe_end = 0;
  std::optional<std::string> reason;  // "torn_tail", "torn_tail_pre_v6", "uncommitted_transaction",
                                      // "txn_id_mismatch", "orphan_txn_commit"
  // The damage that stopped the walk (at `damage_offset`) is followed by a
  // whole transaction group: cutting would drop acknowledged writes.
  bool damage_before_whole_group = false;
  uint64_t damage_offset = 0;
  // The whole, checksum-correct segments the walk passed, in log order (it
  // stops at the first that is not), so that replay need not check them again.
  std::vector<SegmentInfo> whole_segments;
};

Result<TailScan> scan_log_tail(const ByteStore& store, uint64_t log_start, uint16_t format_minor);

struct RecoveryOutcome {
  uint64_t truncated_bytes = 0;
  std::optional<std::string> reason;
};

// Strict: a reason with a safe end below the length fails with
// `UncleanLogTail`. AutoTruncate: cuts the store to the safe end and syncs
// it, except when that would drop a whole group that follows the damage
// (then it fails with `UncleanLogTail` saying so, and changes nothing).
Result<RecoveryOutcome> apply_recovery(ByteStore& store, RecoveryMode mode, const TailScan& scan);

}  // namespace quill
