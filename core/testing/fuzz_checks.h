// Checks shared by the fuzz targets that open whole databases.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/db/mod.h"
#include "core/image/image_layout.h"
#include "core/storage.h"
#include "core/image/superblock.h"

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

// Two opened databases hold the same state: the same collections (id, name,
// primary field, schema versions), the same rows under the same keys, and the
// same index entries.
inline void check_same_state(const Database& a, const Database& b) {
  auto view_a = a.view();
  auto view_b = b.view();
  if (!view_a.ok() || !view_b.ok()) std::abort();
  const EngineState& state_a = view_a->state();
  const EngineState& state_b = view_b->state();

  auto names_a = a.collection_names();
  auto names_b = b.collection_names();
  if (!names_a.ok() || !names_b.ok() || *names_a != *names_b) std::abort();
  const auto& collections_a = state_a.catalog->collections();
  const auto& collections_b = state_b.catalog->collections();
  if (collections_a.size() != collections_b.size()) std::abort();
  for (auto it_a = collections_a.begin(), it_b = collections_b.begin();
       it_a != collections_a.end(); ++it_a, ++it_b) {
    const CollectionInfo& info_a = *it_a->second;
    const CollectionInfo& info_b = *it_b->second;
    if (it_a->first != it_b->first || info_a.id != info_b.id || info_a.name != info_b.name ||
        info_a.primary_field != info_b.primary_field ||
        info_a.current_version != info_b.current_version ||
        info_a.versions.size() != info_b.versions.size())
      std::abort();
    for (auto va = info_a.versions.begin(), vb = info_b.versions.begin();
         va != info_a.versions.end(); ++va, ++vb)
      if (va->first != vb->first) std::abort();
  }

  // Rows are copied: the walk hands each row out as a tree built for the
  // visit alone.
  using RowAt = std::tuple<uint32_t, std::string, Row>;
  auto rows_of = [](const EngineState& state) {
    std::vector<RowAt> rows;
    state.rows.for_each([&](uint32_t collection_id, std::string_view key, const Row& row) {
      rows.emplace_back(collection_id, std::string(key), row);
    });
    return rows;
  };
  const std::vector<RowAt> rows_a = rows_of(state_a);
  const std::vector<RowAt> rows_b = rows_of(state_b);
  if (rows_a.size() != rows_b.size()) std::abort();
  for (size_t i = 0; i < rows_a.size(); ++i) {
    const auto& [id_a, key_a, row_a] = rows_a[i];
    const auto& [id_b, key_b, row_b] = rows_b[i];
    if (id_a != id_b || key_a != key_b || !(row_a == row_b)) std::abort();
  }

  if (state_a.indexes.all_entries() != state_b.indexes.all_entries()) std::abort();
}

// Whether a slot of `image` decodes with the largest generation. Updates
// saturate there and equal generations select slot A, so once A holds it no
// update can become current: a state only a crafted slot reaches, which the
// rules leave as it is.
inline bool has_saturated_slot(std::string_view image) {
  for (const uint64_t offset : {kSlotAOffset, kSlotBOffset}) {
    if (image.size() < offset + kSuperblockSize) continue;
    auto slot = decode_superblock(image.substr(offset, kSuperblockSize));
    if (slot.ok() && slot->generation == UINT64_MAX) return true;
  }
  return false;
}

// A writable auto-truncate open leaves an image a strict open accepts: it
// cuts a damaged tail and rewrites the anchor and superblock when it passed
// over what they name. A strict open of the image must then hold the same
// state as the database that wrote it.
inline void check_strict_reopen(const Database& db) {
  auto bytes = db.snapshot_bytes();
  if (!bytes.ok()) std::abort();
  if (has_saturated_slot(*bytes)) return;
  auto strict =
      Database::open_store(std::make_unique<VecStore>(std::move(*bytes)), RecoveryMode::Strict);
  if (!strict.ok()) {
    std::fprintf(stderr, "strict open after auto-truncate open failed: %s\n",
                 strict.error().message().c_str());
    std::abort();
  }
  check_same_state(db, **strict);
}

}  // namespace quill::fuzz
