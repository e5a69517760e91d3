// The write path: insert (and replace), get, delete, the explicit
// transaction, their errors, and a reopen after each kind of write.
#include <gtest/gtest.h>

#include "core/db/db_test_support.h"
#include "core/record/payload.h"
#include "core/testing/fault_store.h"
#include "core/testing/temp_dir.h"

namespace quill {
namespace {

using namespace testing_db;

// Fixture for the write-path tests: each test gets a fresh in-memory database with the users
// collection registered and rows 1 (a@x, score 10) and 2 (b@x, score 20) already inserted.
class WritePathTest : public ::testing::Test {
 protected:
  // The steps run in order: open, register, then insert. A failed ASSERT here stops the test
  // before its body runs, so test bodies may assume both rows exist.
  void SetUp() override {
    auto db = Database::open_in_memory();
    ASSERT_TRUE(db.ok());
    db_ = std::move(db).value();
    // Collection id that every insert, get and remove in this fixture passes.
    users_ = register_users(*db_);
    ASSERT_TRUE(db_->insert(users_, user(1, "a@x", 10)).ok());
    ASSERT_TRUE(db_->insert(users_, user(2, "b@x", 20)).ok());
  }

  // Byte length of the store behind the database. Tests compare it before and after a write to
  // tell whether anything was appended.
  uint64_t log_length() const { return *db_->store().length(); }

  // Wraps db_->get for the users collection. A failed lookup is recorded as a non-fatal test
  // failure and then returned as nullopt, so a caller sees the same value for an error as for a
  // missing row.
  std::optional<Row> get(int64_t id) const {
    auto got = db_->get(users_, ScalarValue::int64(id));
    EXPECT_TRUE(got.ok()) << got.error().message();
    return got.ok() ? *got : std::nullopt;
  }

  // The record segments of the log, in order.
  std::vector<RecordPeek> records() const {
    // Takes one image of the whole log, keeps only Record segments and peeks each payload. The
    // peek result is dereferenced, so every record payload must be peekable.
    const std::string image = image_of(*db_);
    std::vector<RecordPeek> out;
    for (const SegmentInfo& s : segments_of(image))
      if (s.kind == SegmentKind::Record) out.push_back(*peek_record(payload_of(image, s)));
    return out;
  }
  // Walks every segment and overwrites op each time it meets a Record, so the op of the last
  // record wins. The op is the payload byte at offset kRecordPeekBytes.
  RecordOp last_record_op() const {
    const std::string image = image_of(*db_);
    // Returned unchanged when the log holds no record at all.
    RecordOp op = RecordOp::Insert;
    for (const SegmentInfo& s : segments_of(image))
      if (s.kind == SegmentKind::Record) op = static_cast<RecordOp>(payload_of(image, s)[kRecordPeekBytes]);
    return op;
  }

  // Expects `status` to fail with `message` and to have changed nothing.
  void expect_refused_without_change(const std::function<Status()>& write,
                                     const std::string& message) {
    // The state dump and log length are captured before the write runs. Equal values afterwards
    // show that a refused write neither changed rows or indexes nor appended bytes.
    const StateDump before = dump(*db_);
    const uint64_t length = log_length();
    Status status = write();
    // A fatal failure here returns from this helper only; the calling test keeps running.
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message(), message);
    EXPECT_EQ(dump(*db_), before);
    EXPECT_EQ(log_length(), length);
  }

