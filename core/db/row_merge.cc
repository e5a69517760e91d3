/*
 * Prepares rows for the write path. lookup_collection resolves a collection whose current schema
 * defines its primary field, and prepare_row turns the resulting CollectionRef and an incoming row
 * into a validated stored form. In that form every declared field, and every declared child of an
 * object value, is present, with absent Optional ones stored as Null. prepare_row then encodes
 * that stored row as an insert record, computes its index entries and packs it.
 * held_remove_entries is the removal counterpart, keeping only the remove entries the index
 * confirms it holds.
 */
#include "core/db/row_merge.h"

#include "core/validation.h"

namespace quill {

namespace {

// Gives every Optional child that an Object value lacks an explicit Null, at
// every depth. The record codec writes each declared child of an object, so
// the stored row holds them all, exactly as a replay of its record rebuilds
// it (validation already accepts an absent Optional child).
void fill_absent_optional_children(const FieldType& type, RowValue& value) {
  // Walks the type and the value together. A value whose shape does not match its type is left
  // untouched, because validation has already judged it.
  switch (type.tag()) {
    case TypeTag::Optional:
      // A Null optional stays Null, so no children are added under it. A present value is filled
      // according to the inner type.
      if (!value.is_null()) fill_absent_optional_children(type.inner(), value);
      return;
    case TypeTag::List:
      if (!value.is_list()) return;
      for (RowValue& item : value.list().items) fill_absent_optional_children(type.inner(), item);
      return;
    case TypeTag::Object:
      if (!value.is_object()) return;
      for (const FieldDef& child : type.children()) {
        // Children are looked up by the first segment of their path. Present children are filled
        // recursively. An absent child is added, as Null, only when its type is optional; an
        // absent required child is left out.
        RowValue* member = value.object().find(child.path.first());
        if (member) {
          fill_absent_optional_children(child.field_type, *member);
        } else if (child.field_type.is_optional()) {
          value.object().set(child.path.first(), RowValue(Null{}));
        }
      }
      return;
    default:
      return;
  }
}

}  // namespace

Result<CollectionRef> lookup_collection(const EngineState& state, uint32_t collection_id) {
  const CollectionInfo* info = state.catalog->collection(collection_id);
  if (!info) return EngineError::unknown_collection(collection_id);
  // The order of checks fixes which error is reported. A collection with no primary field named
  // yields NoPrimaryKey. A primary name that the current schema does not define yields
  // PrimaryFieldNotFound.
  if (!info->primary_field) return EngineError::no_primary_key(collection_id);
  const SchemaVersion& current = info->current();
  const FieldDef* primary = current.primary_def();
  if (!primary) return EngineError::primary_field_not_found(*info->primary_field);
  return CollectionRef{info, &current, primary};
}

void place_at_path(Row& row, const FieldPath& path, RowValue value) {
  Object* current = &row;
  // Only intermediate segments are walked. For ["address", "city"], the loop finds or creates the
  // "address" object, then sets "city" on it. A one-segment path skips the loop and sets the value
  // on the row itself.
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    RowValue* member = current->find(path[i]);
    if (!member) {
      member = &current->set(path[i], RowValue(Object{}));
    } else if (!member->is_object()) {
      *member = RowValue(Object{});
    }
    current = &member->object();
  }
  current->set(path.last(), std::move(value));
}

Result<PreparedRow> prepare_row(const CollectionRef& c, Row row) {
  const FieldType& pk_type = c.primary->field_type;
  const std::string& pk_name = c.primary_name();
  // Primary key checks run before full validation, so a key error is reported even when other
  // fields are also wrong.
  if (!pk_type.is_primitive())
    return EngineError::validation(
        {}, "primary key field must use a primitive type (not optional/list/object/enum)");
  const RowValue* pk_value = row.find(pk_name);
  if (!pk_value) return EngineError::row_missing_primary(pk_name);
  if (pk_value->tag() != static_cast<uint8_t>(pk_type.tag()))
    return EngineError::validation({pk_name}, expected_scalar_message(pk_type.tag()));
  QS_TRY(validate_row(c.current->fields, pk_name, pk_type, row));

  PreparedRow prepared;
  // The primary key's byte form keys both the index entries and the held check in
  // held_remove_entries.
  prepared.primary_key = *as_scalar(*pk_value);
  prepared.primary_key_bytes = scalar_key(prepared.primary_key);

  // The stored row holds every declared field, and every declared child of
  // an object value; an absent Optional one is stored as Null.
  Row stored;
  // A flat schema keeps the incoming row as it is. It only adds Null for absent top-level fields
  // and fills nested optional children.
  if (c.current->flat) {
    stored = std::move(row);
    for (const FieldDef& def : c.current->fields) {
      if (RowValue* value = stored.find(def.path.first())) {
        fill_absent_optional_children(def.field_type, *value);
      } else {
        stored.set(def.path.first(), RowValue(Null{}));
      }
    }
  } else {
    // A non-flat schema builds a fresh row. It contains the primary key plus a copy of each
    // declared path, with missing paths as Null.
    stored.set(pk_name, RowValue(prepared.primary_key));
    for (const FieldDef& def : c.current->fields) {
      // Skipped because the primary key was already placed above, from the extracted scalar.
      if (&def == c.primary) continue;
      const RowValue* value = value_at_path(row, def.path);
      RowValue copy = value ? *value : RowValue(Null{});
      fill_absent_optional_children(def.field_type, copy);
      place_at_path(stored, def.path, std::move(copy));
    }
  }
  // The record and the index entries are both derived from the same stored row, so a replay of the
  // record rebuilds the row that gets indexed.
  QS_ASSIGN_OR_RETURN(prepared.record, encode_row_record(*c.info, stored, RecordOp::Insert));
  compute_index_entries(c.info->id, stored, prepared.primary_key_bytes, c.current->indexes,
                        IndexOp::Insert, prepared.inserts);
  prepared.stored = pack_row(stored);
  return prepared;
}

void held_remove_entries(const EngineState& state, uint32_t collection_id, const PackedRow& old_row,
                         std::string_view primary_key, const std::vector<IndexDef>& indexes,
                         std::vector<IndexEntry>& out) {
  // Every remove entry the old row would produce under the given indexes is computed first. Only
  // those that holds() confirms for this collection, index, kind, key and primary key are passed
  // on.
  std::vector<IndexEntry> candidates;
  compute_index_entries(collection_id, old_row, primary_key, indexes, IndexOp::Remove, candidates);
  for (IndexEntry& e : candidates)
    if (state.indexes.holds(collection_id, e.index_name, e.kind, e.key, e.primary_key))
      out.push_back(std::move(e));
}

}  // namespace quill
