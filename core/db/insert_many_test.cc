// Inserting many rows at once: one group outside a transaction, all or
// nothing; staged like single inserts inside one.
#include <gtest/gtest.h>

#include "core/db/db_test_support.h"
#include "core/testing/fault_store.h"

namespace quill {
namespace {

using namespace testing_db;

// Users with ids first to first+count-1 and distinct emails, with id % 3 as the last argument; for
// example, first=2 and count=3 give ids 2, 3 and 4.
std::vector<Row> users_from(int64_t first, int64_t count) {
  std::vector<Row> rows;
  for (int64_t id = first; id < first + count; ++id)
    rows.push_back(user(id, "u" + std::to_string(id) + "@x", id % 3));
  return rows;
}

// Each test starts from a database over a FaultInjectingStore, opened with auto-truncate and
// holding one user (id 1, a@x). The raw store pointer stays usable because the database owns the
// store.
class InsertManyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto owned = std::make_unique<FaultInjectingStore>();
    store_ = owned.get();
    auto db = Database::open_store(std::move(owned), RecoveryMode::AutoTruncate);
    ASSERT_TRUE(db.ok());
    db_ = std::move(db).value();
    users_ = register_users(*db_);
    ASSERT_TRUE(db_->insert(users_, user(1, "a@x", 10)).ok());
  }

  // Counts committed groups as the TxnCommit segments in the current image.
  size_t groups() const {
    size_t n = 0;
    for (const SegmentInfo& s : segments_of(image_of(*db_))) n += s.kind == SegmentKind::TxnCommit;
    return n;
  }

  FaultInjectingStore* store_ = nullptr;
  std::unique_ptr<Database> db_;
  uint32_t users_ = 0;
};

// Rows 2 to 51 go in as one batch, and the group count before and after shows exactly one new
// group.
TEST_F(InsertManyTest, WritesOneGroupWithOneSyncAndReplaysToTheSameState) {
  const size_t before = groups();
  const uint64_t syncs = store_->calls(FaultOp::Sync);
  ASSERT_TRUE(db_->insert_many(users_, users_from(2, 50)).ok());
  EXPECT_EQ(groups(), before + 1);
  // One sync covers the whole batch, not one per row.
  EXPECT_EQ(store_->calls(FaultOp::Sync), syncs + 1);
  EXPECT_TRUE(indexes_agree_with_rows(*db_));
  // One row from SetUp plus the 50 inserted.
  EXPECT_EQ(db_->view()->state().rows.size(), 51u);

  auto reopened = open_image(image_of(*db_));
  ASSERT_TRUE(reopened.ok()) << reopened.error().message();
  EXPECT_EQ(dump(**reopened), dump(*db_));

  // Nothing to insert writes nothing.
  const uint64_t length = *db_->store().length();
  ASSERT_TRUE(db_->insert_many(users_, {}).ok());
  EXPECT_EQ(*db_->store().length(), length);
}

TEST_F(InsertManyTest, AFailingRowLeavesStateAndLogAsTheyWere) {
  const StateDump before = dump(*db_);
  const uint64_t length = *db_->store().length();
  std::vector<Row> rows = users_from(2, 5);
  rows.push_back(user(9, "a@x", 1));  // takes row 1's unique email
  Status refused = db_->insert_many(users_, std::move(rows));
  ASSERT_FALSE(refused.ok());
  // The batch's error is the same one a single insert of the duplicate row gives.
  EXPECT_EQ(refused.error().message(), db_->insert(users_, user(9, "a@x", 1)).error().message());
  EXPECT_EQ(dump(*db_), before);
  EXPECT_EQ(*db_->store().length(), length);
  EXPECT_FALSE(db_->in_transaction());
}

TEST_F(InsertManyTest, AFailedWriteOrSyncChangesNothingInMemory) {
  for (FaultOp op : {FaultOp::Write, FaultOp::Sync}) {
    const StateDump before = dump(*db_);
    // Fails only the first write or sync of the batch, and the injected text must come back
    // unchanged in the error.
    store_->fail_nth(op, 1, EngineError::io(IoKind::Other, "injected failure"));
    Status failed = db_->insert_many(users_, users_from(100, 20));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().io_text(), "injected failure");
    EXPECT_EQ(dump(*db_), before);
    EXPECT_FALSE(db_->in_transaction());
    store_->clear_faults();
    // The image holds nothing of the failed group: a reopen finds the same state.
    auto reopened = open_image(image_of(*db_));
    ASSERT_TRUE(reopened.ok()) << reopened.error().message();
    EXPECT_EQ(dump(**reopened), before);
  }
  // With the faults cleared, the same batch succeeds, so nothing of the failed attempts was kept:
  // 1 + 20 rows.
  ASSERT_TRUE(db_->insert_many(users_, users_from(100, 20)).ok());
  EXPECT_EQ(db_->view()->state().rows.size(), 21u);
}

TEST_F(InsertManyTest, InsideATransactionRowsAreStagedLikeInserts) {
  const uint64_t length = *db_->store().length();
  ASSERT_TRUE(db_->begin().ok());
  ASSERT_TRUE(db_->insert_many(users_, users_from(2, 3)).ok());
  std::vector<Row> rows = users_from(5, 2);
  rows.push_back(user(8, "u2@x", 0));  // row 2's email, staged just before
  ASSERT_FALSE(db_->insert_many(users_, std::move(rows)).ok());
  // Nothing reaches the store before commit, the failed batch included.
  EXPECT_EQ(*db_->store().length(), length);
  ASSERT_TRUE(db_->commit().ok());
  // The rows before the failing one stay staged, as separate inserts would.
  for (int64_t id : {2, 3, 4, 5, 6})
    EXPECT_TRUE(db_->get(users_, ScalarValue::int64(id))->has_value()) << id;
  // The failing row itself is not staged.
  EXPECT_FALSE(db_->get(users_, ScalarValue::int64(8))->has_value());
  EXPECT_TRUE(indexes_agree_with_rows(*db_));
}

}  // namespace
}  // namespace quill