  // Owned by the fixture and set in SetUp; users_ stays 0 until then.
  std::unique_ptr<Database> db_;
  uint32_t users_ = 0;
};

// Inserting with an existing primary key replaces row 1. The log shows it as an Update, and the
// old keys a@x and score 10 are gone while new@x and score 11 map to row 1's key.
TEST_F(WritePathTest, ReplaceLogsAnUpdateAndMovesTheIndexKeys) {
  ASSERT_TRUE(db_->insert(users_, user(1, "new@x", 11)).ok());
  EXPECT_EQ(last_record_op(), RecordOp::Update);
  auto view = db_->view();
  const IndexTable& idx = view->state().indexes;
  // Index tables hold primary keys in scalar_key's encoded form, so lookups compare against this
  // string.
  const std::string pk1 = scalar_key(ScalarValue::int64(1));
  EXPECT_FALSE(idx.unique_lookup(users_, "by_email", "a@x").has_value());
  EXPECT_EQ(idx.unique_lookup(users_, "by_email", "new@x"), std::optional<std::string_view>(pk1));
  // A non-unique lookup returns every primary key under the value. Once row 1 moves to score 11,
  // the list for score 10 is empty.
  EXPECT_TRUE(idx.non_unique_lookup(users_, "by_score", scalar_key(ScalarValue::int64(10))).empty());
  EXPECT_EQ(idx.non_unique_lookup(users_, "by_score", scalar_key(ScalarValue::int64(11))),
            std::vector<std::string>{pk1});
  EXPECT_TRUE(indexes_agree_with_rows(*db_));
}

// Row 1 first keeps its own email while its score changes, which is allowed. Then row 2 (a
// replace) and row 3 (a new row) may not take a@x, and neither refusal changes state or log.
TEST_F(WritePathTest, UniqueValueMayStayWithItsRowButNotMoveToAnother) {
  ASSERT_TRUE(db_->insert(users_, user(1, "a@x", 12)).ok());
  expect_refused_without_change([&] { return db_->insert(users_, user(2, "a@x", 20)); },
                                "schema error: unique index violation");
  expect_refused_without_change([&] { return db_->insert(users_, user(3, "a@x", 30)); },
                                "schema error: unique index violation");
  // Inside a transaction the check runs against the working state.
  ASSERT_TRUE(db_->begin().ok());
  ASSERT_TRUE(db_->remove(users_, ScalarValue::int64(1)).ok());
  ASSERT_TRUE(db_->insert(users_, user(3, "a@x", 30)).ok());
  ASSERT_TRUE(db_->commit().ok());
  EXPECT_TRUE(indexes_agree_with_rows(*db_));
}

// Each case holds one bad write. For every case the write must fail, and the state dump and log
// length must stay as they were.
TEST_F(WritePathTest, InsertAndDeleteErrorsChangeNothing) {
  // no_pk lacks "id", text_pk gives "id" as a string, unknown adds an undeclared field "extra",
  // and missing drops the required "score".
  Row no_pk = user(5, "e@x", 5);
  no_pk.erase("id");
  Row text_pk = user(5, "e@x", 5);
  text_pk.set("id", RowValue(std::string("5")));
  Row unknown = user(5, "e@x", 5);
  unknown.set("extra", RowValue(true));
  Row missing = user(5, "e@x", 5);
  missing.erase("score");
  struct Case {
    const char* name;
    std::function<Status()> write;
    const char* message;
  };
  // Cases with an empty message only require failure; their text is not pinned.
  const std::vector<Case> cases = {
      {"unknown collection", [&] { return db_->insert(99, user(5, "e@x", 5)); },
       "schema error: unknown collection id 99"},
      {"row without primary key", [&] { return db_->insert(users_, no_pk); },
       "schema error: insert row missing primary key field \"id\""},
      {"primary key of another type", [&] { return db_->insert(users_, text_pk); },
       "validation error at id: expected int64"},
      {"unknown field", [&] { return db_->insert(users_, unknown); }, ""},
      {"missing required field", [&] { return db_->insert(users_, missing); }, ""},
      {"delete with a key of another type",
       [&] { return db_->remove(users_, ScalarValue::string("1")); },
       "format error: record payload type does not match schema"},
      {"delete in unknown collection", [&] { return db_->remove(99, ScalarValue::int64(1)); },
       "schema error: unknown collection id 99"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const StateDump before = dump(*db_);
    const uint64_t length = log_length();
    Status status = c.write();
    ASSERT_FALSE(status.ok());
    // An empty message (first char '\0') skips the text check for that case.
    if (*c.message != '\0') {
      EXPECT_EQ(status.error().message(), c.message);
    }
    EXPECT_EQ(dump(*db_), before);
    EXPECT_EQ(log_length(), length);
  }
}

// This is the same text_pk insert as above, seen as a structured error. Category Validation, path
// ["id"] and text "expected int64" make up the message "validation error at id: expected int64".
TEST_F(WritePathTest, WrongPrimaryKeyTypeIsAValidationErrorAtThePrimaryField) {
  Row text_pk = user(5, "e@x", 5);
  text_pk.set("id", RowValue(std::string("5")));
  Status status = db_->insert(users_, text_pk);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().category(), ErrorCategory::Validation);
  EXPECT_EQ(status.error().validation_path(), std::vector<std::string>{"id"});
  EXPECT_EQ(status.error().text(), "expected int64");
}

// For each non-primitive type given to primary field k, registration is asserted to succeed, and
// it is the insert that is refused. The refusal is a Validation error with an empty path.
TEST(WritePrimaryFieldTest, NonPrimitivePrimaryFieldRejectsEveryInsert) {
  const std::vector<std::pair<const char*, RowValue>> types = {
      {R"({"optional":"int64"})", RowValue(int64_t{1})},
      {R"({"list":"int64"})", RowValue(List{})},
      {R"({"object":[{"path":["a"],"type":"int64"}]})", RowValue(Object{})},
      {R"({"enum":["a","b"]})", RowValue(std::string("a"))},
  };
  for (const auto& [type, value] : types) {
    SCOPED_TRACE(type);
    // Each type gets its own in-memory database, so the cases cannot affect one another.
    auto db = Database::open_in_memory();
    ASSERT_TRUE(db.ok());
    // For the first type this builds [{"path":["k"],"type":{"optional":"int64"}}]. The row's value
    // matches each declared type, so only the primary-field rule can refuse it.
    auto reg = (*db)->register_collection(
        "c", fields(std::string(R"([{"path":["k"],"type":)") + type + "}]"), "k", {});
    ASSERT_TRUE(reg.ok()) << reg.error().message();
    Row row;
    row.set("k", value);
    Status status = (*db)->insert(reg->first, row);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().category(), ErrorCategory::Validation);
    EXPECT_TRUE(status.error().validation_path().empty());
    EXPECT_EQ(status.error().text(),
              "primary key field must use a primitive type (not optional/list/object/enum)");
  }
}

