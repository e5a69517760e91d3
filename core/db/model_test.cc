// A randomized run of inserts, replaces, deletes, transactions, checkpoints
// and reopens against a plain map of the rows the database should hold,
// compared every few steps and after every reopen. The seed is printed so a
// failing run can be replayed.
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <random>

#include "core/db/db_test_support.h"
#include "core/testing/temp_dir.h"

namespace quill {
namespace {

using namespace testing_db;

class RandomizedModelTest : public TempDirTest {
 protected:
  using Rows = std::map<int64_t, Row>;

  void run(uint64_t seed, int steps) {
    std::mt19937_64 rng(seed);
    // Yields a value in [0, n): pick(40) gives keys 0 to 39.
    auto pick = [&](uint64_t n) { return static_cast<int64_t>(rng() % n); };
    const std::string file = path("model-" + std::to_string(seed) + ".db");
    open(file);
    const uint32_t users = register_users(*db_);
    Rows committed;
    std::optional<Rows> working;  // present inside a transaction
    // Mirrors the handle's choice of state: the working copy inside a transaction, else the
    // committed rows.
    auto rows = [&]() -> Rows& { return working ? *working : committed; };

    for (int step = 0; step < steps; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      const int64_t dice = pick(100);
      // The dice split the steps: 45% inserts, 20% removes, 8% begins, 8% commits, 6% rollbacks,
      // 5% gets, 3% checkpoints, 5% reopens.
      if (dice < 45) {
        const int64_t key = pick(40);
        // Only 30 emails over 40 keys, so unique-index clashes on email happen often.
        const std::string email = "e" + std::to_string(pick(30)) + "@x";
        Row row = user(key, email, pick(5), pick(2) ? "note" + std::to_string(step) : "");
        bool conflict = false;
        // A clash is another key holding the same email; the same key with its own email is a
        // replacement and succeeds.
        for (const auto& [other, held] : rows())
          conflict |= other != key && held.find("email")->variant() == RowValue(email).variant();
        Status status = db_->insert(users, row);
        if (conflict) {
          ASSERT_FALSE(status.ok());
          ASSERT_TRUE(status.error().is(SchemaVariant::UniqueIndexViolation));
        } else {
          ASSERT_TRUE(status.ok()) << status.error().message();
          // The stored row carries an absent note as a null value, so the model adds one to
          // compare equal.
          if (!row.find("note")) row.set("note", RowValue());
          rows()[key] = row;
        }
      } else if (dice < 65) {
        const int64_t key = pick(40);
        // Removing a key that is absent still succeeds, so the model erases unconditionally.
        ASSERT_TRUE(db_->remove(users, ScalarValue::int64(key)).ok());
        rows().erase(key);
      } else if (dice < 73) {
        Status status = db_->begin();
        if (working) {
          ASSERT_TRUE(status.error().is(TransactionVariant::NestedTransaction));
        } else {
          ASSERT_TRUE(status.ok());
          // The working copy starts as the committed rows, as the handle's working state does.
          working = committed;
        }
      } else if (dice < 81) {
        Status status = db_->commit();
        if (!working) {
          ASSERT_TRUE(status.error().is(TransactionVariant::NoActiveTransaction));
        } else {
          ASSERT_TRUE(status.ok()) << status.error().message();
          committed = std::move(*working);
          working.reset();
        }
      } else if (dice < 87) {
        // Rollback with no open transaction is accepted, so the model just drops any working copy.
        db_->rollback();
        working.reset();
      } else if (dice < 92) {
        const int64_t key = pick(40);
        auto got = db_->get(users, ScalarValue::int64(key));
        ASSERT_TRUE(got.ok());
        auto expected = rows().find(key);
        ASSERT_EQ(got->has_value(), expected != rows().end()) << "key " << key;
        if (expected != rows().end()) {
          ASSERT_EQ(**got, expected->second);
        }
      } else if (dice < 95) {
        Status status = db_->checkpoint();
        // A checkpoint is refused inside a transaction and succeeds outside one.
        ASSERT_EQ(status.ok(), !working) << (status.ok() ? "" : status.error().message());
      } else {
        // Dropping the handle discards an open transaction.
        working.reset();
        db_.reset();
        open(file);
        ASSERT_TRUE(matches(committed, users));
      }
      // Steps 0, 10, 20 and so on compare the whole collection and its indexes, not just single
      // keys.
      if (step % 10 == 0) {
        ASSERT_TRUE(matches(rows(), users));
      }
    }
    // A final reopen checks that only committed rows survive on disk.
    working.reset();
    db_.reset();
    open(file);
    EXPECT_TRUE(matches(committed, users));
  }

 private:
  void open(const std::string& file) {
    auto db = Database::open_file(file, true, RecoveryMode::Strict);
    ASSERT_TRUE(db.ok()) << db.error().message();
    db_ = std::move(db).value();
  }

  ::testing::AssertionResult matches(const Rows& expected, uint32_t users) {
    auto view = db_->view();
    Rows actual;
    // Rebuilds a map keyed by each row's "id" field; returning true keeps the walk going.
    view->state().rows.for_each_in(users, [&](std::string_view, const RowPtr& row) {
      actual[std::get<int64_t>(row->unpack().find("id")->variant())] = row->unpack();
      return true;
    });
    if (actual != expected)
      return ::testing::AssertionFailure()
             << "database holds " << actual.size() << " rows, the model " << expected.size();
    // Equal rows are not enough: every index entry must also agree with them.
    return indexes_agree_with_rows(view->state());
  }

  std::unique_ptr<Database> db_;
};

TEST_F(RandomizedModelTest, MatchesAMapThroughWritesTransactionsAndReopens) {
  for (uint64_t seed : {1u, 2u, 3u, 20240611u}) {
    std::cout << "[ seed     ] " << seed << std::endl;
    SCOPED_TRACE("seed " + std::to_string(seed));
    run(seed, 500);
    // A fatal failure only returns from run, so the loop stops here rather than running later
    // seeds.
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace quill
