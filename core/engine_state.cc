#include "core/engine_state.h"

#include <cstring>

#include "core/record/payload.h"
#include "core/util/bytes.h"
#include "core/validation.h"

namespace quill {

// ---- RowTable ----------------------------------------------------------------

std::string RowTable::make_key(uint32_t collection_id, std::string_view primary_key) {
  std::string key;
  key.reserve(4 + primary_key.size());
  for (int shift = 24; shift >= 0; shift -= 8) key.push_back(static_cast<char>(collection_id >> shift));
  key.append(primary_key);
  return key;
}

uint32_t RowTable::collection_of(std::string_view key) {
  uint32_t id = 0;
  for (size_t i = 0; i < 4 && i < key.size(); ++i) id = (id << 8) | static_cast<unsigned char>(key[i]);
  return id;
}

namespace {

// Calls `fn` with the table key of (collection id, primary key), built on the
// stack for the usual short primary keys: a get or a put allocates nothing
// for its key.
template <class Fn>
auto with_table_key(uint32_t collection_id, std::string_view primary_key, Fn&& fn) {
  constexpr size_t kInline = 64;
  if (primary_key.size() > kInline - 4)
    return fn(std::string_view(RowTable::make_key(collection_id, primary_key)));
  char key[kInline];
  for (int i = 0; i < 4; ++i) key[i] = static_cast<char>(collection_id >> (24 - 8 * i));
  if (!primary_key.empty()) std::memcpy(key + 4, primary_key.data(), primary_key.size());
  return fn(std::string_view(key, 4 + primary_key.size()));
}

}  // namespace

const RowPtr* RowTable::lookup(uint32_t collection_id, std::string_view primary_key) const {
  return with_table_key(collection_id, primary_key, [this](std::string_view key) {
    // A short key is looked up as an inline key, whose compares are word
    // compares rather than calls to compare bytes.
    if (key.size() <= CompactKey::kInlineCapacity) return rows_.find(CompactKey(key));
    return rows_.find(key);
  });
}

const PackedRow* RowTable::find(uint32_t collection_id, std::string_view primary_key) const {
  const RowPtr* row = lookup(collection_id, primary_key);
  return row ? row->get() : nullptr;
}

RowPtr RowTable::find_ptr(uint32_t collection_id, std::string_view primary_key) const {
  const RowPtr* row = lookup(collection_id, primary_key);
  return row ? *row : nullptr;
}

void RowTable::put(uint32_t collection_id, std::string_view primary_key, RowPtr row) {
  with_table_key(collection_id, primary_key,
                 [&](std::string_view key) { rows_.set(CompactKey(key), std::move(row)); });
}

RowPtr RowTable::exchange(uint32_t collection_id, std::string_view primary_key, RowPtr row) {
  RowPtr replaced;
  with_table_key(collection_id, primary_key, [&](std::string_view key) {
    rows_.exchange(CompactKey(key), std::move(row), replaced);
  });
  return replaced;
}

bool RowTable::erase(uint32_t collection_id, std::string_view primary_key) {
  return with_table_key(collection_id, primary_key,
                        [this](std::string_view key) { return rows_.erase(key); });
}

size_t RowTable::count(uint32_t collection_id) const {
  size_t n = 0;
  for_each_in(collection_id, [&n](std::string_view, const RowPtr&) {
    ++n;
    return true;
  });
  return n;
}

// ---- EngineState ---------------------------------------------------------------

Status EngineState::apply_catalog_entry(const CatalogEntry& entry) {
  if (catalog.use_count() == 1) {
    // No other state shares this catalog (replay, a checkpoint restore, a
    // transaction's later changes): change it in place, so applying n
    // entries costs O(n log n) rather than a copy of the catalog each. Every
    // catalog is created as a non-const object (the member's initializer and
    // the copy below), so changing it through this pointer is sound.
    return const_cast<Catalog&>(*catalog).apply_entry(entry);
  }
  QS_TRY(catalog->check_entry(entry));
  auto next = std::make_shared<Catalog>(*catalog);
  QS_TRY(next->apply_entry(entry));
  catalog = std::move(next);
  return ok_status();
}

Status EngineState::apply_index_entry(const IndexEntry& entry) {
  // The key order matters only for an index that holds no entry yet; looking
  // it up in the catalog for every entry would cost a scan of the index list.
  return indexes.apply(entry, [this, &entry] {
    return catalog->index_key_order(entry.collection_id, entry.index_name);
  });
}

// ---- Record encoding -----------------------------------------------------------

Result<std::string> encode_row_record(const CollectionInfo& collection, const Row& row,
                                      RecordOp op) {
  const SchemaVersion& current = collection.current();
  const FieldDef* pk_def = current.primary_def();
  if (!collection.primary_field) return EngineError::no_primary_key(collection.id);
  if (!pk_def) return EngineError::primary_field_not_found(*collection.primary_field);
  const RowValue* pk_value = row.find(*collection.primary_field);
  if (!pk_value) return EngineError::row_missing_primary(*collection.primary_field);
  auto pk = as_scalar(*pk_value);
  if (!pk) return EngineError::record_payload_type_mismatch();

  const uint16_t version = current.record_version();
  static const RowValue kNull;
  std::vector<std::pair<const FieldDef*, const RowValue*>> entries;
  if (op != RecordOp::Delete) {
    for (const FieldDef* def : body_fields(version, current.fields, *collection.primary_field)) {
      const RowValue* value = value_at_path(row, def->path);
      if (!value) {
        if (!def->field_type.is_optional()) return EngineError::row_missing_field(def->path.joined());
        value = &kNull;
      }
      entries.emplace_back(def, value);
    }
  }
  return encode_record(version, collection.id, collection.current_version, op, *pk,
                       pk_def->field_type, entries);
}

Result<std::string> encode_row_record(const CollectionInfo& collection, const PackedRow& row,
                                      RecordOp op) {
  return encode_row_record(collection, row.unpack(), op);
}

// ---- Record application ----------------------------------------------------------

Result<PreparedRecord> prepare_record_payload(const EngineState& state, std::string_view payload,
                                              RecordSource source, RecordScratch* scratch) {
  if (payload.size() < 6) return EngineError::truncated_record_payload();
  // The collection is checked before the rest of the header is read, so a
  // record of an unknown collection is reported as such.
  const uint32_t collection_id =
      load_u32(reinterpret_cast<const unsigned char*>(payload.data()) + 2);
  const CollectionInfo* info = state.catalog->collection(collection_id);
  if (!info) return EngineError::unknown_collection(collection_id);
  if (!info->primary_field) return EngineError::no_primary_key(collection_id);
  QS_ASSIGN_OR_RETURN(RecordPeek peek, peek_record(payload));
  if (peek.schema_version > info->current_version)
    return EngineError::invalid_schema_version(info->current_version, peek.schema_version);
  const SchemaVersion* version = info->version(peek.schema_version);
  if (!version) return EngineError::invalid_schema_version(info->current_version, peek.schema_version);

  if (peek.schema_version < info->current_version && (peek.version == 1 || peek.version == 2) &&
      version->positional_count > info->current().positional_count) {
    const char* prefix = source == RecordSource::Replay ? "stale record schema_version "
                                                        : "checkpoint record schema_version ";
    return EngineError::invalid_catalog_payload(
        prefix + std::to_string(peek.schema_version) + " layout incompatible with catalog version " +
        std::to_string(info->current_version));
  }

  const FieldDef* pk_def = version->primary_def();
  if (!pk_def) return EngineError::primary_field_not_found(*info->primary_field);
  PreparedRecord out;
  if (scratch && peek.version == kRecordVersionPositional) {
    if (scratch->version != version) {
      scratch->version = version;
      scratch->always_valid =
          decoded_rows_always_valid(version->fields, *info->primary_field, pk_def->field_type);
    }
    if (scratch->always_valid) {
      QS_ASSIGN_OR_RETURN(PackedRecord record,
                          decode_record_packed(payload, pk_def->field_type, *info->primary_field,
                                               version->fields, scratch->decode));
      out.key = RowTable::make_key(peek.collection_id, scalar_key(record.primary_key));
      out.row = std::move(record.row);
      return out;
    }
  }
  QS_ASSIGN_OR_RETURN(DecodedRecord record,
                      decode_record(payload, pk_def->field_type, *info->primary_field,
                                    version->fields));
  out.key = RowTable::make_key(peek.collection_id, scalar_key(record.primary_key));
  if (record.op == RecordOp::Delete) return out;
  Row row = std::move(record.fields);
  row.set(*info->primary_field, RowValue(std::move(record.primary_key)));
  // A replayed row is checked against the schema version it was written
  // under: the handle that wrote it held exactly this row, even when a later
  // version (registered without rewriting rows) would refuse it.
  QS_TRY(validate_row(version->fields, *info->primary_field, pk_def->field_type, row));
  out.row = pack_row(row);
  return out;
}

Status apply_record_payload(EngineState& state, std::string_view payload, RecordSource source,
                            RecordScratch* scratch) {
  QS_ASSIGN_OR_RETURN(PreparedRecord record,
                      prepare_record_payload(state, payload, source, scratch));
  const uint32_t collection_id = RowTable::collection_of(record.key);
  const std::string_view primary_key = std::string_view(record.key).substr(4);
  if (!record.row) {
    state.rows.erase(collection_id, primary_key);
  } else {
    state.rows.put(collection_id, primary_key, std::move(record.row));
  }
  return ok_status();
}

}  // namespace quill
