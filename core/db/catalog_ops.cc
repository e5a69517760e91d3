// Catalog operations: registering collections and schema versions, planning
// a schema change, backfilling a field and rebuilding indexes.
#include <algorithm>
#include <limits>
#include <optional>

#include "core/catalog/codec.h"
#include "core/db/delta_framing.h"
#include "core/db/mod.h"
#include "core/db/row_merge.h"
#include "core/db/schema_compare.h"
#include "core/pager.h"
#include "core/record/payload.h"
#include "core/util/unicode_space.h"

namespace quill {

namespace {

// Refuses, before anything is written, a field list that the catalog can
// store but that every row write would refuse, with the error the write
// would give:
//   - a field path declared twice: a row holds one value there, which the
//     writer checks against each declaration (so declarations that differ
//     fail every row);
//   - in a schema with a nested field, whose records store every field by
//     path, a path the record codec cannot store ("invalid field path").
Status check_fields_writable(const std::vector<FieldDef>& fields) {
  std::vector<const FieldPath*> paths;
  paths.reserve(fields.size());
  bool flat = true;
  for (const FieldDef& f : fields) {
    paths.push_back(&f.path);
    flat = flat && f.path.size() == 1;
  }
  std::sort(paths.begin(), paths.end(), [](const FieldPath* a, const FieldPath* b) { return *a < *b; });
  for (size_t i = 1; i < paths.size(); ++i)
    if (*paths[i] == *paths[i - 1])
      return EngineError::validation(paths[i]->segments(), "field path declared more than once");
  if (!flat)
    for (const FieldDef& f : fields) QS_TRY(check_by_path_field_path(f.path));
  return ok_status();
}

}  // namespace

Status Database::write_catalog_entry(const CatalogEntry& entry) {
  QS_TRY(check_entry_readable(entry));
  std::string payload = encode_catalog_entry(entry);
  // Checked here, not only when the group is written: inside a transaction
  // the entry would be taken now and refused at commit.
  QS_TRY(check_segment_payload_length(payload.size()));
  std::string framed;
  encode_segment(SegmentKind::Catalog, payload, framed);
  if (txn_) {
    QS_TRY(txn_->working.apply_catalog_entry(entry));
    return stage_or_write(framed, 1);
  }
  QS_TRY(committed_.catalog->check_entry(entry));
  QS_TRY(stage_or_write(framed, 1));
  QS_TRY(committed_.apply_catalog_entry(entry));
  publish();
  return ok_status();
}

Result<std::pair<uint32_t, uint32_t>> Database::register_collection(
    std::string_view name, std::vector<FieldDef> fields, std::string_view primary_field,
    std::vector<IndexDef> indexes) {
  QS_TRY(check_writes_allowed());
  QS_ASSIGN_OR_RETURN(std::string trimmed, check_collection_name(name));
  const std::string_view primary = trim_unicode_whitespace(primary_field);
  if (primary.empty()) return EngineError::invalid_collection_name();
  const bool declared = std::any_of(fields.begin(), fields.end(),
                                    [&](const FieldDef& f) { return f.path.is_single(primary); });
  if (!declared) return EngineError::primary_field_not_found(std::string(primary));
  QS_TRY(check_fields_writable(fields));

  const uint32_t id = write_state().catalog->next_collection_id();
  CatalogEntry entry = CreateCollection{id, std::move(trimmed), 1, std::move(fields),
                                        std::move(indexes), std::string(primary)};
  QS_TRY(write_catalog_entry(entry));
  return std::make_pair(id, uint32_t{1});
}

Result<SchemaPlan> Database::plan_schema_version(uint32_t collection_id,
                                                 const std::vector<FieldDef>& fields,
                                                 const std::vector<IndexDef>& indexes) const {
  QS_ASSIGN_OR_RETURN(StateView v, view());
  const CollectionInfo* info = v->catalog->collection(collection_id);
  if (!info) return EngineError::unknown_collection(collection_id);
  return compare_schemas(info->current(), fields, indexes);
}

Result<uint32_t> Database::register_schema_version(uint32_t collection_id,
                                                   std::vector<FieldDef> fields,
                                                   std::vector<IndexDef> indexes, bool force) {
  QS_TRY(check_writes_allowed());
  const CollectionInfo* info = write_state().catalog->collection(collection_id);
  if (!info) return EngineError::unknown_collection(collection_id);
  QS_TRY(check_fields_writable(fields));
  if (!force) {
    SchemaPlan plan = compare_schemas(info->current(), fields, indexes);
    if (plan.change == SchemaPlan::Change::Breaking)
      return EngineError::incompatible_schema_change(plan.reason);
    if (plan.change == SchemaPlan::Change::NeedsMigration)
      return EngineError::migration_required(plan.reason);
  }
  if (info->current_version == std::numeric_limits<uint32_t>::max())
    return EngineError::schema_version_exhausted();
  const uint32_t version = info->current_version + 1;
  CatalogEntry entry = NewSchemaVersion{collection_id, version, std::move(fields), std::move(indexes)};
  if (force) {
    QS_TRY(write_catalog_entry(entry));
    return version;
  }

  // A checked version rewrites every row under the new version in one
  // transaction (the caller's, or one begun here).
  const bool began_here = !txn_;
  if (began_here) QS_TRY(begin());
  auto rewrite = [&]() -> Status {
    QS_TRY(write_catalog_entry(entry));
    std::vector<RowPtr> rows;
    txn_->working.rows.for_each_in(collection_id, [&](std::string_view, const RowPtr& row) {
      rows.push_back(row);
      return true;
    });
    for (const RowPtr& row : rows) QS_TRY(insert(collection_id, row->unpack()));
    return ok_status();
  };
  // A failure inside the caller's transaction leaves its working state and
  // staged segments as they were before this call (the copy shares every
  // row and index entry, so it costs the staged bytes only).
  std::optional<TxnStaging> before;
  if (!began_here) before = *txn_;
  Status rewritten = rewrite();
  if (!rewritten.ok()) {
    if (began_here) {
      rollback();
    } else {
      *txn_ = std::move(*before);
    }
    return std::move(rewritten).error();
  }
  if (began_here) QS_TRY(commit());
  return version;
}

Status Database::backfill_field_at_path(uint32_t collection_id, const FieldPath& path,
                                        RowValue value) {
  QS_TRY(check_writes_allowed());
  const CollectionInfo* info = write_state().catalog->collection(collection_id);
  if (!info) return EngineError::unknown_collection(collection_id);
  const auto& fields = info->current().fields;
  if (std::none_of(fields.begin(), fields.end(), [&](const FieldDef& f) { return f.path == path; }))
    return EngineError::row_unknown_field(path.empty() ? std::string() : path.last());

  std::vector<RowPtr> rows;
  committed_.rows.for_each_in(collection_id, [&](std::string_view, const RowPtr& row) {
    rows.push_back(row);
    return true;
  });
  QS_TRY(begin());
  for (const RowPtr& row : rows) {
    if (value_at_path(*row, path)) continue;  // holds a value, or an explicit null
    Row filled = row->unpack();
    Status placed = set_at_path(filled, path, value);
    if (placed.ok()) placed = insert(collection_id, std::move(filled));
    if (!placed.ok()) {
      rollback();
      return placed;
    }
  }
  return commit();
}

Status Database::rebuild_indexes(uint32_t collection_id) {
  QS_TRY(check_writes_allowed());
  QS_ASSIGN_OR_RETURN(CollectionRef collection, lookup_collection(write_state(), collection_id));
  std::vector<IndexEntry> entries = write_state().indexes.collect(collection_id);
  const FieldType& pk_type = collection.primary->field_type;
  write_state().rows.for_each_in(collection_id, [&](std::string_view, const RowPtr& row) {
    const PackedValue pk_value = row->find(collection.primary_name());
    if (!pk_value || pk_value.tag() != static_cast<uint8_t>(pk_type.tag())) return true;
    const ScalarValue pk = to_scalar(pk_value.scalar());
    compute_index_entries(collection_id, *row, scalar_key(pk), collection.current->indexes,
                          IndexOp::Insert, entries);
    return true;
  });

  QS_TRY(begin());
  if (!entries.empty()) {
    std::string framed;
    const size_t count = frame_index_deltas(entries, framed);
    Status applied = stage_or_write(framed, count);
    for (size_t i = 0; applied.ok() && i < entries.size(); ++i)
      applied = txn_->working.apply_index_entry(entries[i]);
    if (!applied.ok()) {
      rollback();
      return applied;
    }
  }
  return commit();
}

}  // namespace quill
