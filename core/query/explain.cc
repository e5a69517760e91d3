// The explain text of a plan.
#include <string>

#include "core/query/planner.h"
#include "core/query/value_text.h"

namespace quill {

namespace {

const char* kind_text(IndexKind kind) { return kind == IndexKind::Unique ? "Unique" : "NonUnique"; }

// Writes one bound line and picks the operator by inclusiveness. For example, an inclusive lower
// bound prints "  KeyRange lo >= " and an exclusive one prints "  KeyRange lo > ", each followed
// by the value's text.
void append_bound(std::string& out, const char* side, const KeyBound& bound, const char* exclusive,
                  const char* inclusive) {
  out += "  KeyRange ";
  out += side;
  out.push_back(' ');
  out += bound.inclusive ? inclusive : exclusive;
  out.push_back(' ');
  append_value_text(out, bound.value);
  out.push_back('\n');
}

// Writes the lines in a fixed order, ResidualFilter, then Limit, then OrderBy, each only when it
// is present.
void append_tail(std::string& out, const std::optional<Predicate>& residual,
                 const std::optional<uint64_t>& limit, const std::optional<OrderTerm>& order) {
  if (residual) {
    out += "  ResidualFilter ";
    append_predicate_text(out, *residual);
    out.push_back('\n');
  }
  if (limit) out += "  Limit " + std::to_string(*limit) + "\n";
  if (order) {
    out += "  OrderBy ";
    append_path_text(out, order->path);
    out += order->direction == SortDirection::Asc ? " Asc\n" : " Desc\n";
  }
}

}  // namespace

// A scan prints its own filter as a Filter line and passes no residual; index plans print their
// residual instead. Any plan that is neither a scan nor a lookup is read as a range plan through
// std::get.
std::string render_plan(const QueryPlan& plan) {
  std::string out = "Plan:\n";
  if (const auto* scan = std::get_if<CollectionScanPlan>(&plan)) {
    out += "  CollectionScan\n";
    if (scan->filter) {
      out += "  Filter ";
      append_predicate_text(out, *scan->filter);
      out.push_back('\n');
    }
    append_tail(out, std::nullopt, scan->limit, scan->order);
  } else if (const auto* lookup = std::get_if<IndexLookupPlan>(&plan)) {
    out += "  IndexLookup index=" + lookup->index_name + " kind=" + kind_text(lookup->kind) + "\n";
    append_tail(out, lookup->residual, lookup->limit, lookup->order);
  } else {
    const auto& range = std::get<IndexRangeLookupPlan>(plan);
    out += "  IndexRangeLookup index=" + range.index_name + " kind=" + kind_text(range.kind) + "\n";
    if (range.lower) append_bound(out, "lo", *range.lower, ">", ">=");
    if (range.upper) append_bound(out, "hi", *range.upper, "<", "<=");
    append_tail(out, range.residual, range.limit, range.order);
  }
  return out;
}

}  // namespace quill
