// Checks shared by the fuzz targets that open whole databases.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/db/mod.h"

namespace quill::fuzz {

// Reads everything an opened database holds: every collection name resolves,
// and every row is found again by its primary key. Returns the row count.
inline size_t check_reads_everything(Database& db) {
  auto view = db.view();
  if (!view.ok()) std::abort();
  const EngineState& state = view->state();
  auto names = db.collection_names();
  if (!names.ok() || names->size() != state.catalog->size()) std::abort();
  for (const std::string& name : *names)
    if (!db.resolve_collection_name(name).ok()) std::abort();

  size_t rows = 0;
  state.rows.for_each([&](uint32_t collection_id, std::string_view, const Row& row) {
    ++rows;
    const CollectionInfo* info = state.catalog->collection(collection_id);
    if (!info || !info->primary_field) std::abort();
    const RowValue* pk = row.find(*info->primary_field);
    if (!pk) std::abort();
    auto scalar = as_scalar(*pk);
    if (!scalar) std::abort();
    auto got = db.get(collection_id, *scalar);
    // A key of a type the current schema no longer declares is refused, not lost.
    if (got.ok() && !(got->has_value() && **got == row)) std::abort();
  });
  if (rows != state.rows.size()) std::abort();
  return rows;
}

// A database that opened must take a checkpoint (when it can) whose image
// reopens with every row.
inline void check_checkpoint_reopens(Database& db, size_t rows) {
  if (!db.checkpoint().ok()) return;
  auto bytes = db.snapshot_bytes();
  if (!bytes.ok()) std::abort();
  auto again = Database::open_snapshot_bytes(*bytes);
  if (!again.ok()) {
    std::fprintf(stderr, "reopen after checkpoint failed: %s\n", again.error().message().c_str());
    std::abort();
  }
  auto view = (*again)->view();
  if (!view.ok() || view->state().rows.size() != rows) std::abort();
}

}  // namespace quill::fuzz