// The log is built by hand: an empty image, then one group holding a catalog entry for collection
// 1, then the anchor and superblock. It is opened Strict, and insert, remove and get must each
// fail with NoPrimaryKey.
TEST(WritePrimaryFieldTest, CollectionWithoutPrimaryFieldRefusesRowOperations) {
  // Only a log written elsewhere can hold such a collection: registration
  // always names a primary field.
  VecStore store;
  ASSERT_TRUE(initialize_empty_image(store).ok());
  // The catalog entry creates collection 1, "loose", from the user field definitions; the test
  // expects it to have no primary field.
  const std::string entry =
      encode_catalog_entry(CreateCollection{1, "loose", 1, fields(kUserFields), {}, std::nullopt});
  // The catalog segment is appended between begin and commit markers numbered 1, forming one
  // committed group.
  ASSERT_TRUE(append_encoded(store, begin_marker(1) + segment(SegmentKind::Catalog, entry) +
                                        commit_marker(1))
                  .ok());
  ASSERT_TRUE(write_anchor_and_superblock(store, kLogStart, std::nullopt).ok());
  auto db = open_image(store.bytes(), RecoveryMode::Strict);
  ASSERT_TRUE(db.ok()) << db.error().message();
  EXPECT_TRUE((*db)->insert(1, user(1, "a@x", 1)).error().is(SchemaVariant::NoPrimaryKey));
  EXPECT_TRUE((*db)->remove(1, ScalarValue::int64(1)).error().is(SchemaVariant::NoPrimaryKey));
  EXPECT_TRUE((*db)->get(1, ScalarValue::int64(1)).error().is(SchemaVariant::NoPrimaryKey));
}

// The stored row carries note as null, as the inline comment says. A key with no row (7) gives
// nullopt rather than an error.
TEST_F(WritePathTest, GetReturnsACopyOfTheStoredRow) {
  Row stored = user(1, "a@x", 10);
  stored.set("note", RowValue());  // an absent optional field is stored as null
  EXPECT_EQ(get(1), std::optional<Row>(stored));
  EXPECT_EQ(get(7), std::nullopt);
  // Row 1 exists, but a uint64 key for the int64 primary field is refused as
  // PrimaryKeyTypeMismatch instead of finding nothing.
  auto wrong_kind = db_->get(users_, ScalarValue::uint64(1));
  ASSERT_FALSE(wrong_kind.ok());
  EXPECT_TRUE(wrong_kind.error().is(SchemaVariant::PrimaryKeyTypeMismatch));
  auto unknown = db_->get(42, ScalarValue::int64(1));
  ASSERT_FALSE(unknown.ok());
  EXPECT_TRUE(unknown.error().is(SchemaVariant::UnknownCollection));
}

// Leading and trailing space, tab, no-break space (U+00A0) and newline are trimmed. The error for
// an unknown name quotes the trimmed name, "nobody".
TEST_F(WritePathTest, ResolveCollectionNameTrimsWhiteSpace) {
  EXPECT_EQ(*db_->resolve_collection_name(" \t\u00a0users\n"), users_);
  auto unknown = db_->resolve_collection_name("  nobody ");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "schema error: unknown collection name \"nobody\"");
}

// Removing an absent key succeeds and appends nothing. Removing row 1 appends a Delete record and
// keeps the indexes consistent.
TEST_F(WritePathTest, DeletingAMissingKeyWritesNothing) {
  const uint64_t length = log_length();
  ASSERT_TRUE(db_->remove(users_, ScalarValue::int64(77)).ok());
  EXPECT_EQ(log_length(), length);
  ASSERT_TRUE(db_->remove(users_, ScalarValue::int64(1)).ok());
  EXPECT_EQ(last_record_op(), RecordOp::Delete);
  EXPECT_EQ(get(1), std::nullopt);
  EXPECT_TRUE(indexes_agree_with_rows(*db_));
}

