// Checks shared by the fuzz targets that open whole databases.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "core/db/mod.h"

namespace quill::fuzz {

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
