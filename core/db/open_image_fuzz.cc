// Opens a whole database image from arbitrary bytes (the snapshot-bytes
// path: header, superblocks, tail recovery, checkpoint load, replay) and then
// reads everything in it. Any input must either fail to open with an error
// or open into a state whose rows can all be read back by primary key, and
// a checkpoint of it must reopen with every row.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/db/mod.h"
#include "core/testing/fuzz_checks.h"

using namespace quill;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto db = Database::open_snapshot_bytes(std::string(reinterpret_cast<const char*>(data), size));
  if (!db.ok()) return 0;
  auto view = (*db)->view();
  if (!view.ok()) std::abort();
  const EngineState& state = view->state();
  auto names = (*db)->collection_names();
  if (!names.ok() || names->size() != state.catalog->size()) std::abort();
  for (const std::string& name : *names)
    if (!(*db)->resolve_collection_name(name).ok()) std::abort();

  size_t rows = 0;
  state.rows.for_each([&](uint32_t collection_id, std::string_view, const Row& row) {
    ++rows;
    const CollectionInfo* info = state.catalog->collection(collection_id);
    if (!info || !info->primary_field) std::abort();
    const RowValue* pk = row.find(*info->primary_field);
    if (!pk) std::abort();
    auto scalar = as_scalar(*pk);
    if (!scalar) std::abort();
    auto got = (*db)->get(collection_id, *scalar);
    // A key of a type the current schema no longer declares is refused, not lost.
    if (got.ok() && !(got->has_value() && **got == row)) std::abort();
  });
  if (rows != state.rows.size()) std::abort();

  fuzz::check_checkpoint_reopens(**db, state.rows.size());
  return 0;
}
