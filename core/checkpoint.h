// Transaction markers and checkpoints: the log's own bookkeeping payloads.
//
// A transaction marker (segment kinds 6 begin, 7 commit, 8 abort) carries the
// transaction id pairing a group's begin with its commit. A checkpoint
// (segment kind 4) carries the complete state of the database and the log
// offset where replay continues after loading it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/catalog/codec.h"
#include "core/engine_state.h"
#include "core/index.h"
#include "core/result.h"
#include "core/storage.h"

namespace quill {

// ---- Transaction markers ------------------------------------------------------
//
// TxnMarkerPayload, exactly 24 bytes, little-endian:
//   0   u16  version          0
//   2   u64  transaction id
//   10  u64  reserved         0 (not read)
//   18  u32  checksum         CRC-32C of bytes 0..18
//   22  u16  padding          0 (not read)
inline constexpr size_t kTxnMarkerSize = 24;

std::string encode_txn_marker(uint64_t txn_id);
void append_txn_marker(uint64_t txn_id, std::string& out);
Result<uint64_t> decode_txn_marker(std::string_view payload);

// ---- Checkpoints ------------------------------------------------------------------

inline constexpr uint32_t kMaxCheckpointEntries = 1048576;
inline constexpr uint64_t kMaxCheckpointItemBytes = 67108864;

struct CheckpointContent {
  std::vector<std::string> catalog_entries;  // encoded catalog payloads, in apply order
  std::vector<std::string> rows;             // encoded record payloads (insert)
  std::vector<IndexEntry> index_entries;     // every index entry, as inserts
};

struct DecodedCheckpoint {
  uint64_t replay_from = 0;
  std::vector<CatalogEntry> catalog_entries;
  std::vector<std::string> rows;  // record payloads, not yet decoded
  std::vector<IndexEntry> index_entries;
};

// CheckpointPayload, little-endian:
//   u16  version                      0
//   u64  replay-from offset           where replay continues after loading
//   u32  catalog entry count C        at most 1048576
//   C x (u32 length n <= 64 MiB, n bytes of one catalog payload)
//   u32  row count R                  at most 1048576
//   R x (u32 length n <= 64 MiB, n bytes of one record payload)
//   u32  index payload length n       at most 64 MiB
//   n bytes                           one index-delta payload holding every index entry
// Nothing follows the index payload.
std::string encode_checkpoint(uint64_t replay_from, const CheckpointContent& content);
Result<DecodedCheckpoint> decode_checkpoint(std::string_view payload);

// ---- Checkpoints in several segments ------------------------------------------------
//
// A checkpoint that does not fit one segment (more than 64 MiB of payload, or
// more than 1048576 entries in one of its lists) is written as one group:
// TxnBegin, then its parts as consecutive checkpoint segments, then
// TxnCommit. The superblock names the first part. Each part's payload
// (version 1, little-endian):
//   u16  version                      1
//   u64  replay-from offset           the same in every part: the group's end
//   u32  part number                  0, 1, ... in log order
//   u32  part count                   the same in every part
//   then the body of version 0: catalog entries, rows and one index payload,
//   each within the bounds above.
// The parts hold the lists of one checkpoint in order (catalog entries, then
// rows, then index entries), so reading them back concatenates each list.
// A reader that knows only version 0 refuses the first part with
// UnsupportedVersion, never taking a part for the whole; replay skips
// checkpoint segments inside groups as it skips them outside.
inline constexpr uint16_t kCheckpointPartVersion = 1;

// Which items of a content one part holds: [begin, end) of each list.
struct CheckpointRange {
  size_t catalog_begin = 0, catalog_end = 0;
  size_t rows_begin = 0, rows_end = 0;
  size_t index_begin = 0, index_end = 0;
};

std::string encode_checkpoint_part(uint64_t replay_from, uint32_t part, uint32_t part_count,
                                   const CheckpointContent& content, const CheckpointRange& range);

struct DecodedCheckpointPart {
  uint32_t part = 0;
  uint32_t part_count = 1;
  DecodedCheckpoint body;
};

// Decodes a checkpoint payload of version 0 (a whole checkpoint: part 0 of 1)
// or version 1 (one part). Errors as decode_checkpoint; a version-1 part
// whose number is not below its count fails with InvalidCatalogPayload.
Result<DecodedCheckpointPart> decode_checkpoint_part(std::string_view payload);

// The content of a checkpoint of `state`: per collection (ascending id) a
// create entry and one new-version entry per later version, each carrying
// the current definitions; every row as an insert record under its
// collection's current version; every index entry. Fails with `NoPrimaryKey`
// for a collection without primary field and with the validation error of a
// row that its collection's current version refuses (restoring it would
// fail). The content is built whatever its size: the checkpoint operation
// checks the state's counts against the readers' bounds first.
Result<CheckpointContent> build_checkpoint_content(const EngineState& state);

// Rebuilds an engine state from a decoded checkpoint: the result of applying
// its catalog entries, rows and index entries in order. Rows and index
// entries in the order a checkpoint is written (table order) are stored by
// one sorted build of each map; any other order is applied item by item.
Result<EngineState> restore_checkpoint_state(const DecodedCheckpoint& checkpoint);

struct LoadedCheckpoint {
  EngineState state;
  uint64_t replay_from = 0;
};

// Loads the checkpoint the superblock names; nothing when there is none at
// that place (offset or length 0, offset outside the log, not a checkpoint
// segment). A first part of several is followed by the others: each must
// be the next segment, a checkpoint with the right number, count and
// replay-from offset and a correct payload checksum (InvalidCatalogPayload
// "checkpoint part ..." or BadSegmentPayloadChecksum otherwise); the
// replay-from offset is checked against the end of the last part. The
// payloads are read in place (from the store's image where it holds one) and
// restored as `restore_checkpoint_state` restores a decoded checkpoint.
Result<std::optional<LoadedCheckpoint>> load_checkpoint(const ByteStore& store,
                                                        uint64_t checkpoint_offset,
                                                        uint32_t checkpoint_length);

}  // namespace quill
