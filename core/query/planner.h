// The planner: chooses between a full collection scan and an access through
// one secondary index, and renders the chosen plan as explain text.
//
// Planning is a pure function of the collection's index definitions and the
// query; it never fails. A predicate no index answers yields a scan.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/engine_state.h"
#include "core/index.h"
#include "core/query/query.h"
#include "core/record/field_type.h"
#include "core/result.h"

namespace quill {

struct CollectionScanPlan {
  std::optional<Predicate> filter;
  std::optional<uint64_t> limit;
  std::optional<OrderTerm> order;
};

struct IndexLookupPlan {
  std::string index_name;
  IndexKind kind = IndexKind::Unique;
  ScalarValue key;
  std::optional<Predicate> residual;
  std::optional<uint64_t> limit;
  std::optional<OrderTerm> order;
};

struct IndexRangeLookupPlan {
  std::string index_name;
  IndexKind kind = IndexKind::Unique;
  std::optional<KeyBound> lower;
  std::optional<KeyBound> upper;
  std::optional<Predicate> residual;
  std::optional<uint64_t> limit;
  std::optional<OrderTerm> order;
};

using QueryPlan = std::variant<CollectionScanPlan, IndexLookupPlan, IndexRangeLookupPlan>;

// Plans `spec` against the collection's index definitions (definition order).
QueryPlan plan_query(const std::vector<IndexDef>& indexes, const QuerySpec& spec);

// The explain text of a plan: "Plan:" and one two-space-indented line per
// element, every line ended by a newline.
std::string render_plan(const QueryPlan& plan);

// Checks the limit (`Query` error beyond `kMaxQueryLimit`) and the
// collection (`UnknownCollection`), plans and renders.
Result<std::string> explain_query(const EngineState& state, const QuerySpec& spec);

}  // namespace quill
