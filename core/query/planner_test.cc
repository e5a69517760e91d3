/*
 * Checks the planner end to end: each test builds a QuerySpec, plans it against a small index list
 * and compares the rendered explain text, so every case fixes both the chosen access and the
 * residual. A table of cases covers lookups, ranges, their priority inside an And, which value
 * kinds bound a range, and Or and nested And filters. Further tests cover limit and order
 * passthrough, which comparisons a range consumes, residual matching, same_predicate, and the
 * order of checks in explain_query.
 */
#include "core/query/planner.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/testing/error_text.h"

namespace quill {
namespace {

// Every test path has one segment, which renders as a one-element FieldPath list.
FieldPath path(std::string name) { return FieldPath::single(std::move(name)); }

// Builds leaf comparisons; the short helpers below fix the kind so each case reads like the filter
// it plans.
Predicate cmp(PredicateKind kind, const char* field, ScalarValue value) {
  return Predicate::comparison(kind, path(field), std::move(value));
}
Predicate eq(const char* field, ScalarValue v) { return cmp(PredicateKind::Eq, field, std::move(v)); }
Predicate lt(const char* field, ScalarValue v) { return cmp(PredicateKind::Lt, field, std::move(v)); }
Predicate lte(const char* field, ScalarValue v) { return cmp(PredicateKind::Lte, field, std::move(v)); }
Predicate gt(const char* field, ScalarValue v) { return cmp(PredicateKind::Gt, field, std::move(v)); }
Predicate gte(const char* field, ScalarValue v) { return cmp(PredicateKind::Gte, field, std::move(v)); }
// Only Int64 and String values can set a range bound, so cases that need other kinds build them
// inline.
ScalarValue i64(int64_t v) { return ScalarValue::int64(v); }
ScalarValue str(std::string v) { return ScalarValue::string(std::move(v)); }

// The two helpers differ only in kind, which decides priority between lookups inside an And.
IndexDef unique_on(const char* name, const char* field) {
  return IndexDef{name, path(field), IndexKind::Unique};
}
IndexDef non_unique_on(const char* name, const char* field) {
  return IndexDef{name, path(field), IndexKind::NonUnique};
}

// Plans and renders in one step. collection_id only fills the spec, since plan_query reads just
// the filter, limit and order.
std::string explain(const std::vector<IndexDef>& indexes, std::optional<Predicate> filter,
                    std::optional<uint64_t> limit = std::nullopt,
                    std::optional<OrderTerm> order = std::nullopt) {
  QuerySpec spec;
  spec.collection_id = 1;
  spec.filter = std::move(filter);
  spec.limit = limit;
  spec.order = std::move(order);
  return render_plan(plan_query(indexes, spec));
}

// An empty index list, so every plan built with it is a scan.
const std::vector<IndexDef> kNoIndexes;

// ---- Plans and their explain texts -------------------------------------------

struct PlanCase {
  // Label passed to SCOPED_TRACE, so a failing expectation names its case.
  const char* name;
  std::vector<IndexDef> indexes;
  std::optional<Predicate> filter;
  std::string text;
};

// The first plan line names the access. A residual line appears only when part of the filter
// remains, and a scan prints the whole filter instead.
TEST(PlannerTest, ChoosesAccessAndRendersIt) {
  // Traced examples. For And(eq b 1, eq a 2) with ua on a and nb on b, both children give lookups;
  // the unique one on a wins, leaving eq b 1. For And(gt a 1, eq b 2) with na on a and ub on b,
  // the unique lookup still outranks the range on a. For gte 1, gt 5, lt 50, lte 9, lte 9, every
  // comparison is folded and answered, so the answered And equals the filter and no residual is
  // printed.
  const std::vector<PlanCase> cases = {
      {"no filter scans", {unique_on("by_email", "email")}, std::nullopt,
       "Plan:\n  CollectionScan\n"},
      {"equality on a unique index is a lookup without residual",
       {unique_on("by_email", "email")},
       eq("email", str("a@b")),
       "Plan:\n  IndexLookup index=by_email kind=Unique\n"},
      {"equality on an unindexed field scans", {unique_on("by_email", "email")},
       eq("name", str("x")),
       "Plan:\n  CollectionScan\n  Filter Eq { path: FieldPath([\"name\"]), value: String(\"x\") }\n"},
      {"the first index on the path wins, whatever its kind",
       {non_unique_on("first", "a"), unique_on("second", "a")},
       eq("a", i64(1)),
       "Plan:\n  IndexLookup index=first kind=NonUnique\n"},
      {"the equality's value kind is not checked", {unique_on("by_a", "a")},
       eq("a", ScalarValue::float64(1.5)),
       "Plan:\n  IndexLookup index=by_a kind=Unique\n"},
      {"unique lookup beats the non-unique one, residual keeps the rest",
       {unique_on("ua", "a"), non_unique_on("nb", "b")},
       Predicate::all_of({eq("b", i64(1)), eq("a", i64(2))}),
       "Plan:\n  IndexLookup index=ua kind=Unique\n"
       "  ResidualFilter Eq { path: FieldPath([\"b\"]), value: Int64(1) }\n"},
      {"of two unique lookups the later one is used",
       {unique_on("ua", "a"), unique_on("ub", "b")},
       Predicate::all_of({eq("a", i64(1)), eq("b", i64(2))}),
       "Plan:\n  IndexLookup index=ub kind=Unique\n"
       "  ResidualFilter Eq { path: FieldPath([\"a\"]), value: Int64(1) }\n"},
      {"of two non-unique lookups the first one is used",
       {non_unique_on("na", "a"), non_unique_on("nb", "b")},
       Predicate::all_of({eq("a", i64(1)), eq("b", i64(2))}),
       "Plan:\n  IndexLookup index=na kind=NonUnique\n"
       "  ResidualFilter Eq { path: FieldPath([\"b\"]), value: Int64(2) }\n"},
      {"a range beats a non-unique lookup",
       {non_unique_on("na", "a"), non_unique_on("nb", "b")},
       Predicate::all_of({eq("a", i64(1)), gt("b", i64(2))}),
       "Plan:\n  IndexRangeLookup index=nb kind=NonUnique\n  KeyRange lo > Int64(2)\n"
       "  ResidualFilter Eq { path: FieldPath([\"a\"]), value: Int64(1) }\n"},
      {"a unique lookup beats a range", {non_unique_on("na", "a"), unique_on("ub", "b")},
       Predicate::all_of({gt("a", i64(1)), eq("b", i64(2))}),
       "Plan:\n  IndexLookup index=ub kind=Unique\n"
       "  ResidualFilter Gt { path: FieldPath([\"a\"]), value: Int64(1) }\n"},
      {"two bounds make one range without residual", {non_unique_on("by_age", "age")},
       Predicate::all_of({gt("age", i64(18)), lte("age", i64(65))}),
       "Plan:\n  IndexRangeLookup index=by_age kind=NonUnique\n  KeyRange lo > Int64(18)\n"
       "  KeyRange hi <= Int64(65)\n"},
      {"an inclusive bound on the same value keeps the exclusive one",
       {non_unique_on("by_age", "age")},
       Predicate::all_of({gt("age", i64(18)), lte("age", i64(65)), gte("age", i64(18))}),
       "Plan:\n  IndexRangeLookup index=by_age kind=NonUnique\n  KeyRange lo > Int64(18)\n"
       "  KeyRange hi <= Int64(65)\n"},
      {"the tighter bound wins on each side", {unique_on("by_age", "age")},
       Predicate::all_of({gte("age", i64(1)), gt("age", i64(5)), lt("age", i64(50)),
                          lte("age", i64(9)), lte("age", i64(9))}),
       "Plan:\n  IndexRangeLookup index=by_age kind=Unique\n  KeyRange lo > Int64(5)\n"
       "  KeyRange hi <= Int64(9)\n"},
      {"an exclusive upper bound replaces an inclusive one of the same value",
       {unique_on("by_age", "age")}, Predicate::all_of({lte("age", i64(9)), lt("age", i64(9))}),
       "Plan:\n  IndexRangeLookup index=by_age kind=Unique\n  KeyRange hi < Int64(9)\n"},
      {"a single comparison is a range", {unique_on("by_name", "name")},
       gte("name", str("m")),
       "Plan:\n  IndexRangeLookup index=by_name kind=Unique\n  KeyRange lo >= String(\"m\")\n"},
      {"a range on a Uint64 value scans", {unique_on("by_n", "n")},
       gt("n", ScalarValue::uint64(3)),
       "Plan:\n  CollectionScan\n  Filter Gt { path: FieldPath([\"n\"]), value: Uint64(3) }\n"},
      {"a range on a Float64 value scans", {unique_on("by_n", "n")},
       lt("n", ScalarValue::float64(0.5)),
       "Plan:\n  CollectionScan\n  Filter Lt { path: FieldPath([\"n\"]), value: Float64(0.5) }\n"},
      {"a range on a Timestamp value scans", {unique_on("by_t", "t")},
       gt("t", ScalarValue::timestamp(7)),
       "Plan:\n  CollectionScan\n  Filter Gt { path: FieldPath([\"t\"]), value: Timestamp(7) }\n"},
      {"the first index that yields a bound wins",
       {unique_on("by_a", "a"), unique_on("by_b", "b")},
       Predicate::all_of({gt("a", ScalarValue::uint64(1)), gt("b", i64(2))}),
       "Plan:\n  IndexRangeLookup index=by_b kind=Unique\n  KeyRange lo > Int64(2)\n"
       "  ResidualFilter Gt { path: FieldPath([\"a\"]), value: Uint64(1) }\n"},
      {"an or never uses an index", {unique_on("ua", "a"), unique_on("ub", "b")},
       Predicate::any_of({eq("a", i64(1)), eq("b", i64(2))}),
       "Plan:\n  CollectionScan\n  Filter Or([Eq { path: FieldPath([\"a\"]), value: Int64(1) }, "
       "Eq { path: FieldPath([\"b\"]), value: Int64(2) }])\n"},
      {"a child whose own plan is a range takes no part",
       {unique_on("ua", "a")},
       Predicate::all_of({Predicate::all_of({gt("a", i64(1))}), eq("b", i64(2))}),
       "Plan:\n  CollectionScan\n  Filter And([And([Gt { path: FieldPath([\"a\"]), value: Int64(1) }]), "
       "Eq { path: FieldPath([\"b\"]), value: Int64(2) }])\n"},
      {"a nested lookup keeps the whole filter as residual", {unique_on("ua", "a")},
       Predicate::all_of({Predicate::all_of({eq("a", i64(1))}), eq("b", i64(2))}),
       "Plan:\n  IndexLookup index=ua kind=Unique\n  ResidualFilter And([And([Eq { path: "
       "FieldPath([\"a\"]), value: Int64(1) }]), Eq { path: FieldPath([\"b\"]), value: Int64(2) "
       "}])\n"},
      {"an empty and scans with its filter", {unique_on("ua", "a")}, Predicate::all_of({}),
       "Plan:\n  CollectionScan\n  Filter And([])\n"},
  };
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares the full rendered text, including the newline after every line.
    EXPECT_EQ(explain(c.indexes, c.filter), c.text);
  }
}

// Limit and order take no part in choosing the access. They are copied unchanged into the scan,
// lookup and range plans and printed after any residual.
TEST(PlannerTest, LimitAndOrderAreCopiedIntoEveryPlan) {
  const OrderTerm asc{path("age"), SortDirection::Asc};
  const OrderTerm desc{FieldPath({"address", "city"}), SortDirection::Desc};
  // A limit with no filter still yields a scan, and the order prints as path then direction.
  EXPECT_EQ(explain(kNoIndexes, std::nullopt, 10, asc),
            "Plan:\n  CollectionScan\n  Limit 10\n  OrderBy FieldPath([\"age\"]) Asc\n");
  // A limit of 0 is carried through as a value rather than treated as absent.
  EXPECT_EQ(explain({unique_on("ua", "a")}, eq("a", i64(1)), 0, desc),
            "Plan:\n  IndexLookup index=ua kind=Unique\n  Limit 0\n"
            "  OrderBy FieldPath([\"address\", \"city\"]) Desc\n");
  // plan_query does no limit check of its own, so the maximum limit passes through. The range on
  // ua answers gt a 1, and the eq b 2 child, which has no index, becomes the residual.
  EXPECT_EQ(explain({unique_on("ua", "a")},
                    Predicate::all_of({gt("a", i64(1)), eq("b", i64(2))}), 1048576, asc),
            "Plan:\n  IndexRangeLookup index=ua kind=Unique\n  KeyRange lo > Int64(1)\n"
            "  ResidualFilter Eq { path: FieldPath([\"b\"]), value: Int64(2) }\n"
            "  Limit 1048576\n  OrderBy FieldPath([\"age\"]) Asc\n");
}

// ---- Range consumption: only what the bounds answer leaves the filter ----------

TEST(PlannerTest, EqualityBesideARangeOnTheSamePathStaysInTheResidual) {
  const std::vector<IndexDef> indexes = {non_unique_on("by_age", "age")};
  QuerySpec spec;
  // The equality does give a non-unique lookup on by_age, but the range is preferred over it. The
  // equality sets no bound, so only gt age 1 is answered.
  spec.filter = Predicate::all_of({eq("age", i64(5)), gt("age", i64(1))});
  const QueryPlan plan = plan_query(indexes, spec);
  // get_if returns null unless the plan is the range variant, so the ASSERT stops before the
  // residual is read.
  const auto* range = std::get_if<IndexRangeLookupPlan>(&plan);
  ASSERT_NE(range, nullptr);
  ASSERT_TRUE(range->residual.has_value());
  // Checks the residual structurally as well as through its rendered text.
  EXPECT_TRUE(same_predicate(*range->residual, eq("age", i64(5))));
  EXPECT_EQ(render_plan(plan),
            "Plan:\n  IndexRangeLookup index=by_age kind=NonUnique\n  KeyRange lo > Int64(1)\n"
            "  ResidualFilter Eq { path: FieldPath([\"age\"]), value: Int64(5) }\n");
}

TEST(PlannerTest, ComparisonsThatSetNoBoundStayInTheResidual) {
  const std::vector<IndexDef> indexes = {unique_on("by_age", "age")};
  // A Float64 value sets no bound; a String value does not compare with the
  // Int64 bound already set.
  EXPECT_EQ(explain(indexes, Predicate::all_of({gt("age", i64(1)),
                                                 lt("age", ScalarValue::float64(9.5))})),
            "Plan:\n  IndexRangeLookup index=by_age kind=Unique\n  KeyRange lo > Int64(1)\n"
            "  ResidualFilter Lt { path: FieldPath([\"age\"]), value: Float64(9.5) }\n");
  // Had the String comparison come first, it would have seeded the lower bound itself, and the
  // Int64 one would then be the comparison left unanswered.
  EXPECT_EQ(explain(indexes, Predicate::all_of({gt("age", i64(1)), gt("age", str("x"))})),
            "Plan:\n  IndexRangeLookup index=by_age kind=Unique\n  KeyRange lo > Int64(1)\n"
            "  ResidualFilter Gt { path: FieldPath([\"age\"]), value: String(\"x\") }\n");
}

// ---- Residual filter and predicate equality --------------------------------------

TEST(PlannerTest, ResidualDropsEveryEqualChild) {
  // The lookup answers the first equality, and residual_filter drops every child equal to it, so
  // the duplicate leaves no residual either.
  const std::vector<IndexDef> indexes = {unique_on("ua", "a")};
  EXPECT_EQ(explain(indexes, Predicate::all_of({eq("a", i64(1)), eq("a", i64(1))})),
            "Plan:\n  IndexLookup index=ua kind=Unique\n");
  // Three children leave two after the lookup, so the residual is rebuilt as an And in the
  // original order.
  EXPECT_EQ(explain(indexes, Predicate::all_of(
                                 {eq("a", i64(1)), eq("b", i64(2)), eq("c", str("z"))})),
            "Plan:\n  IndexLookup index=ua kind=Unique\n  ResidualFilter And([Eq { path: "
            "FieldPath([\"b\"]), value: Int64(2) }, Eq { path: FieldPath([\"c\"]), value: "
            "String(\"z\") }])\n");
}

TEST(PlannerTest, NaNEqualityNeverLeavesTheFilter) {
  // NaN is not equal to itself, so the matched equality is not dropped and
  // stays to be evaluated on every fetched row.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The lookup is still chosen, since lookup_for never inspects the value; only the residual step
  // keeps the equality.
  EXPECT_EQ(explain({unique_on("ux", "x")}, eq("x", ScalarValue::float64(nan))),
            "Plan:\n  IndexLookup index=ux kind=Unique\n"
            "  ResidualFilter Eq { path: FieldPath([\"x\"]), value: Float64(NaN) }\n");
}

// Leaves compare by kind, path and value; And and Or compare their children pairwise.
TEST(PredicateEqualityTest, ComparesKindsPathsValuesAndChildren) {
  EXPECT_TRUE(same_predicate(eq("a", i64(1)), eq("a", i64(1))));
  EXPECT_FALSE(same_predicate(eq("a", i64(1)), lt("a", i64(1))));
  EXPECT_FALSE(same_predicate(eq("a", i64(1)), eq("b", i64(1))));
  // Equal numbers of different kinds differ, because the tag check comes first.
  EXPECT_FALSE(same_predicate(eq("a", i64(1)), eq("a", ScalarValue::uint64(1))));
  // Float64 values compare with IEEE equality, so the two zeros match.
  EXPECT_TRUE(same_predicate(eq("a", ScalarValue::float64(-0.0)), eq("a", ScalarValue::float64(0.0))));
  EXPECT_TRUE(same_predicate(Predicate::all_of({eq("a", i64(1))}), Predicate::all_of({eq("a", i64(1))})));
  EXPECT_FALSE(same_predicate(Predicate::all_of({eq("a", i64(1))}), Predicate::any_of({eq("a", i64(1))})));
  // The child counts must match, so a duplicated child is not ignored.
  EXPECT_FALSE(same_predicate(Predicate::all_of({eq("a", i64(1))}),
                              Predicate::all_of({eq("a", i64(1)), eq("a", i64(1))})));
}

// ---- explain_query: the checks before planning --------------------------------------

TEST(ExplainQueryTest, ChecksLimitThenCollection) {
  // An empty EngineState holds no collections, so reaching the collection check fails. The first
  // expectation shows the limit is checked before it.
  EngineState state;
  QuerySpec spec;
  spec.collection_id = 7;
  spec.limit = 1048577;
  EXPECT_EQ(message_of(explain_query(state, spec)),
            "query error: query limit 1048577 exceeds maximum 1048576");
  // The maximum itself is allowed, so the failure moves on to the unknown collection.
  spec.limit = 1048576;
  EXPECT_EQ(message_of(explain_query(state, spec)), EngineError::unknown_collection(7).message());
}

}  // namespace
}  // namespace quill
