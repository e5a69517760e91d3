// The read path of the handle: the state reads use, name resolution and
// reading a row by primary key.
#include "core/db/mod.h"
#include "core/db/row_merge.h"
#include "core/util/unicode_space.h"

namespace quill {

// An unattached handle reads its own state and holds no snapshot. An attached handle takes the
// shared holder's current snapshot and moves the shared_ptr into the view, which keeps the state
// the pointer refers to alive for as long as the view lives. An attached handle without shared
// state fails with an Io error of kind Other.
Result<StateView> Database::view() const {
  if (!attached_) return StateView(&own_state(), nullptr);
  if (!shared_)
    return EngineError::io(IoKind::Other, "read-only attached handle missing shared state");
  std::shared_ptr<const LiveSnapshot> snapshot = shared_->current();
  const EngineState* state = &snapshot->state;
  return StateView(state, std::move(snapshot));
}

Result<uint32_t> Database::resolve_collection_name(std::string_view name) const {
  // Unicode whitespace is trimmed before the lookup, so " users " resolves like "users", and the
  // unknown-name error carries the trimmed name.
  const std::string_view trimmed = trim_unicode_whitespace(name);
  QS_ASSIGN_OR_RETURN(StateView v, view());
  auto id = v->catalog->id_by_name(trimmed);
  if (!id) return EngineError::unknown_collection_name(std::string(trimmed));
  return *id;
}

Result<std::shared_ptr<const CollectionInfo>> Database::collection_info(
    uint32_t collection_id) const {
  QS_ASSIGN_OR_RETURN(StateView v, view());
  auto it = v->catalog->collections().find(collection_id);
  if (it == v->catalog->collections().end()) return EngineError::unknown_collection(collection_id);
  return it->second;
}

// The comparison is by address: the result is true only when the current catalog holds this very
// CollectionInfo object, not an equal copy of it.
Result<bool> Database::holds_schema(uint32_t collection_id, const CollectionInfo& schema) const {
  QS_ASSIGN_OR_RETURN(StateView v, view());
  return v->catalog->collection(collection_id) == &schema;
}

Result<std::vector<std::string>> Database::collection_names() const {
  QS_ASSIGN_OR_RETURN(StateView v, view());
  return v->catalog->names();
}

Result<RowPtr> Database::get_stored(uint32_t collection_id, const ScalarValue& primary_key) const {
  QS_ASSIGN_OR_RETURN(StateView v, view());
  QS_ASSIGN_OR_RETURN(CollectionRef collection, lookup_collection(v.state(), collection_id));
  // A key whose tag differs from the primary field's type fails with a mismatch error instead of
  // reporting the row as absent.
  if (primary_key.tag() != collection.primary->field_type.tag())
    return EngineError::primary_key_type_mismatch(collection_id);
  return v->rows.find_ptr(collection_id, scalar_key(primary_key));
}

Result<std::optional<Row>> Database::get(uint32_t collection_id,
                                         const ScalarValue& primary_key) const {
  QS_ASSIGN_OR_RETURN(RowPtr row, get_stored(collection_id, primary_key));
  // A null row pointer means no row has that key, so the result is an empty optional rather than
  // an error.
  if (!row) return std::optional<Row>();
  return std::optional<Row>(row->unpack());
}

}  // namespace quill