// begin inside a transaction fails, and an empty commit appends nothing. A second commit has no
// transaction to end.
TEST_F(WritePathTest, TransactionRules) {
  const uint64_t length = log_length();
  ASSERT_TRUE(db_->begin().ok());
  EXPECT_EQ(db_->begin().error().message(),
            "transaction error: nested transactions are not supported");
  ASSERT_TRUE(db_->commit().ok());
  EXPECT_EQ(log_length(), length) << "an empty transaction writes nothing";
  EXPECT_EQ(db_->commit().error().message(), "transaction error: no active transaction");

  // Own changes are visible inside, and gone after rollback.
  const StateDump before = dump(*db_);
  // Row 3 is inserted and row 1 removed in the transaction; get sees both changes through the
  // working state.
  ASSERT_TRUE(db_->begin().ok());
  ASSERT_TRUE(db_->insert(users_, user(3, "c@x", 30)).ok());
  ASSERT_TRUE(db_->remove(users_, ScalarValue::int64(1)).ok());
  EXPECT_TRUE(get(3).has_value());
  EXPECT_FALSE(get(1).has_value());
  EXPECT_EQ(log_length(), length) << "staged changes reach the log only at commit";
  // rollback discards the staged insert and delete and ends the transaction. Dump and log length
  // return to their values from before begin.
  db_->rollback();
  EXPECT_FALSE(db_->in_transaction());
  EXPECT_EQ(dump(*db_), before);
  EXPECT_EQ(log_length(), length);
}

// Syncs on a fault-injecting store are counted. One autocommit insert costs one sync and adds one
// TxnCommit segment, while a transaction of eleven writes costs no sync until commit and then
// exactly one.
TEST(WriteSyncTest, EachAutocommitWriteAndEachCommitIsOneGroupWithOneSync) {
  FaultInjectingStore* store = nullptr;
  // A raw pointer to the store is kept before ownership moves into the database, so its call
  // counts can still be read through it.
  auto owned = std::make_unique<FaultInjectingStore>();
  store = owned.get();
  auto db = Database::open_store(std::move(owned), RecoveryMode::AutoTruncate);
  ASSERT_TRUE(db.ok());
  const uint32_t users = register_users(**db);
  // Counts TxnCommit segments in a fresh image on each call, one per committed group.
  auto count_groups = [&] {
    size_t groups = 0;
    for (const SegmentInfo& s : segments_of(image_of(**db)))
      groups += s.kind == SegmentKind::TxnCommit;
    return groups;
  };
  const size_t groups = count_groups();
  uint64_t syncs = store->calls(FaultOp::Sync);
  ASSERT_TRUE((*db)->insert(users, user(1, "a@x", 1)).ok());
  EXPECT_EQ(store->calls(FaultOp::Sync), syncs + 1);
  EXPECT_EQ(count_groups(), groups + 1);

  syncs = store->calls(FaultOp::Sync);
  ASSERT_TRUE((*db)->begin().ok());
  // i runs from 2 to 11, ten inserts with distinct emails u@2 to u@11, so the unique email index
  // never refuses one.
  for (int64_t i = 2; i < 12; ++i) ASSERT_TRUE((*db)->insert(users, user(i, "u@" + std::to_string(i), i)).ok());
  ASSERT_TRUE((*db)->remove(users, ScalarValue::int64(1)).ok());
  // Staged writes reach neither the log nor the store's sync, so the count is unchanged before
  // commit.
  EXPECT_EQ(store->calls(FaultOp::Sync), syncs);
  ASSERT_TRUE((*db)->commit().ok());
  EXPECT_EQ(store->calls(FaultOp::Sync), syncs + 1);
  EXPECT_EQ(count_groups(), groups + 2);
}

