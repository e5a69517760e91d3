// Preparing rows for the write path: collection look-up, validation, the
// stored form of a row, its record payload and its index entries.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/engine_state.h"
#include "core/index.h"
#include "core/record/payload.h"
#include "core/result.h"

namespace quill {

// A collection with a primary field that is a top-level field of its
// current schema.
struct CollectionRef {
  const CollectionInfo* info = nullptr;
  const SchemaVersion* current = nullptr;
  const FieldDef* primary = nullptr;
  const std::string& primary_name() const { return *info->primary_field; }
};

// Fails with `UnknownCollection`, `NoPrimaryKey` or `PrimaryFieldNotFound`.
Result<CollectionRef> lookup_collection(const EngineState& state, uint32_t collection_id);

struct PreparedRow {
  ScalarValue primary_key;
  std::string primary_key_bytes;
  RowPtr stored;                    // the row as it will be stored
  std::string record;               // record payload, op insert
  std::vector<IndexEntry> inserts;  // index entries of the new row
};

// Validates `row` against the collection's current schema and builds its
// stored form, record payload and index entries. Changes nothing.
Result<PreparedRow> prepare_row(const CollectionRef& collection, Row row);

// Places `value` at `path`, creating missing intermediate objects and
// replacing an intermediate value that is not an object by an empty one.
void place_at_path(Row& row, const FieldPath& path, RowValue value);

// Remove entries for the old row's index keys, limited to the keys the index
// actually holds for this primary key. (After a schema version added an
// index without a rebuild, an old row's key may be absent, or held by
// another row; removing it would break that row's entry.)
void held_remove_entries(const EngineState& state, uint32_t collection_id, const PackedRow& old_row,
                         std::string_view primary_key, const std::vector<IndexDef>& indexes,
                         std::vector<IndexEntry>& out);

}  // namespace quill
