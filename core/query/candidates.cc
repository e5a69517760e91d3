#include "core/query/candidates.h"

#include <optional>
#include <string>

#include "core/query/execute.h"
#include "core/query/value_access.h"
#include "core/schema_json.h"

namespace quill {

namespace {

const IndexDef* find_index(const CollectionInfo& collection, std::string_view name) {
  for (const IndexDef& index : collection.current().indexes)
    if (index.name == name) return &index;
  return nullptr;
}

// Fetches the row an index entry names and passes it on when it holds the
// indexed value (lookups only) and passes the residual filter.
class IndexedRowSink {
 public:
  IndexedRowSink(const EngineState& state, const CollectionInfo& collection,
                 std::string_view index_name, const std::optional<Predicate>& residual,
                 const CandidateVisitor& visit)
      : state_(state),
        collection_(collection),
        index_name_(index_name),
        residual_(residual),
        visit_(visit) {}

  void require_equal(const FieldPath* path, const ScalarValue* key) {
    key_path_ = path;
    key_ = key;
  }

  // Returns whether production goes on; a missing row stops it and is kept.
  bool take(std::string_view primary_key) {
    RowPtr row = state_.rows.find_ptr(collection_.id, primary_key);
    if (!row) {
      failure_ = EngineError::index_row_missing(std::string(index_name_), collection_.id);
      return false;
    }
    if (key_path_) {
      if (compare_stored(value_at_path(*row, *key_path_), *key_) != Ordering::Equal) return true;
    }
    if (residual_ && !predicate_holds(*residual_, *row)) return true;
    return visit_(primary_key, row);
  }

  Status finish() {
    if (failure_) return std::move(*failure_);
    return ok_status();
  }

 private:
  const EngineState& state_;
  const CollectionInfo& collection_;
  std::string_view index_name_;
  const std::optional<Predicate>& residual_;
  const CandidateVisitor& visit_;
  const FieldPath* key_path_ = nullptr;
  const ScalarValue* key_ = nullptr;
  std::optional<EngineError> failure_;
};

Status scan(const EngineState& state, const CollectionInfo& collection,
            const CollectionScanPlan& plan, const CandidateVisitor& visit) {
  const Predicate* filter = plan.filter ? &*plan.filter : nullptr;
  state.rows.for_each_in(collection.id, [&](std::string_view primary_key, const RowPtr& row) {
    if (filter && !predicate_holds(*filter, *row)) return true;
    return visit(primary_key, row);
  });
  return ok_status();
}

Status lookup(const EngineState& state, const CollectionInfo& collection,
              const IndexLookupPlan& plan, const CandidateVisitor& visit) {
  IndexedRowSink sink(state, collection, plan.index_name, plan.residual, visit);
  // Key bytes give equality of bits, not of values: -0.0 and +0.0 share a
  // key (and are equal), but a NaN key names rows no equality holds for, and
  // an Int64 key has the bytes of the Uint64 or Timestamp of the same bits.
  // Each fetched row is therefore checked against the key by value.
  const IndexDef* index = find_index(collection, plan.index_name);
  if (index) sink.require_equal(&index->path, &plan.key);
  const std::string key = scalar_key(plan.key);
  if (plan.kind == IndexKind::Unique) {
    if (std::optional<std::string_view> pk =
            state.indexes.unique_lookup(collection.id, plan.index_name, key))
      sink.take(*pk);
  } else {
    for (const std::string& pk : state.indexes.non_unique_lookup(collection.id, plan.index_name, key))
      if (!sink.take(pk)) break;
  }
  return sink.finish();
}

Status range(const EngineState& state, const CollectionInfo& collection,
             const IndexRangeLookupPlan& plan, bool descending, const CandidateVisitor& visit) {
  IndexedRowSink sink(state, collection, plan.index_name, plan.residual, visit);
  // Keys are read as values of the indexed field's declared type. Should the
  // index name no declared field, the kind of the bounds stands in for it.
  const IndexDef* index = find_index(collection, plan.index_name);
  const FieldType* declared =
      index ? resolve_index_path(index->path, collection.current().fields) : nullptr;
  const KeyBound& any_bound = plan.lower ? *plan.lower : *plan.upper;
  const FieldType fallback = FieldType::primitive(any_bound.value.tag());
  const FieldType& type = declared ? *declared : fallback;
  auto take = [&sink](std::string_view pk) { return sink.take(pk); };
  if (descending)
    state.indexes.range_scan_descending_until(collection.id, plan.index_name, plan.kind, type,
                                              plan.lower, plan.upper, take);
  else
    state.indexes.range_scan_until(collection.id, plan.index_name, plan.kind, type, plan.lower,
                                   plan.upper, take);
  return sink.finish();
}

}  // namespace

Status produce_candidates(const EngineState& state, const CollectionInfo& collection,
                          const QueryPlan& plan, const CandidateVisitor& visit) {
  if (const auto* p = std::get_if<CollectionScanPlan>(&plan)) return scan(state, collection, *p, visit);
  if (const auto* p = std::get_if<IndexLookupPlan>(&plan)) return lookup(state, collection, *p, visit);
  const auto& r = std::get<IndexRangeLookupPlan>(plan);
  if (!r.lower && !r.upper) return ok_status();  // the planner never builds one
  return range(state, collection, r, false, visit);
}

bool walks_in_order(const EngineState& state, const CollectionInfo& collection,
                    const QueryPlan& plan, const FieldPath& order_path) {
  // A range walk visits keys in value order, a non-unique key's primary keys
  // in byte order; a key's sort key orders as its value for the Int64 and
  // String keys such a walk reads.
  const auto* range = std::get_if<IndexRangeLookupPlan>(&plan);
  if (!range || (!range->lower && !range->upper)) return false;
  const IndexDef* index = find_index(collection, range->index_name);
  if (!index || !(index->path == order_path)) return false;
  const FieldType* declared = resolve_index_path(index->path, collection.current().fields);
  return declared &&
         state.indexes.scans_in_value_order(collection.id, range->index_name, *declared);
}

Status produce_in_order(const EngineState& state, const CollectionInfo& collection,
                        const QueryPlan& plan, SortDirection direction,
                        const CandidateVisitor& visit) {
  return range(state, collection, std::get<IndexRangeLookupPlan>(plan),
               direction == SortDirection::Desc, visit);
}

std::string_view plan_source_name(const CollectionInfo& collection, const QueryPlan& plan) {
  if (const auto* p = std::get_if<IndexLookupPlan>(&plan)) return p->index_name;
  if (const auto* p = std::get_if<IndexRangeLookupPlan>(&plan)) return p->index_name;
  return collection.primary_field ? std::string_view(*collection.primary_field) : std::string_view();
}

}  // namespace quill