// A schema version adds the nested field address.city. The record versions in the log show three
// records for two inserts, so registering the version rewrote row 1.
TEST(WriteEncodingTest, NestedFieldSwitchesNewRecordsToTheNestedEncoding) {
  auto db = Database::open_in_memory();
  ASSERT_TRUE(db.ok());
  const uint32_t users = register_users(**db);
  ASSERT_TRUE((*db)->insert(users, user(1, "a@x", 1)).ok());
  // kUserFields ends in "]". Replacing that last character with ",{...}]" appends one field
  // definition to the array.
  auto defs = fields(std::string(kUserFields).replace(
      std::string(kUserFields).size() - 1, 1,
      R"(,{"path":["address","city"],"type":{"optional":"string"}}])"));
  // Registered with the last argument false; WriteForcedIndexTest below passes true for a version
  // that skips the rebuild.
  auto version = (*db)->register_schema_version(users, defs, indexes(kUserIndexes, defs), false);
  ASSERT_TRUE(version.ok()) << version.error().message();
  Row row = user(2, "b@x", 2);
  Object address;
  address.set("city", RowValue(std::string("Oslo")));
  row.set("address", RowValue(std::move(address)));
  ASSERT_TRUE((*db)->insert(users, row).ok());

  const std::string image = image_of(**db);
  std::vector<uint16_t> versions;
  for (const SegmentInfo& s : segments_of(image))
    if (s.kind == SegmentKind::Record) versions.push_back(peek_record(payload_of(image, s))->version);
  // Row 1 under version 1, its rewrite under version 2, then row 2.
  EXPECT_EQ(versions, (std::vector<uint16_t>{2, 3, 3}));
  // Reopening the image in Strict mode must reproduce exactly the live state, including the nested
  // value.
  auto reopened = open_image(image, RecoveryMode::Strict);
  ASSERT_TRUE(reopened.ok()) << reopened.error().message();
  EXPECT_EQ(dump(**reopened), dump(**db));
}

TEST(WriteEncodingTest, ObjectValueMayLeaveOutOptionalChildren) {
  // The record codec writes every declared child of an object, so an absent
  // optional child is stored (and read back) as null rather than refused.
  auto db = Database::open_in_memory();
  ASSERT_TRUE(db.ok());
  auto reg = (*db)->register_collection(
      "c",
      fields(R"([{"path":["id"],"type":"int64"},{"path":["p"],"type":{"list":{"object":[)"
             R"({"path":["a"],"type":{"optional":"int64"}},{"path":["b"],"type":"string"}]}}}])"),
      "id", {});
  ASSERT_TRUE(reg.ok()) << reg.error().message();
  // The list element sets only "b" and leaves out the optional "a".
  Object element;
  element.set("b", RowValue(std::string("x")));
  Row row;
  row.set("id", RowValue(int64_t{1}));
  row.set("p", RowValue(List{{RowValue(element)}}));
  Status inserted = (*db)->insert(reg->first, row);
  ASSERT_TRUE(inserted.ok()) << inserted.error().message();

  // Expected form: the left-out child "a" reads back as null, both from the live database and
  // after a reopen.
  element.set("a", RowValue());
  Row stored;
  stored.set("id", RowValue(int64_t{1}));
  stored.set("p", RowValue(List{{RowValue(element)}}));
  EXPECT_EQ(**(*db)->get(reg->first, ScalarValue::int64(1)), stored);
  auto reopened = open_image(image_of(**db), RecoveryMode::Strict);
  ASSERT_TRUE(reopened.ok()) << reopened.error().message();
  EXPECT_EQ(**(*reopened)->get(reg->first, ScalarValue::int64(1)), stored);
}

// A record of four 16 MiB bytes values is refused before anything reaches the store. In a
// transaction the refusal is immediate and the transaction goes on to commit its other rows.
TEST(WriteLimitTest, OversizedRecordFailsBeforeAnythingIsWritten) {
  auto db = Database::open_in_memory();
  ASSERT_TRUE(db.ok());
  auto reg = (*db)->register_collection(
      "blobs",
      fields(R"([{"path":["id"],"type":"int64"},{"path":["a"],"type":"bytes"},)"
             R"({"path":["b"],"type":"bytes"},{"path":["c"],"type":"bytes"},)"
             R"({"path":["d"],"type":"bytes"}])"),
      "id", {});
  ASSERT_TRUE(reg.ok());
  // Four values of the largest size a value may have: the record exceeds
  // what a segment may hold.
  auto big_row = [](int64_t id) {
    Row row;
    row.set("id", RowValue(id));
    for (const char* name : {"a", "b", "c", "d"})
      row.set(name, RowValue(Bytes{std::string(16777216, 'x')}));
    return row;
  };
  Row small;
  small.set("id", RowValue(int64_t{2}));
  for (const char* name : {"a", "b", "c", "d"}) small.set(name, RowValue(Bytes{"s"}));

  const std::string message_prefix = "format error: invalid catalog payload: segment payload length ";
  const uint64_t length = *(*db)->store().length();
  Status autocommit = (*db)->insert(reg->first, big_row(1));
  ASSERT_FALSE(autocommit.ok());
  // rfind(prefix, 0) == 0 checks that the message starts with the prefix; the length that follows
  // it is not pinned.
  EXPECT_EQ(autocommit.error().message().rfind(message_prefix, 0), 0u)
      << autocommit.error().message();
  EXPECT_EQ(*(*db)->store().length(), length);
  EXPECT_FALSE((*db)->get(reg->first, ScalarValue::int64(1))->has_value());

  // In a transaction the insert fails at once; the transaction goes on.
  ASSERT_TRUE((*db)->begin().ok());
  // Row 2 is small and stays staged after row 3's failure; the commit below must write it.
  ASSERT_TRUE((*db)->insert(reg->first, small).ok());
  Status staged = (*db)->insert(reg->first, big_row(3));
  ASSERT_FALSE(staged.ok());
  EXPECT_FALSE((*db)->get(reg->first, ScalarValue::int64(3))->has_value());
  ASSERT_TRUE((*db)->commit().ok());
  EXPECT_TRUE((*db)->get(reg->first, ScalarValue::int64(2))->has_value());
  // The reopened image must match the live state, showing the failed insert left no partial
  // record.
  auto reopened = open_image(image_of(**db), RecoveryMode::Strict);
  ASSERT_TRUE(reopened.ok()) << reopened.error().message();
  EXPECT_EQ(dump(**reopened), dump(**db));
}

