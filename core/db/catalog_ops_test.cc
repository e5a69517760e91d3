/*
 * Tests for the catalog operations on Database: registering collections and schema versions,
 * planning a change, backfilling a field, rebuilding indexes, and splitting index deltas into
 * segments. Most tests start from users_db, which registers "users" as collection 1 and inserts
 * numbered rows. To prove that a refused call wrote nothing, a test records store_length before
 * the call and compares it afterwards. To check how a write was grouped, a test lists the log
 * segments after a mark and compares their kinds, for example TxnBegin, Catalog, TxnCommit, Anchor
 * for a lone catalog entry. Reopen tests use files in the temp dir, so they also cover checkpoints
 * and compaction.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/db/delta_framing.h"
#include "core/db/engine_test_support.h"
#include "core/testing/temp_dir.h"

namespace quill {
namespace {

using namespace testing_support;

// Two fields: id, an int64 used as the primary field, and name, a string with min_length 1.
// users_plus relies on this text ending in the closing bracket.
const char* const kUsersJson =
    R"([{"path":["id"],"type":"int64"},{"path":["name"],"type":"string","constraints":[{"min_length":1}]}])";
// The users schema with one more field appended.
std::string users_plus(const std::string& field_json) {
  // Copy the base schema, then drop its closing bracket so another element can be appended. For
  // example, users_plus("{X}") yields the two users fields followed by {X}.
  std::string json = kUsersJson;
  json.pop_back();
  return json + "," + field_json + "]";
}

// Holds only id and name. Under a later version with more fields, those fields are absent from the
// row rather than null.
Row user(int64_t id, std::string name) {
  return row({{"id", RowValue(id)}, {"name", RowValue(std::move(name))}});
}

// On a failed length the test records a failure and returns 0, so the equality checks that follow
// still run.
uint64_t store_length(const Database& db) {
  auto length = db.store().length();
  EXPECT_TRUE(length.ok());
  return length.ok() ? *length : 0;
}

// Fixture with helpers that create the users collection and read its schema version.
class CatalogOpsTest : public TempDirTest {
 protected:
  // An in-memory database holding "users" (id 1) with rows 1..n.
  std::unique_ptr<Database> users_db(int n, std::string_view indexes_json = "") {
    // In a fresh database the first collection gets id 1, and every helper and test below relies
    // on that id. When indexes_json is given, the indexes are declared at registration, so the
    // inserts fill them.
    std::unique_ptr<Database> db = open_memory();
    Schema s = schema(kUsersJson, indexes_json);
    auto reg = db->register_collection("users", s.fields, "id", s.indexes);
    EXPECT_TRUE(reg.ok()) << reg.error().message();
    for (int i = 1; i <= n; ++i) {
      Status inserted = db->insert(1, user(i, "user" + std::to_string(i)));
      EXPECT_TRUE(inserted.ok()) << inserted.error().message();
    }
    return db;
  }

  // Always targets collection 1. With force, the schema plan is skipped and no rows are rewritten;
  // without force, every row is rewritten under the new version.
  static Result<uint32_t> new_version(Database& db, const std::string& fields_json, bool force,
                                      std::string_view indexes_json = "") {
    Schema s = schema(fields_json, indexes_json);
    return db.register_schema_version(1, s.fields, s.indexes, force);
  }

  // Returns 0 for an unknown collection, which can never be a real version because registration
  // starts at 1.
  static uint32_t current_version(const Database& db, uint32_t id = 1) {
    auto info = info_of(db, id);
    return info ? info->current_version : 0;
  }
};

TEST_F(CatalogOpsTest, RegistrationNumbersCollectionsAndVersions) {
  std::unique_ptr<Database> db = open_memory();
  Schema s = schema(kUsersJson);
  // The padded primary name is accepted because register_collection trims Unicode whitespace
  // before matching it against the single-segment field paths.
  auto first = db->register_collection("users", s.fields, " id ", s.indexes);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(*first, std::make_pair(1u, 1u));
  auto second = db->register_collection("orders", s.fields, "id", s.indexes);
  ASSERT_TRUE(second.ok());
  // Ids come from next_collection_id, so the second collection gets 2. Every collection starts at
  // version 1.
  EXPECT_EQ(*second, std::make_pair(2u, 1u));
  EXPECT_EQ(info_of(*db, 1)->primary_field, "id");

  // A checked version with an unchanged schema passes the plan. On an empty collection the rewrite
  // inserts no rows, and the version becomes 2.
  auto checked = db->register_schema_version(1, s.fields, s.indexes, false);
  ASSERT_TRUE(checked.ok()) << checked.error().message();
  EXPECT_EQ(*checked, 2u);
  // Collection 2 also moves to version 2, since each collection numbers its own versions.
  auto forced = db->register_schema_version(2, s.fields, s.indexes, true);
  ASSERT_TRUE(forced.ok());
  EXPECT_EQ(*forced, 2u);
  EXPECT_EQ(current_version(*db, 1), 2u);
  EXPECT_EQ(current_version(*db, 2), 2u);
}

TEST_F(CatalogOpsTest, RefusedRegistrationWritesNothing) {
  struct Case {
    std::string name;
    std::string fields_json;
    std::string primary;
    std::string message;
  };
  const std::string nested =
      R"([{"path":["id"],"type":"int64"},{"path":["address","city"],"type":"string"}])";
  // The 1024-byte name fails while a 1023-byte one succeeds below. A blank primary is reported as
  // an invalid collection name, because it is refused right after trimming. A nested primary is
  // not single-segment, so it reads as not found. " users " clashes with "users" once trimmed.
  const std::vector<Case> cases = {
      {std::string(1024, 'n'), kUsersJson, "id", "schema error: invalid collection name"},
      {" \t ", kUsersJson, "id", "schema error: invalid collection name"},
      {"other", kUsersJson, "   ", "schema error: invalid collection name"},
      {"other", kUsersJson, "missing",
       R"(schema error: primary field "missing" not found as a top-level field)"},
      {"other", nested, "address.city",
       R"(schema error: primary field "address.city" not found as a top-level field)"},
      {" users ", kUsersJson, "id", R"(schema error: duplicate collection name: "users")"},
  };
  // users_db(0) writes exactly one catalog segment and no rows.
  std::unique_ptr<Database> db = users_db(0);
  const uint64_t length = store_length(*db);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto reg = db->register_collection(c.name, schema(c.fields_json).fields, c.primary, {});
    ASSERT_FALSE(reg.ok());
    EXPECT_EQ(reg.error().message(), c.message);
    // The length is unchanged because every case is refused before write_catalog_entry is reached.
    EXPECT_EQ(store_length(*db), length);
    EXPECT_EQ(db->collection_names()->size(), 1u);
  }
  // The log holds the one catalog segment of "users".
  size_t catalog_segments = 0;
  for (const SegmentInfo& s : log_segments(db->store()))
    catalog_segments += s.kind == SegmentKind::Catalog;
  EXPECT_EQ(catalog_segments, 1u);

  // Trimming leaves a 1023-byte name, which is accepted. It takes id 2, so none of the refused
  // attempts used up an id.
  auto longest = db->register_collection(" " + std::string(1023, 'n') + " ",
                                         schema(kUsersJson).fields, "id", {});
  ASSERT_TRUE(longest.ok()) << longest.error().message();
  EXPECT_EQ(longest->first, 2u);
}

// Schemas that every write would refuse are refused when they are
// registered, as a collection or as a new version, with the writer's
// message, and nothing is written.
TEST_F(CatalogOpsTest, SchemasNoWriteCouldSatisfyAreRefusedAtRegistration) {
  // Appends a String field at the given path after id and name, so the new field is element 2.
  auto with_field = [](FieldPath path) {
    std::vector<FieldDef> defs = schema(kUsersJson).fields;
    defs.push_back(FieldDef{std::move(path), FieldType::primitive(TypeTag::String), {}});
    return defs;
  };
  struct Case {
    const char* name;
    std::vector<FieldDef> fields;
    std::string message;
  };
  // The first two cases hit the duplicate check on sorted paths; in the nested case the two
  // declarations even differ in type. The last three need the by-path check. In the last case the
  // long name is top-level, so it would be skipped in an all-flat schema, but the nested a.b field
  // makes the schema non-flat and every path is then checked.
  const std::vector<Case> cases = {
      {"a top-level path twice", with_field(FieldPath::single("name")),
       "validation error at name: field path declared more than once"},
      {"a nested path twice",
       [&] {
         auto defs = with_field(FieldPath({"address", "city"}));
         defs.push_back(FieldDef{FieldPath({"address", "city"}), FieldType::primitive(TypeTag::Int64), {}});
         return defs;
       }(),
       "validation error at address.city: field path declared more than once"},
      {"256 segments", with_field(FieldPath(std::vector<std::string>(256, "s"))),
       "schema error: invalid field path"},
      {"a nested segment of 65536 bytes", with_field(FieldPath({"a", std::string(65536, 'x')})),
       "schema error: invalid field path"},
      {"a long top-level name beside a nested path",
       [&] {
         auto defs = with_field(FieldPath::single(std::string(65536, 'x')));
         defs.push_back(FieldDef{FieldPath({"a", "b"}), FieldType::primitive(TypeTag::String), {}});
         return defs;
       }(),
       "schema error: invalid field path"},
  };
  std::unique_ptr<Database> db = users_db(1);
  const uint64_t length = store_length(*db);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reg = db->register_collection("other", c.fields, "id", {});
    EXPECT_EQ(reg.ok() ? "ok" : reg.error().message(), c.message);
    // The field check runs before the force branch, so a forced version is refused with the same
    // message as a checked one.
    for (bool force : {false, true}) {
      auto version = db->register_schema_version(1, c.fields, {}, force);
      EXPECT_EQ(version.ok() ? "ok" : version.error().message(), c.message);
    }
    EXPECT_EQ(store_length(*db), length);
    EXPECT_EQ(current_version(*db), 1u);
  }
  EXPECT_EQ(db->collection_names()->size(), 1u);

  // At the limits everything registers and rows are written.
  std::vector<FieldDef> widest = with_field(FieldPath(std::vector<std::string>(255, "s")));
  widest.push_back(FieldDef{FieldPath({"a", std::string(65535, 'x')}), FieldType::primitive(TypeTag::Int64), {}});
  auto reg = db->register_collection("widest", widest, "id", {});
  ASSERT_TRUE(reg.ok()) << reg.error().message();
  Row r = user(1, "n");
  // widest[2] and widest[3] are the two appended fields, after id at 0 and name at 1.
  ASSERT_TRUE(set_at_path(r, widest[2].path, RowValue(std::string("deep"))).ok());
  ASSERT_TRUE(set_at_path(r, widest[3].path, RowValue(int64_t{7})).ok());
  Status inserted = db->insert(reg->first, r);
  EXPECT_TRUE(inserted.ok()) << inserted.error().message();
}

TEST_F(CatalogOpsTest, ACatalogEntryLongerThanASegmentIsRefusedInsideATransaction) {
  std::unique_ptr<Database> db = users_db(0);
  std::vector<FieldDef> defs = schema(kUsersJson).fields;
  // An enum value as long as the maximum segment payload is enough by itself to push the encoded
  // catalog entry over the limit.
  defs.push_back(FieldDef{FieldPath::single("e"),
                          FieldType::enumeration({std::string(kMaxSegmentPayload, 'v')}), {}});
  const std::string message =
      "format error: invalid catalog payload: segment payload length " +
      std::to_string(encode_catalog_entry(CreateCollection{2, "big", 1, defs, {}, "id"}).size()) +
      " exceeds maximum " + std::to_string(kMaxSegmentPayload);
  // Inside a transaction, write_catalog_entry would only stage the entry, so this checks that the
  // length check still refuses it right away instead of at commit.
  ASSERT_TRUE(db->begin().ok());
  auto reg = db->register_collection("big", defs, "id", {});
  EXPECT_EQ(reg.ok() ? "ok" : reg.error().message(), message);
  // Forced, so the call goes straight to write_catalog_entry and hits the same length check.
  auto version = db->register_schema_version(1, defs, {}, true);
  EXPECT_FALSE(version.ok());
  // The transaction goes on without them and commits.
  EXPECT_EQ(db->collection_names()->size(), 1u);
  // Both refusals happen before the working state is changed, so the open transaction can still
  // insert and commit.
  ASSERT_TRUE(db->insert(1, user(1, "a")).ok());
  EXPECT_TRUE(db->commit().ok());
  EXPECT_EQ(current_version(*db), 1u);
}

TEST_F(CatalogOpsTest, RegistrationInsideATransactionWaitsForCommit) {
  std::unique_ptr<Database> db = open_memory();
  const uint64_t length = store_length(*db);
  ASSERT_TRUE(db->begin().ok());
  auto reg = db->register_collection("users", schema(kUsersJson).fields, "id", {});
  ASSERT_TRUE(reg.ok());
  // The name resolves from the transaction's working catalog, yet the store length shows nothing
  // has been written until commit.
  EXPECT_TRUE(db->resolve_collection_name("users").ok());
  EXPECT_EQ(store_length(*db), length);
  // Rolling back drops the working catalog, and with it the staged entry.
  db->rollback();
  EXPECT_FALSE(db->resolve_collection_name("users").ok());

  ASSERT_TRUE(db->begin().ok());
  ASSERT_TRUE(db->register_collection("users", schema(kUsersJson).fields, "id", {}).ok());
  ASSERT_TRUE(db->commit().ok());
  // One committed group holding the single catalog segment.
  EXPECT_EQ(kinds_of(log_segments(db->store(), length)),
            (std::vector<SegmentKind>{SegmentKind::TxnBegin, SegmentKind::Catalog,
                                      SegmentKind::TxnCommit, SegmentKind::Anchor}));
}

TEST_F(CatalogOpsTest, PlanNamesAnUnknownCollection) {
  std::unique_ptr<Database> db = users_db(1);
  // Planning reads a state view and writes nothing. An unknown id is reported with its number.
  auto plan = db->plan_schema_version(9, schema(kUsersJson).fields, {});
  ASSERT_FALSE(plan.ok());
  EXPECT_EQ(plan.error().message(), "schema error: unknown collection id 9");

  // A new required field yields a single backfill step named after that field.
  auto added = db->plan_schema_version(1, schema(users_plus(R"({"path":["total"],"type":"int64"})")).fields, {});
  ASSERT_TRUE(added.ok());
  EXPECT_EQ(added->steps(), std::vector<std::string>{"backfill_top_level_field:total"});
}

TEST_F(CatalogOpsTest, CheckedVersionRewritesEveryRowUnderTheNewVersion) {
  std::unique_ptr<Database> db = users_db(3);
  const uint64_t mark = store_length(*db);
  // nick is optional, so the plan allows the change and every row is rewritten. The new by_name
  // index is filled while the rows are rewritten.
  auto version = new_version(*db, users_plus(R"({"path":["nick"],"type":{"optional":"string"}})"),
                             false, R"([{"name":"by_name","path":["name"],"kind":"index"}])");
  ASSERT_TRUE(version.ok()) << version.error().message();
  EXPECT_EQ(*version, 2u);
  EXPECT_FALSE(db->in_transaction());

  // One group: the catalog entry, then each row again as an update under
  // version 2, with the new index's entries.
  const std::vector<SegmentInfo> group = log_segments(db->store(), mark);
  // After the catalog entry, each of the three rows contributes an index delta followed by its
  // record.
  std::vector<SegmentKind> expected = {SegmentKind::TxnBegin, SegmentKind::Catalog};
  for (int i = 0; i < 3; ++i) {
    expected.push_back(SegmentKind::IndexDelta);
    expected.push_back(SegmentKind::Record);
  }
  expected.push_back(SegmentKind::TxnCommit);
  expected.push_back(SegmentKind::Anchor);
  ASSERT_EQ(kinds_of(group), expected);
  for (const SegmentInfo& s : group) {
    if (s.kind != SegmentKind::Record) continue;
    // Every rewritten record is tagged with version 2 and stored as an update, because each row
    // already exists under its key.
    RecordHead head = record_head(payload_of(db->store(), s));
    EXPECT_EQ(head.schema_version, 2u);
    EXPECT_EQ(head.op, static_cast<uint8_t>(RecordOp::Update));
  }

  auto got = db->get(1, ScalarValue::int64(2));
  ASSERT_TRUE(got.ok() && got->has_value());
  // After the rewrite, the optional field that the old row lacked is read back as an explicit
  // null.
  EXPECT_EQ(**got, row({{"id", RowValue(int64_t{2})},
                        {"name", RowValue(std::string("user2"))},
                        {"nick", RowValue(Null{})}}));
  auto view = db->view();
  // The lookup finds row 3 under its own name, so the index was filled during the rewrite.
  EXPECT_EQ(view->state().indexes.non_unique_lookup(1, "by_name", "user3"),
            std::vector<std::string>{scalar_key(ScalarValue::int64(3))});
}

TEST_F(CatalogOpsTest, CheckedVersionRefusesBreakingAndMigratingChanges) {
  std::unique_ptr<Database> db = users_db(2);
  const uint64_t length = store_length(*db);
  // Dropping name is breaking, while adding a required total needs a migration. Both are refused
  // before any transaction begins.
  auto breaking = new_version(*db, R"([{"path":["id"],"type":"int64"}])", false);
  ASSERT_FALSE(breaking.ok());
  EXPECT_TRUE(breaking.error().is(SchemaVariant::IncompatibleSchemaChange));
  EXPECT_EQ(breaking.error().message(),
            R"(schema error: incompatible schema change: field removed: ["name"])");

  auto migrating = new_version(*db, users_plus(R"({"path":["total"],"type":"int64"})"), false);
  ASSERT_FALSE(migrating.ok());
  EXPECT_TRUE(migrating.error().is(SchemaVariant::MigrationRequired));
  EXPECT_EQ(migrating.error().message(),
            R"(schema error: migration required: new required field ["total"] needs backfill)");

  EXPECT_EQ(store_length(*db), length);
  EXPECT_EQ(current_version(*db), 1u);
  EXPECT_FALSE(db->in_transaction());
}

TEST_F(CatalogOpsTest, ForcedVersionWritesOnlyTheCatalogSegment) {
  std::unique_ptr<Database> db = users_db(2);
  const uint64_t mark = store_length(*db);
  // Forcing bypasses the plan, so even removing name is accepted, and only the catalog segment is
  // written.
  auto version = new_version(*db, R"([{"path":["id"],"type":"int64"}])", true);
  ASSERT_TRUE(version.ok()) << version.error().message();
  EXPECT_EQ(*version, 2u);
  EXPECT_EQ(kinds_of(log_segments(db->store(), mark)),
            (std::vector<SegmentKind>{SegmentKind::TxnBegin, SegmentKind::Catalog,
                                      SegmentKind::TxnCommit, SegmentKind::Anchor}));
  // Stored rows keep what they held.
  auto got = db->get(1, ScalarValue::int64(1));
  ASSERT_TRUE(got.ok() && got->has_value());
  // Rows are not rewritten, so row 1 still carries name.
  EXPECT_EQ(**got, user(1, "user1"));
}

// Rows written before a forced version made a field required cannot be
// rewritten under a later checked version; the failure must undo its own
// part and nothing else.
TEST_F(CatalogOpsTest, FailedCheckedVersionLeavesTheCallersTransactionAsItWas) {
  std::unique_ptr<Database> db = users_db(2);
  const std::string with_total = users_plus(R"({"path":["total"],"type":"int64"})");
  // The forced version makes total required without filling it, so rows 1 and 2 now lack a
  // required field.
  ASSERT_TRUE(new_version(*db, with_total, true).ok());
  std::string with_nick = with_total;
  with_nick.pop_back();
  // with_total plus an optional nick field. Planning this alone would be safe, but rewriting rows
  // 1 and 2 fails.
  with_nick += R"(,{"path":["nick"],"type":{"optional":"string"}}])";

  // Without a transaction: nothing written, no transaction left open.
  const uint64_t length = store_length(*db);
  // With no caller transaction, the rewrite runs in one begun here, and that transaction is rolled
  // back on failure.
  auto alone = new_version(*db, with_nick, false);
  ASSERT_FALSE(alone.ok());
  EXPECT_FALSE(db->in_transaction());
  EXPECT_EQ(store_length(*db), length);
  EXPECT_EQ(current_version(*db), 2u);

  // Inside the caller's transaction: its earlier work survives.
  ASSERT_TRUE(db->begin().ok());
  Row third = user(3, "user3");
  third.set("total", RowValue(int64_t{30}));
  // Row 3 carries total, so this insert is valid under version 2.
  ASSERT_TRUE(db->insert(1, third).ok());
  // The failing call restores the caller's staging from the copy taken before the rewrite, which
  // undoes its catalog entry and any rows it had rewritten.
  auto inside = new_version(*db, with_nick, false);
  ASSERT_FALSE(inside.ok());
  ASSERT_TRUE(db->in_transaction());
  EXPECT_EQ(current_version(*db), 2u);
  // Rows 1 and 2 plus the caller's row 3.
  EXPECT_EQ(all_rows(*db).size(), 3u);
  ASSERT_TRUE(db->commit().ok());

  const std::vector<SegmentInfo> group = log_segments(db->store(), length);
  // After commit, the group holds only the caller's insert. The failed version left no catalog
  // segment.
  ASSERT_EQ(kinds_of(group),
            (std::vector<SegmentKind>{SegmentKind::TxnBegin, SegmentKind::Record,
                                      SegmentKind::TxnCommit, SegmentKind::Anchor}));
  EXPECT_EQ(record_head(payload_of(db->store(), group[1])).schema_version, 2u);
  EXPECT_EQ(current_version(*db), 2u);
}

TEST_F(CatalogOpsTest, ForcedRequiredFieldThenBackfillSurvivesReopen) {
  const std::string path = this->path("users.db");
  {
    std::unique_ptr<Database> db = open_path(path);
    ASSERT_TRUE(db->register_collection("users", schema(kUsersJson).fields, "id", {}).ok());
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE(db->insert(1, user(i, "u" + std::to_string(i))).ok());
    // total becomes required without a backfill, so rows 1 to 3 lack it.
    ASSERT_TRUE(new_version(*db, users_plus(R"({"path":["total"],"type":"int64"})"), true).ok());
    Row fourth = user(4, "u4");
    fourth.set("total", RowValue(int64_t{7}));
    ASSERT_TRUE(db->insert(1, fourth).ok());
    // Rows 1 to 3 get 0. Row 4 is skipped because it already holds 7.
    Status filled = db->backfill_field_at_path(1, FieldPath::single("total"), RowValue(int64_t{0}));
    ASSERT_TRUE(filled.ok()) << filled.error().message();
  }
  // Round 0 reads the file replayed from the log, then checkpoints and compacts it. Round 1 reads
  // the compacted file.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "reopened" : "checkpointed, compacted and reopened");
    std::unique_ptr<Database> db = open_path(path);
    ASSERT_NE(db, nullptr);
    std::vector<std::pair<uint32_t, Row>> rows = all_rows(*db);
    ASSERT_EQ(rows.size(), 4u);
    for (const auto& [id, r] : rows) {
      const int64_t key = std::get<int64_t>(r.find("id")->variant());
      // Only row 4 keeps its own value. Every backfilled row shows the fill value.
      EXPECT_EQ(*r.find("total"), RowValue(int64_t{key == 4 ? 7 : 0}));
    }
    if (round == 0) {
      ASSERT_TRUE(db->checkpoint().ok());
      Status compacted = db->compact_in_place();
      ASSERT_TRUE(compacted.ok()) << compacted.error().message();
    }
  }
}

TEST_F(CatalogOpsTest, ObjectMemberConstraintsSurviveReopenCheckpointAndCompaction) {
  // Constraints on the members of an object type are kept in the catalog:
  // after each reopen they are still enforced, and the unchanged schema
  // plans as safe (a lost member constraint would read as a changed type).
  const std::string path = this->path("places.db");
  const std::vector<FieldDef> defs =
      schema(R"([{"path":["id"],"type":"int64"},{"path":["address"],"type":{"object":[)"
             R"({"path":["zip"],"type":"string","constraints":[{"regex":"^[0-9]{5}$"}]},)"
             R"({"path":["floor"],"type":"int64","constraints":[{"min_i64":0},{"max_i64":99}]})"
             R"(]}}])")
          .fields;
  // Builds a row whose address object holds zip and floor.
  auto place = [](int64_t id, std::string zip, int64_t floor) {
    Row address = row({{"zip", RowValue(std::move(zip))}, {"floor", RowValue(floor)}});
    return row({{"id", RowValue(id)}, {"address", RowValue(std::move(address))}});
  };
  auto expect_enforced_and_unchanged = [&](Database& db) {
    // The stored field list must equal the registered one, member constraints included.
    EXPECT_EQ(info_of(db, 1)->current().fields, defs);
    const std::vector<std::pair<Row, std::string>> violations = {
        {place(2, "1234", 1), "validation error at address.zip: string does not match regex"},
        {place(3, "12345", 100),
         "validation error at address.floor: value 100 is above maximum 99"},
    };
    for (const auto& [violating, message] : violations) {
      Status refused = db.insert(1, violating);
      ASSERT_FALSE(refused.ok());
      EXPECT_EQ(refused.error().message(), message);
    }
    EXPECT_EQ(all_rows(db).size(), 1u);
    // The unchanged schema must plan as Safe with no steps.
    auto plan = db.plan_schema_version(1, defs, {});
    ASSERT_TRUE(plan.ok()) << plan.error().message();
    EXPECT_EQ(plan->change, SchemaPlan::Change::Safe) << plan->reason;
    EXPECT_TRUE(plan->steps().empty());
  };
  {
    std::unique_ptr<Database> db = open_path(path);
    ASSERT_TRUE(db->register_collection("places", defs, "id", {}).ok());
    ASSERT_TRUE(db->insert(1, place(1, "12345", 3)).ok());
    SCOPED_TRACE("registered");
    expect_enforced_and_unchanged(*db);
  }
  // Each round reopens the file, checks, then changes how the catalog is
  // stored for the next round.
  const std::vector<std::pair<const char*, std::function<Status(Database&)>>> rounds = {
      {"reopened, then checkpointed", [](Database& db) { return db.checkpoint(); }},
      {"reopened from the checkpoint, then compacted",
       [](Database& db) { return db.compact_in_place(); }},
      {"reopened after the compaction", [](Database&) { return ok_status(); }},
  };
  // Each round opens the file left by the one before, so the checks run after a plain reopen,
  // after a checkpoint, and after a compaction.
  for (const auto& [label, then] : rounds) {
    SCOPED_TRACE(label);
    std::unique_ptr<Database> db = open_path(path);
    ASSERT_NE(db, nullptr);
    expect_enforced_and_unchanged(*db);
    Status done = then(*db);
    ASSERT_TRUE(done.ok()) << done.error().message();
  }
}

TEST_F(CatalogOpsTest, BackfillSkipsRowsHoldingAValueOrNull) {
  std::unique_ptr<Database> db = users_db(2);
  // Forced, so rows 1 and 2 are left without note.
  ASSERT_TRUE(new_version(*db, users_plus(R"({"path":["note"],"type":{"optional":"string"}})"), true).ok());
  ASSERT_TRUE(db->insert(1, user(3, "user3")).ok());  // stored with note = Null
  Row kept = user(4, "user4");
  kept.set("note", RowValue(std::string("kept")));
  ASSERT_TRUE(db->insert(1, kept).ok());

  const uint64_t mark = store_length(*db);
  // Rows 1 and 2 lack note and are filled. Row 3 holds an explicit null and row 4 holds "kept", so
  // value_at_path finds both and skips them.
  Status filled = db->backfill_field_at_path(1, FieldPath::single("note"), RowValue(std::string("filled")));
  ASSERT_TRUE(filled.ok()) << filled.error().message();
  // Only the two filled rows are written, inside one group.
  EXPECT_EQ(kinds_of(log_segments(db->store(), mark)),
            (std::vector<SegmentKind>{SegmentKind::TxnBegin, SegmentKind::Record,
                                      SegmentKind::Record, SegmentKind::TxnCommit,
                                      SegmentKind::Anchor}));
  const std::vector<RowValue> expected = {RowValue(std::string("filled")),
                                          RowValue(std::string("filled")), RowValue(Null{}),
                                          RowValue(std::string("kept"))};
  for (int64_t id = 1; id <= 4; ++id) {
    auto got = db->get(1, ScalarValue::int64(id));
    ASSERT_TRUE(got.ok() && got->has_value());
    EXPECT_EQ(*(*got)->find("note"), expected[static_cast<size_t>(id - 1)]) << id;
  }
}

TEST_F(CatalogOpsTest, BackfillAtANestedPathCreatesTheObjects) {
  std::unique_ptr<Database> db = users_db(2);
  ASSERT_TRUE(new_version(*db, users_plus(R"({"path":["meta","code"],"type":"string"})"), true).ok());
  // set_at_path creates the meta object in each row that lacks it, then places code inside.
  Status filled = db->backfill_field_at_path(1, FieldPath({"meta", "code"}), RowValue(std::string("m")));
  ASSERT_TRUE(filled.ok()) << filled.error().message();
  for (const auto& [id, r] : all_rows(*db)) {
    const RowValue* code = value_at_path(r, FieldPath({"meta", "code"}));
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(*code, RowValue(std::string("m")));
  }
}

TEST_F(CatalogOpsTest, RefusedOrFailedBackfillChangesNothing) {
  std::unique_ptr<Database> db = users_db(2);
  ASSERT_TRUE(new_version(*db,
                          users_plus(R"({"path":["code"],"type":"string","constraints":[{"min_length":3}]})"),
                          true)
                  .ok());
  const uint64_t length = store_length(*db);
  const auto rows_before = all_rows(*db);

  // Refused because no field has this path. The error names only the last segment.
  Status unknown_path = db->backfill_field_at_path(1, FieldPath({"meta", "nope"}), RowValue(int64_t{1}));
  EXPECT_EQ(unknown_path.error().message(), R"(schema error: insert row has unknown field "nope")");
  Status unknown_collection = db->backfill_field_at_path(7, FieldPath::single("code"), RowValue(std::string("abc")));
  EXPECT_EQ(unknown_collection.error().message(), "schema error: unknown collection id 7");
  // Filling with "x" breaks min_length 3 on the first row. The insert fails, so the backfill rolls
  // back its own transaction.
  Status too_short = db->backfill_field_at_path(1, FieldPath::single("code"), RowValue(std::string("x")));
  ASSERT_FALSE(too_short.ok());
  EXPECT_EQ(too_short.error().category(), ErrorCategory::Validation);
  EXPECT_FALSE(db->in_transaction());

  ASSERT_TRUE(db->begin().ok());
  // backfill_field_at_path begins its own transaction, so it cannot run inside an open one.
  Status nested = db->backfill_field_at_path(1, FieldPath::single("code"), RowValue(std::string("abc")));
  EXPECT_TRUE(nested.error().is(TransactionVariant::NestedTransaction));
  db->rollback();

  // None of the refused or failed calls wrote anything or changed a row.
  EXPECT_EQ(store_length(*db), length);
  EXPECT_EQ(all_rows(*db), rows_before);
}

// The entries the collection's current indexes would hold for its rows.
std::vector<IndexEntry> entries_from_rows(const Database& db, uint32_t id) {
  // The primary key is taken from each row's id, just as rebuild_indexes uses the primary field.
  std::vector<IndexEntry> out;
  auto info = info_of(db, id);
  for (const auto& [cid, r] : all_rows(db)) {
    if (cid != id) continue;
    compute_index_entries(id, r, scalar_key(*as_scalar(*r.find("id"))), info->current().indexes,
                          IndexOp::Insert, out);
  }
  return out;
}

std::vector<IndexEntry> held_entries(const Database& db) {
  std::vector<IndexEntry> held = all_index_entries(db);
  // Held entries are set to Insert, so they compare equal to the entries computed from the rows.
  for (IndexEntry& e : held) e.op = IndexOp::Insert;
  return held;
}

TEST_F(CatalogOpsTest, RebuildMakesTheIndexesMatchTheRows) {
  const std::string path = this->path("users.db");
  std::unique_ptr<Database> db = open_path(path);
  ASSERT_TRUE(db->register_collection("users", schema(kUsersJson).fields, "id", {}).ok());
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(db->insert(1, user(i, "same")).ok());
  // A forced version adds the index without filling it.
  ASSERT_TRUE(new_version(*db, kUsersJson, true, R"([{"name":"by_name","path":["name"],"kind":"index"}])").ok());
  EXPECT_TRUE(all_index_entries(*db).empty());

  // The index holds nothing yet, so the rebuild only inserts.
  ASSERT_TRUE(db->rebuild_indexes(1).ok());
  std::vector<IndexEntry> expected = entries_from_rows(*db, 1);
  // Three rows share the name "same", and the non-unique index keeps an entry for each of them.
  ASSERT_EQ(expected.size(), 3u);
  EXPECT_EQ(held_entries(*db), expected);

  // A second rebuild removes what is held, then inserts, in one delta.
  ASSERT_TRUE(db->remove(1, ScalarValue::int64(2)).ok());
  const uint64_t mark = store_length(*db);
  // The two entries still held are removed first, then two entries are inserted for the remaining
  // rows. All four fit in one delta segment.
  ASSERT_TRUE(db->rebuild_indexes(1).ok());
  const std::vector<SegmentInfo> group = log_segments(db->store(), mark);
  ASSERT_EQ(kinds_of(group),
            (std::vector<SegmentKind>{SegmentKind::TxnBegin, SegmentKind::IndexDelta,
                                      SegmentKind::TxnCommit, SegmentKind::Anchor}));
  auto delta = decode_index_delta(payload_of(db->store(), group[1]));
  ASSERT_TRUE(delta.ok());
  ASSERT_EQ(delta->size(), 4u);
  EXPECT_EQ((*delta)[0].op, IndexOp::Remove);
  EXPECT_EQ((*delta)[1].op, IndexOp::Remove);
  EXPECT_EQ((*delta)[2].op, IndexOp::Insert);
  EXPECT_EQ((*delta)[3].op, IndexOp::Insert);
  expected = entries_from_rows(*db, 1);
  EXPECT_EQ(held_entries(*db), expected);

  db.reset();
  // The delta was committed to the file, so replaying it on reopen gives the same entries.
  db = open_path(path);
  EXPECT_EQ(held_entries(*db), expected);
}

TEST_F(CatalogOpsTest, RebuildOverDuplicateUniqueValuesFailsAndKeepsTheIndexes) {
  std::unique_ptr<Database> db = users_db(0, R"([{"name":"by_name","path":["name"],"kind":"index"}])");
  ASSERT_TRUE(db->insert(1, user(1, "dup")).ok());
  ASSERT_TRUE(db->insert(1, user(2, "dup")).ok());
  // The forced version adds unique_name over the two "dup" rows without filling it.
  ASSERT_TRUE(new_version(*db, kUsersJson, true,
                          R"([{"name":"by_name","path":["name"],"kind":"index"},
                              {"name":"unique_name","path":["name"],"kind":"unique"}])")
                  .ok());
  const std::vector<IndexEntry> before = all_index_entries(*db);
  const uint64_t length = store_length(*db);

  // The second "dup" entry fails when it is applied to the unique index. The rebuild rolls back,
  // so both the indexes and the store stay unchanged.
  Status rebuilt = db->rebuild_indexes(1);
  ASSERT_FALSE(rebuilt.ok());
  EXPECT_EQ(rebuilt.error().message(), "schema error: unique index violation");
  EXPECT_EQ(all_index_entries(*db), before);
  EXPECT_EQ(store_length(*db), length);
  EXPECT_FALSE(db->in_transaction());

  ASSERT_TRUE(db->begin().ok());
  // rebuild_indexes also begins its own transaction, so it cannot run inside an open one.
  EXPECT_TRUE(db->rebuild_indexes(1).error().is(TransactionVariant::NestedTransaction));
  db->rollback();
  // Outside a transaction, an unknown id is reported by lookup_collection.
  EXPECT_EQ(db->rebuild_indexes(5).error().message(), "schema error: unknown collection id 5");
}

TEST(DeltaFramingTest, SplitsLongChangeListsWithinTheLimits) {
  std::vector<IndexEntry> entries;
  // Keys grow from 10 to 50 bytes. The first two entries are removals and the last three are
  // inserts.
  for (int i = 0; i < 5; ++i)
    entries.push_back(IndexEntry{"idx", std::string(static_cast<size_t>(10 * (i + 1)), 'k'),
                                 "pk" + std::to_string(i), 1, IndexKind::NonUnique,
                                 i < 2 ? IndexOp::Remove : IndexOp::Insert});
  struct Case {
    DeltaLimits limits;
    size_t segments;
  };
  // The payload of a segment that holds the longest entry alone. The payload can exceed the byte
  // limit by up to this much when one entry does not fit.
  const size_t largest = 6 + delta_entry_bytes(entries[4]);
  // With default limits all five entries share one segment. A maximum of two entries splits them
  // 2, 2, 1. A byte limit that fits exactly the first two entries keeps those together and gives
  // each longer one its own segment.
  const std::vector<Case> cases = {
      {DeltaLimits{}, 1},
      {DeltaLimits{2, 1u << 20}, 3},
      {DeltaLimits{100, 6 + delta_entry_bytes(entries[0]) + delta_entry_bytes(entries[1])}, 4},
      {DeltaLimits{100, 1}, 5},  // every entry alone, even above the byte limit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.segments);
    std::string framed;
    EXPECT_EQ(frame_index_deltas(entries, framed, c.limits), c.segments);
    VecStore store(framed);
    auto segments = list_segments(store, 0);
    ASSERT_TRUE(segments.ok());
    ASSERT_EQ(segments->size(), c.segments);
    std::vector<IndexEntry> decoded;
    for (const SegmentInfo& s : *segments) {
      EXPECT_EQ(s.kind, SegmentKind::IndexDelta);
      // Each payload stays within the byte limit unless one entry alone exceeds it.
      EXPECT_TRUE(s.payload_length <= std::max(c.limits.max_payload_bytes, largest));
      auto part = decode_index_delta(payload_of(store, s));
      ASSERT_TRUE(part.ok());
      EXPECT_LE(part->size(), c.limits.max_entries);
      decoded.insert(decoded.end(), part->begin(), part->end());
    }
    // Splitting keeps the order of the entries, so the removals are still applied before the
    // inserts.
    EXPECT_EQ(decoded, entries);
  }
  std::string nothing;
  // An empty list produces no segments and appends nothing.
  EXPECT_EQ(frame_index_deltas({}, nothing), 0u);
  EXPECT_TRUE(nothing.empty());
}

}  // namespace
}  // namespace quill
