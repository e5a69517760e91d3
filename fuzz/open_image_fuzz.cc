// Opens a whole database image from arbitrary bytes (the snapshot-bytes
// path: header, superblocks, tail recovery, checkpoint load, replay) and then
// reads everything in it. Any input must either fail to open with an error
// or open into a state whose rows can all be read back by primary key; the
// image the open leaves (it cuts a damaged tail and rewrites the anchor and
// superblock when needed) must open strictly into the same state, and a
// checkpoint of it must reopen with every row.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/db/mod.h"
#include "core/testing/fuzz_checks.h"

using namespace quill;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto db = Database::open_snapshot_bytes(std::string(reinterpret_cast<const char*>(data), size));
  if (!db.ok()) return 0;
  fuzz::check_strict_reopen(**db);
  const size_t rows = fuzz::check_reads_everything(**db);
  fuzz::check_checkpoint_reopens(**db, rows);
  return 0;
}