TEST(WriteLimitTest, RowWithMoreEmptyObjectsThanAReaderTakesIsRefused) {
  // An empty object takes no bytes in a record, and a reader takes at most
  // 1048576 of them per record: a list at the list bound plus one more
  // empty object is one too many, though no single bound is exceeded.
  auto db = Database::open_in_memory();
  ASSERT_TRUE(db.ok());
  auto reg = (*db)->register_collection(
      "shapes",
      fields(R"([{"path":["id"],"type":"int64"},{"path":["e"],"type":{"object":[]}},)"
             R"({"path":["xs"],"type":{"list":{"object":[]}}}])"),
      "id", {});
  ASSERT_TRUE(reg.ok()) << reg.error().message();
  // shape(id, n) holds one empty object in "e" plus n empty objects in "xs", so n + 1 empty
  // objects in all.
  auto shape = [](int64_t id, size_t elements) {
    Row row;
    row.set("id", RowValue(id));
    row.set("e", RowValue(Object{}));
    List xs;
    xs.items.resize(elements, RowValue(Object{}));
    row.set("xs", RowValue(std::move(xs)));
    return row;
  };
  // shape(1, 2) has 3 empty objects, well under the reader's limit.
  ASSERT_TRUE((*db)->insert(reg->first, shape(1, 2)).ok());
  const StateDump before = dump(**db);
  const uint64_t length = *(*db)->store().length();

  // shape(2, 1048576) has 1048576 + 1 = 1048577 empty objects, one over the maximum quoted in the
  // message.
  Status refused = (*db)->insert(reg->first, shape(2, 1048576));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "format error: invalid catalog payload: decode entry count 1048577 exceeds maximum "
            "1048576");
  EXPECT_EQ(*(*db)->store().length(), length);
  EXPECT_EQ(dump(**db), before);

  auto reopened = open_image(image_of(**db), RecoveryMode::Strict);
  ASSERT_TRUE(reopened.ok()) << reopened.error().message();
  EXPECT_EQ(dump(**reopened), before);
}

// Row 1's note "shared" is not in the by_note index, and row 2's is. A replace or delete of row 1
// must never remove row 2's key for the same value.
TEST(WriteForcedIndexTest, ReplaceAndDeleteRemoveOnlyIndexKeysTheRowHolds) {
  // A forced version adds a unique index on "note" without a rebuild: row
  // 1's note is not indexed, and row 2 may then take the same note.
  auto db = Database::open_in_memory();
  ASSERT_TRUE(db.ok());
  const uint32_t users = register_users(**db);
  ASSERT_TRUE((*db)->insert(users, user(1, "a@x", 1, "shared")).ok());
  auto defs = fields(kUserFields);
  auto idx = indexes(std::string(kUserIndexes).replace(
                         std::string(kUserIndexes).size() - 1, 1,
                         R"(,{"name":"by_note","path":["note"],"kind":"unique"}])"),
                     defs);
  // The two user indexes plus by_note give three.
  ASSERT_EQ(idx.size(), 3u);
  ASSERT_TRUE((*db)->register_schema_version(users, defs, idx, true).ok());
  ASSERT_TRUE((*db)->insert(users, user(2, "b@x", 2, "shared")).ok());
  const std::string pk2 = scalar_key(ScalarValue::int64(2));

  // Replacing row 1 with the note row 2 holds is a conflict...
  Status conflict = (*db)->insert(users, user(1, "a@x", 5, "shared"));
  ASSERT_FALSE(conflict.ok());
  EXPECT_TRUE(conflict.error().is(SchemaVariant::UniqueIndexViolation));
  // ...moving it elsewhere is not, and leaves row 2's key alone.
  ASSERT_TRUE((*db)->insert(users, user(1, "a@x", 5, "own")).ok());
  ASSERT_TRUE((*db)->insert(users, user(1, "a@x", 6, "own")).ok());
  ASSERT_TRUE((*db)->remove(users, ScalarValue::int64(1)).ok());
  auto view = (*db)->view();
  EXPECT_EQ(view->state().indexes.unique_lookup(users, "by_note", "shared"),
            std::optional<std::string_view>(pk2));
  EXPECT_TRUE(indexes_agree_with_rows(**db));

  auto reopened = open_image(image_of(**db), RecoveryMode::Strict);
  ASSERT_TRUE(reopened.ok()) << reopened.error().message();
  EXPECT_EQ(dump(**reopened), dump(**db));
}

