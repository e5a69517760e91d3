// Replays a log built from arbitrary segment payloads with valid framing.
//
// A flipped byte in a stored image almost always fails a checksum, which
// keeps a plain image fuzzer near the surface. This target frames the
// payloads itself (correct headers and checksums), so the bytes reach the
// payload decoders, the transaction selection, the catalog, index and
// record application, and checkpoint loading.
//
// Input: a sequence of [kind: 1 byte][length: 2 bytes little-endian][payload].
// The first byte chooses the header's format minor (3..6). Afterwards the
// database is read back completely, and a checkpoint and reopen must keep
// every row. Logs of minors 3 to 5 hold no transaction markers.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/db/mod.h"
#include "core/testing/fuzz_checks.h"
#include "core/pager.h"

using namespace quill;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint16_t minor = static_cast<uint16_t>(3 + data[0] % 4);
  VecStore store;
  if (!initialize_empty_image(store).ok()) std::abort();
  std::string header = encode_header(minor);
  if (!store.write_at(0, header).ok()) std::abort();

  std::string log;
  size_t i = 1;
  while (i + 3 <= size) {
    const uint8_t kind = static_cast<uint8_t>(1 + data[i] % 9);
    const size_t length = static_cast<size_t>(data[i + 1] | (data[i + 2] << 8));
    i += 3;
    const size_t n = std::min(length, size - i);
    const auto payload = std::string_view(reinterpret_cast<const char*>(data + i), n);
    i += n;
    if (kind == static_cast<uint8_t>(SegmentKind::SpillRun)) continue;
    // Logs of minors 3 to 5 predate transaction markers; the open that
    // raises such a log to minor 6 reads every marker in it.
    if (minor < 6 && kind >= static_cast<uint8_t>(SegmentKind::TxnBegin)) continue;
    encode_segment(static_cast<SegmentKind>(kind), payload, log);
  }
  if (!append_encoded(store, log).ok()) return 0;

  auto db = Database::open_snapshot_bytes(store.bytes());
  if (!db.ok()) return 0;
  auto view = (*db)->view();
  if (!view.ok()) std::abort();
  const EngineState& state = view->state();
  state.rows.for_each([&](uint32_t collection_id, std::string_view, const Row& row) {
    const CollectionInfo* info = state.catalog->collection(collection_id);
    if (!info || !info->primary_field || !row.find(*info->primary_field)) std::abort();
  });
  fuzz::check_checkpoint_reopens(**db, state.rows.size());
  return 0;
}
