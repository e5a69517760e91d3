/*
 * Table-driven checks of compare_schemas against one base collection. The base has an int64 id, a
 * string name with a min_length constraint, a top-level enum status, an optional list of enums
 * tags, an object address and the non-unique index by_name. Each case supplies proposed fields and
 * indexes and expects a change class, a reason text and the steps() result. Separate tests cover
 * the quoted path rendering and the precedence inside steps().
 */
#include "core/db/schema_compare.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/db/engine_test_support.h"

namespace quill {
namespace {

using testing_support::schema;
using Change = SchemaPlan::Change;

// Field snippets of the collection every case starts from.
const char* const kId = R"({"path":["id"],"type":"int64"})";
// The constraint here lets one case show that constraints are compared before types. Changing name
// to bytes drops the constraint, so the reason names constraints.
const char* const kName = R"({"path":["name"],"type":"string","constraints":[{"min_length":1}]})";
// A top-level enum only needs to keep every old variant. Adding "held" or swapping the order is
// Safe, while dropping "closed" breaks.
const char* const kStatus = R"({"path":["status"],"type":{"enum":["active","closed"]}})";
// This enum sits under optional and list, so it falls under the nested rule. There, adding "z"
// changes the variant list and breaks.
const char* const kTags = R"({"path":["tags"],"type":{"optional":{"list":{"enum":["x","y"]}}}})";
// Object members are compared for exact equality, so adding a "zip" member breaks.
const char* const kAddress = R"({"path":["address"],"type":{"object":[{"path":["city"],"type":"string"}]}})";
const char* const kByName = R"({"name":"by_name","path":["name"],"kind":"index"})";

// Joins already-rendered JSON snippets with commas. An empty vector gives "[]", which the "index
// removed" case uses.
std::string array_of(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
  return out + "]";
}

// Only fields and indexes are filled, the members compare_schemas reads from the current version.
SchemaVersion base_version() {
  testing_support::Schema s = schema(array_of({kId, kName, kStatus, kTags, kAddress}),
                                     array_of({kByName}));
  SchemaVersion v;
  v.fields = s.fields;
  v.indexes = s.indexes;
  return v;
}

// Safe and Breaking cases expect no steps, since steps() returns some only for NeedsMigration.
struct PlanCase {
  const char* what;
  std::vector<std::string> fields;
  std::vector<std::string> indexes;
  Change change;
  const char* reason;
  std::vector<std::string> steps;
};

TEST(SchemaCompareTest, ClassifiesChangesWithTheirReasonsAndSteps) {
  // The rules run in order and the first hit returns. In the last case, the new required field
  // (rule 3) is reported before the changed by_name kind (rule 4). In "fields swapped", the old
  // fields land at positions 0, 2, 1, …, and 1 < 2 breaks rule 2. Inserting "note" at position 1
  // keeps the old positions 0, 2, 3, 4, 5 increasing, so that case is Safe.
  const std::vector<PlanCase> cases = {
      {"unchanged", {kId, kName, kStatus, kTags, kAddress}, {kByName}, Change::Safe, "", {}},
      {"new required top-level field",
       {kId, kName, kStatus, kTags, kAddress, R"({"path":["total"],"type":"int64"})"},
       {kByName},
       Change::NeedsMigration,
       R"(new required field ["total"] needs backfill)",
       {"backfill_top_level_field:total"}},
      {"new optional field",
       {kId, kName, kStatus, kTags, kAddress, R"({"path":["total"],"type":{"optional":"int64"}})"},
       {kByName},
       Change::Safe,
       "",
       {}},
      {"new required nested field",
       {kId, kName, kStatus, kTags, kAddress, R"({"path":["extra","code"],"type":"string"})"},
       {kByName},
       Change::NeedsMigration,
       R"(new required field ["extra", "code"] needs backfill)",
       {"backfill_field_at_path:extra.code"}},
      {"new unique index",
       {kId, kName, kStatus, kTags, kAddress},
       {kByName, R"({"name":"by_status","path":["status"],"kind":"unique"})"},
       Change::NeedsMigration,
       "new unique index by_status needs rebuild/validation",
       {"rebuild_indexes"}},
      {"new non-unique index",
       {kId, kName, kStatus, kTags, kAddress},
       {kByName, R"({"name":"by_status","path":["status"],"kind":"index"})"},
       Change::Safe,
       "",
       {}},
      {"index removed", {kId, kName, kStatus, kTags, kAddress}, {}, Change::Safe, "", {}},
      {"index kind changed",
       {kId, kName, kStatus, kTags, kAddress},
       {R"({"name":"by_name","path":["name"],"kind":"unique"})"},
       Change::Breaking,
       "index changed: by_name",
       {}},
      {"index path changed",
       {kId, kName, kStatus, kTags, kAddress},
       {R"({"name":"by_name","path":["status"],"kind":"index"})"},
       Change::Breaking,
       "index changed: by_name",
       {}},
      {"top-level enum variant added",
       {kId, kName, R"({"path":["status"],"type":{"enum":["active","closed","held"]}})", kTags,
        kAddress},
       {kByName},
       Change::Safe,
       "",
       {}},
      {"top-level enum variants reordered",
       {kId, kName, R"({"path":["status"],"type":{"enum":["closed","active"]}})", kTags, kAddress},
       {kByName},
       Change::Safe,
       "",
       {}},
      {"top-level enum variant removed",
       {kId, kName, R"({"path":["status"],"type":{"enum":["active"]}})", kTags, kAddress},
       {kByName},
       Change::Breaking,
       R"(type changed for field ["status"])",
       {}},
      {"nested enum variant added",
       {kId, kName, kStatus, R"({"path":["tags"],"type":{"optional":{"list":{"enum":["x","y","z"]}}}})",
        kAddress},
       {kByName},
       Change::Breaking,
       R"(type changed for field ["tags"])",
       {}},
      {"optional element type changed",
       {kId, kName, kStatus, R"({"path":["tags"],"type":{"optional":{"list":"string"}}})", kAddress},
       {kByName},
       Change::Breaking,
       R"(type changed for field ["tags"])",
       {}},
      {"object member changed",
       {kId, kName, kStatus, kTags,
        R"({"path":["address"],"type":{"object":[{"path":["city"],"type":"string"},{"path":["zip"],"type":"string"}]}})"},
       {kByName},
       Change::Breaking,
       R"(type changed for field ["address"])",
       {}},
      {"primitive type changed",
       {R"({"path":["id"],"type":"uint64"})", kName, kStatus, kTags, kAddress},
       {kByName},
       Change::Breaking,
       R"(type changed for field ["id"])",
       {}},
      {"constraint changed",
       {kId, R"({"path":["name"],"type":"string","constraints":[{"min_length":2}]})", kStatus, kTags,
        kAddress},
       {kByName},
       Change::Breaking,
       R"(constraints changed for field ["name"])",
       {}},
      {"constraints changed before type",
       {kId, R"({"path":["name"],"type":"bytes"})", kStatus, kTags, kAddress},
       {kByName},
       Change::Breaking,
       R"(constraints changed for field ["name"])",
       {}},
      {"field removed",
       {kId, kStatus, kTags, kAddress},
       {},
       Change::Breaking,
       R"(field removed: ["name"])",
       {}},
      {"fields swapped",
       {kId, kStatus, kName, kTags, kAddress},
       {kByName},
       Change::Breaking,
       "field reorder breaks positional record encoding",
       {}},
      {"new field between old ones keeps order",
       {kId, R"({"path":["note"],"type":{"optional":"string"}})", kName, kStatus, kTags, kAddress},
       {kByName},
       Change::Safe,
       "",
       {}},
      {"new required field wins over a changed index",
       {kId, kName, kStatus, kTags, kAddress, R"({"path":["total"],"type":"int64"})"},
       {R"({"name":"by_name","path":["name"],"kind":"unique"})"},
       Change::NeedsMigration,
       R"(new required field ["total"] needs backfill)",
       {"backfill_top_level_field:total"}},
  };
  const SchemaVersion current = base_version();
  // Every case compares against the same base, and SCOPED_TRACE labels a failure with the case
  // name.
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::Schema proposed = schema(array_of(c.fields), array_of(c.indexes));
    SchemaPlan plan = compare_schemas(current, proposed.fields, proposed.indexes);
    EXPECT_EQ(plan.change, c.change);
    EXPECT_EQ(plan.reason, c.reason);
    // A one-segment backfill target gives backfill_top_level_field:total. ["extra", "code"] gives
    // backfill_field_at_path:extra.code, with segments joined by dots.
    EXPECT_EQ(plan.steps(), c.steps);
  }
}

TEST(SchemaCompareTest, FieldPathsInReasonsUseTheQuotedRendering) {
  EXPECT_EQ(render_path_list(FieldPath({"address", "city"})), R"(["address", "city"])");
  // Quotes, backslashes and newlines inside segments come out escaped.
  EXPECT_EQ(render_path_list(FieldPath({"we\"ird", "a\\b\n"})), R"(["we\"ird", "a\\b\n"])");