// ---- A reopen after each kind of write ---------------------------------------------

class WriteReopenTest : public TempDirTest {};

// Steps run in order against one file, and each depends on what earlier steps left. Collection 1
// is users from "register", and collection 2 is "more", created inside the last transaction.
TEST_F(WriteReopenTest, EachKindOfWriteSurvivesAReopen) {
  const std::string file = path("w.db");
  // Every step runs on a freshly opened handle; the state it leaves must be
  // exactly what the next open finds.
  using Step = std::function<void(Database&)>;
  // Extends the user fields with optional tags (a list of strings) and profile (an object whose
  // only child, age, is optional).
  const auto users_with_profile = fields(
      R"([{"path":["id"],"type":"int64"},{"path":["email"],"type":"string"},)"
      R"({"path":["score"],"type":"int64"},{"path":["note"],"type":{"optional":"string"}},)"
      R"({"path":["tags"],"type":{"optional":{"list":"string"}}},)"
      R"({"path":["profile"],"type":{"optional":{"object":[{"path":["age"],"type":{"optional":"int64"}}]}}}])");
  const std::vector<std::pair<const char*, Step>> steps = {
      {"register", [](Database& db) { register_users(db); }},
      {"insert", [](Database& db) { ASSERT_TRUE(db.insert(1, user(1, "a@x", 1, "n")).ok()); }},
      {"replace", [](Database& db) { ASSERT_TRUE(db.insert(1, user(1, "a2@x", 2)).ok()); }},
      {"transaction",
       [](Database& db) {
         ASSERT_TRUE(db.begin().ok());
         for (int64_t i = 2; i < 6; ++i)
           ASSERT_TRUE(db.insert(1, user(i, std::to_string(i) + "@x", i)).ok());
         ASSERT_TRUE(db.remove(1, ScalarValue::int64(3)).ok());
         ASSERT_TRUE(db.commit().ok());
       }},
      {"rollback",
       [](Database& db) {
         ASSERT_TRUE(db.begin().ok());
         ASSERT_TRUE(db.insert(1, user(9, "9@x", 9)).ok());
         db.rollback();
       }},
      {"delete", [](Database& db) { ASSERT_TRUE(db.remove(1, ScalarValue::int64(2)).ok()); }},
      {"schema version",
       [&](Database& db) {
         ASSERT_TRUE(db.register_schema_version(1, users_with_profile,
                                                indexes(kUserIndexes, users_with_profile), false)
                         .ok());
       }},
      {"nested values",
       [](Database& db) {
         Row row = user(6, "6@x", 6);
         row.set("tags", RowValue(List{{RowValue(std::string("x")), RowValue(std::string("y"))}}));
         // An empty profile object is allowed because its only child is optional.
         row.set("profile", RowValue(Object{}));
         Status inserted = db.insert(1, row);
         ASSERT_TRUE(inserted.ok()) << inserted.error().message();
       }},
      {"checkpoint", [](Database& db) { ASSERT_TRUE(db.checkpoint().ok()); }},
      {"insert after checkpoint",
       [](Database& db) { ASSERT_TRUE(db.insert(1, user(7, "7@x", 7)).ok()); }},
      {"transaction with a catalog change",
       [](Database& db) {
         ASSERT_TRUE(db.begin().ok());
         // The collection registered inside the transaction gets id 2 and is written to at once,
         // before commit.
         ASSERT_TRUE(db.register_collection("more", fields(kUserFields), "id", {}).ok());
         ASSERT_TRUE(db.insert(2, user(1, "m@x", 1)).ok());
         ASSERT_TRUE(db.commit().ok());
       }},
      {"rebuild indexes", [](Database& db) { ASSERT_TRUE(db.rebuild_indexes(1).ok()); }},
  };
  for (const auto& [name, step] : steps) {
    SCOPED_TRACE(name);
    // The braces close the writing handle before the reopen, so the reopen sees only what reached
    // the file.
    StateDump written;
    {
      // The file is opened with true for each step and reopened with false, in Strict mode both
      // times.
      auto db = Database::open_file(file, true, RecoveryMode::Strict);
      ASSERT_TRUE(db.ok()) << db.error().message();
      step(**db);
      written = dump(**db);
      EXPECT_TRUE(indexes_agree_with_rows(**db));
    }
    auto reopened = Database::open_file(file, false, RecoveryMode::Strict);
    ASSERT_TRUE(reopened.ok()) << reopened.error().message();
    // The reopened state must equal exactly what the step's handle held when it closed.
    EXPECT_EQ(dump(**reopened), written);
  }
}

