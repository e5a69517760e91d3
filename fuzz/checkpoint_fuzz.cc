// Feeds arbitrary bytes to the checkpoint and transaction-marker readers.
//
// The first byte selects the reader: 0 a checkpoint payload, 1 a marker, 2 a
// marker whose checksum is first recomputed (so the checks after it are
// reached). What must hold:
//   - a checkpoint that decodes and restores gives a state whose own
//     checkpoint restores again, and a checkpoint of that second state has
//     the same bytes (a written checkpoint always loads, and writing is
//     stable);
//   - a marker that decodes is exactly 24 bytes of version 0, and encoding
//     its transaction id reads back the same id.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/checkpoint.h"
#include "core/util/bytes.h"
#include "core/util/crc32c.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void fuzz_checkpoint(std::string_view payload) {
  quill::Result<quill::DecodedCheckpoint> decoded = quill::decode_checkpoint(payload);
  if (!decoded.ok()) return;
  quill::Result<quill::EngineState> restored = quill::restore_checkpoint_state(decoded.value());
  if (!restored.ok()) return;
  check(restored->indexes.entry_count() <= decoded->index_entries.size());

  // A restored state may hold rows its collections' current versions refuse
  // (written under an older version); building its checkpoint then fails.
  quill::Result<quill::CheckpointContent> content = quill::build_checkpoint_content(restored.value());
  if (!content.ok()) return;
  const std::string first = quill::encode_checkpoint(decoded->replay_from, content.value());
  quill::Result<quill::DecodedCheckpoint> reread = quill::decode_checkpoint(first);
  check(reread.ok());
  quill::Result<quill::EngineState> second = quill::restore_checkpoint_state(reread.value());
  check(second.ok());
  check(second->rows.size() == restored->rows.size());
  check(second->indexes.all_entries() == restored->indexes.all_entries());
  quill::Result<quill::CheckpointContent> again = quill::build_checkpoint_content(second.value());
  check(again.ok());
  check(quill::encode_checkpoint(decoded->replay_from, again.value()) == first);
}

void fuzz_marker(std::string payload, bool fix_checksum) {
  if (fix_checksum && payload.size() >= 22) {
    auto* p = reinterpret_cast<unsigned char*>(payload.data());
    quill::store_u32(p + 18, quill::crc32c(p, 18));
  }
  quill::Result<uint64_t> id = quill::decode_txn_marker(payload);
  if (fix_checksum && payload.size() == quill::kTxnMarkerSize && payload[0] == 0 && payload[1] == 0)
    check(id.ok());
  if (!id.ok()) return;
  check(payload.size() == quill::kTxnMarkerSize);
  quill::Result<uint64_t> again = quill::decode_txn_marker(quill::encode_txn_marker(id.value()));
  check(again.ok() && again.value() == id.value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      fuzz_checkpoint(rest);
      break;
    case 1:
      fuzz_marker(std::string(rest), false);
      break;
    default:
      fuzz_marker(std::string(rest), true);
      break;
  }
  return 0;
}