  SchemaVersion current;
  // A field name containing a quote checks that the removal reason uses the same quoted rendering.
  current.fields = schema(R"([{"path":["id"],"type":"int64"},{"path":["q\"x"],"type":"string"}])").fields;
  SchemaPlan plan = compare_schemas(current, schema(R"([{"path":["id"],"type":"int64"}])").fields, {});
  EXPECT_EQ(plan.reason, R"(field removed: ["q\"x"])");
}

// A plan whose migration needs neither a backfill nor a rebuild has no step.
TEST(SchemaCompareTest, StepsFollowTheBackfillTargetThenTheUniqueIndexText) {
  SchemaPlan plan{Change::NeedsMigration, "something else", std::nullopt};
  EXPECT_TRUE(plan.steps().empty());
  // With no backfill target, steps() falls back on the reason text containing "unique index".
  plan.reason = "new unique index x needs rebuild/validation";
  EXPECT_EQ(plan.steps(), std::vector<std::string>{"rebuild_indexes"});
  // A backfill target takes precedence over the unique-index reason text.
  plan.backfill_target = FieldPath({"a", "b", "c"});
  EXPECT_EQ(plan.steps(), std::vector<std::string>{"backfill_field_at_path:a.b.c"});
  // Any change other than NeedsMigration empties the steps, even with a target set.
  plan.change = Change::Breaking;
  EXPECT_TRUE(plan.steps().empty());
}

}  // namespace
}  // namespace quill