TEST_F(WriteReopenTest, IndexChangesBeyondOneDeltaAreSplitByWritesAndCompaction) {
  // Four indexes on one 16 MiB value: the row's index entries hold more
  // bytes than one delta segment may (64 MiB), so a write of the row and a
  // compaction must spread them over several deltas for the file to open.
  const std::string file = path("docs.db");
  // A 16 MiB body under four indexes gives index entries of at least 4 × 16 MiB = 64 MiB. Both a
  // compaction and a rewrite of the row must still produce a file that opens.
  auto db = Database::open_file(file, true, RecoveryMode::Strict);
  ASSERT_TRUE(db.ok()) << db.error().message();
  const std::vector<FieldDef> defs =
      fields(R"([{"path":["id"],"type":"int64"},{"path":["body"],"type":"string"}])");
  auto reg = (*db)->register_collection("docs", defs, "id", {});
  ASSERT_TRUE(reg.ok()) << reg.error().message();
  const uint32_t docs = reg->first;
  Row doc;
  doc.set("id", RowValue(int64_t{1}));
  doc.set("body", RowValue(std::string(16777216, 'b')));
  ASSERT_TRUE((*db)->insert(docs, doc).ok());
  // A forced version adds the indexes without indexing the row.
  const std::vector<std::string> names = {"b1", "b2", "b3", "b4"};
  // Builds [{"name":"b1","path":["body"],"kind":"index"},...]; every name after the first gets a
  // leading comma.
  std::string indexes_json = "[";
  for (const std::string& name : names)
    indexes_json += std::string(name == names[0] ? "" : ",") + R"({"name":")" + name +
                    R"(","path":["body"],"kind":"index"})";
  // The forced version adds the four indexes without indexing the row already stored.
  ASSERT_TRUE(
      (*db)->register_schema_version(docs, defs, indexes(indexes_json + "]", defs), true).ok());

  // Opens `at` and expects the row, and its key under each of the four indexes.
  auto expect_row_indexed = [&](const std::string& at) {
    auto handle = Database::open_file(at, false, RecoveryMode::Strict);
    ASSERT_TRUE(handle.ok()) << handle.error().message();
    auto got = (*handle)->get(docs, ScalarValue::int64(1));
    ASSERT_TRUE(got.ok() && got->has_value());
    EXPECT_EQ(**got, doc);
    auto view = (*handle)->view();
    ASSERT_TRUE(view.ok());
    // Exactly one entry per index, four in all, each keyed by the whole body and pointing at row
    // 1.
    EXPECT_EQ(view->state().indexes.entry_count(), names.size());
    const std::string& body = std::get<std::string>(doc.find("body")->variant());
    for (const std::string& name : names)
      EXPECT_TRUE(view->state().indexes.holds(docs, name, IndexKind::NonUnique, body,
                                              scalar_key(ScalarValue::int64(1))))
          << name;
  };

  // A compacted copy indexes the row as it writes it.
  Status compacted = (*db)->compact_to(path("compacted.db"));
  ASSERT_TRUE(compacted.ok()) << compacted.error().message();
  expect_row_indexed(path("compacted.db"));

  // Writing the row again indexes it, in two deltas.
  const uint64_t mark = *(*db)->store().length();
  Status replaced = (*db)->insert(docs, doc);
  ASSERT_TRUE(replaced.ok()) << replaced.error().message();
  // Lists only the segments the replace appended, from the length recorded before it.
  auto written = list_segments((*db)->store(), mark);
  ASSERT_TRUE(written.ok());
  size_t deltas = 0;
  for (const SegmentInfo& s : *written) deltas += s.kind == SegmentKind::IndexDelta;
  // The row's index entries are expected in two IndexDelta segments.
  EXPECT_EQ(deltas, 2u);
  // Destroys the writing handle so the file is closed before expect_row_indexed reopens it.
  db->reset();
  expect_row_indexed(file);
}

}  // namespace
}  // namespace quill
