/*
 * Tests `check_state` against a small database. The fixture opens an in-memory database, registers
 * the users collection, inserts three rows and keeps their committed state. Each test copies that
 * state, damages the copy through the index table's `apply` or the row table's `put`, and checks
 * the counts, the first problem's text or the problem limit. The `entry` helper builds the index
 * entries used to do the damage.
 */
#include "core/db/state_check.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/db/db_test_support.h"

namespace quill {
namespace {

using namespace testing_db;

// A copy of the committed state of an in-memory "users" database with three
// rows; each test damages its own copy.
class StateCheckTest : public ::testing::Test {
 public:  // the damage functions of the table reach the fixture
  void SetUp() override {
    auto opened = Database::open_in_memory();
    ASSERT_TRUE(opened.ok());
    db_ = std::move(opened).value();
    users_ = register_users(*db_);
    ASSERT_TRUE(db_->insert(users_, user(1, "a@x", 10, "first")).ok());
    ASSERT_TRUE(db_->insert(users_, user(2, "b@x", 10)).ok());
    ASSERT_TRUE(db_->insert(users_, user(3, "c@x", 20)).ok());
    auto view = db_->view();
    ASSERT_TRUE(view.ok());
    state_ = view.value().state();
  }

  // The index kind follows from the name alone: "by_email" is unique, any other name is
  // non-unique. The kind is among the fields an entry must match to count as held.
  IndexEntry entry(std::string index, ScalarValue key, int64_t pk, IndexOp op) {
    IndexEntry e;
    e.index_name = std::move(index);
    e.key = scalar_key(key);
    e.primary_key = scalar_key(ScalarValue::int64(pk));
    e.collection_id = users_;
    e.kind = e.index_name == "by_email" ? IndexKind::Unique : IndexKind::NonUnique;
    e.op = op;
    return e;
  }

  std::unique_ptr<Database> db_;
  uint32_t users_ = 0;
  EngineState state_;
};

TEST_F(StateCheckTest, SoundStateCountsRowsAndEntries) {
  StateCheckReport report = check_state(state_);
  // The streamed message is built only when the expectation fails, so `front()` is read only when
  // problems is non-empty.
  EXPECT_TRUE(report.sound()) << report.problems.front();
  EXPECT_EQ(report.rows, 3u);
  EXPECT_EQ(report.index_entries, 6u);  // two indexes, three rows
}

TEST_F(StateCheckTest, ReportsEachKindOfDamage) {
  struct Case {
    const char* name;
    std::function<void(StateCheckTest&, EngineState&)> damage;
    std::string expected;
  };
  const Case cases[] = {
      {"entry removed",
       [](StateCheckTest& t, EngineState& s) {
         // Row 3 has score 20; without its by_score entry, `check_row` reports it as missing.
         ASSERT_TRUE(s.indexes
                         .apply(t.entry("by_score", ScalarValue::int64(20), 3, IndexOp::Remove),
                                KeyOrder::Int64)
                         .ok());
       },
       R"(row Int64(3) of collection "users" is missing from index "by_score")"},
      {"entry for a missing row",
       [](StateCheckTest& t, EngineState& s) {
         // The table now holds 7 entries while the rows account for 6, so the stray scan runs and
         // finds no row 9.
         ASSERT_TRUE(s.indexes
                         .apply(t.entry("by_email", ScalarValue::string("z@x"), 9, IndexOp::Insert),
                                KeyOrder::Bytes)
                         .ok());
       },
       R"(index "by_email" of collection "users" names missing row Int64(9))"},
      {"stale key",
       [](StateCheckTest& t, EngineState& s) {
         // Row 2's score is 10, so none of its computed entries has key 99.
         ASSERT_TRUE(s.indexes
                         .apply(t.entry("by_score", ScalarValue::int64(99), 2, IndexOp::Insert),
                                KeyOrder::Int64)
                         .ok());
       },
       R"(index "by_score" of collection "users" holds a key that row Int64(2) does not have)"},
      {"row under a wrong key",
       [](StateCheckTest& t, EngineState& s) {
         // The key mismatch is checked before the row's index entries, so it is the first problem
         // reported.
         s.rows.put(t.users_, scalar_key(ScalarValue::int64(7)), user(8, "q@x", 1));
       },
       R"(row Int64(7) of collection "users" is stored under a key its primary-key value does not give)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case works on a fresh copy, so damage from one case never reaches the next.
    EngineState damaged = state_;
    c.damage(*this, damaged);
    StateCheckReport report = check_state(damaged);
    ASSERT_FALSE(report.sound());
    EXPECT_EQ(report.problems.front(), c.expected);
    // The damage was made to a copy: the original stays sound.
    EXPECT_TRUE(check_state(state_).sound());
  }
}

TEST_F(StateCheckTest, StopsAtTheProblemLimit) {
  EngineState damaged = state_;
  // Ten entries for rows 100 to 109, none of which exist. All rows stay sound, and 6 held against
  // 16 in the table sends the check into the stray scan.
  for (int64_t pk = 100; pk < 110; ++pk)
    ASSERT_TRUE(damaged.indexes
                    .apply(entry("by_score", ScalarValue::int64(pk), pk, IndexOp::Insert),
                           KeyOrder::Int64)
                    .ok());
  EXPECT_EQ(check_state(damaged, 4).problems.size(), 4u);
  // The default limit of 20 is above 10, so every stray entry is reported.
  EXPECT_EQ(check_state(damaged).problems.size(), 10u);
}

}  // namespace
}  // namespace quill
