// The disk-wait gate: a file handle opens it around each group's append
// and sync, and only then; while it is open the in-memory state is still
// the state from before the write, and the bytes reach the file.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "core/db/db_test_support.h"
#include "core/testing/temp_dir.h"

namespace quill {
namespace {

using namespace testing_db;

// Records each call, and runs `on_enter` (a reader's look at the state)
// while the gate is open.
class RecordingGate final : public DiskWaitGate {
 public:
  void readers_may_enter() noexcept override {
    calls.push_back('+');
    if (on_enter) on_enter();
  }
  void readers_must_leave() noexcept override { calls.push_back('-'); }

  std::string calls;
  std::function<void()> on_enter;
};

class DiskWaitGateTest : public TempDirTest {
 protected:
  std::unique_ptr<Database> open_file_db() {
    auto db = Database::open_file(path("gate.db"), true, RecoveryMode::AutoTruncate);
    EXPECT_TRUE(db.ok()) << db.error().message();
    return db.ok() ? std::move(db).value() : nullptr;
  }
};

TEST_F(DiskWaitGateTest, OpensAroundEachGroupWithTheStateFromBeforeTheWrite) {
  auto db = open_file_db();
  ASSERT_TRUE(db);
  const uint32_t users = register_users(*db);
  RecordingGate gate;
  db->set_disk_wait_gate(&gate);

  std::vector<bool> seen_while_open;
  gate.on_enter = [&] {
    auto got = db->get(users, ScalarValue::int64(1));
    ASSERT_TRUE(got.ok());
    seen_while_open.push_back(got->has_value());
  };
  ASSERT_TRUE(db->insert(users, user(1, "a@x", 10)).ok());  // autocommit: one group
  ASSERT_TRUE(db->begin().ok());
  ASSERT_TRUE(db->remove(users, ScalarValue::int64(1)).ok());  // staged: no group yet
  EXPECT_EQ(gate.calls, "+-");
  gate.on_enter = nullptr;
  ASSERT_TRUE(db->commit().ok());  // the transaction's group
  EXPECT_EQ(gate.calls, "+-+-");
  // The insert's reader saw no row yet: the state changes after the write.
  EXPECT_EQ(seen_while_open, std::vector<bool>{false});

  // Compaction in place reopens the file under the same handle, which
  // keeps its gate.
  ASSERT_TRUE(db->compact_in_place().ok());
  ASSERT_TRUE(db->insert(users, user(3, "c@x", 30)).ok());
  EXPECT_EQ(gate.calls, "+-+-+-");

  db->set_disk_wait_gate(nullptr);
  ASSERT_TRUE(db->insert(users, user(2, "b@x", 20)).ok());
  EXPECT_EQ(gate.calls, "+-+-+-");

  db.reset();
  auto reopened = open_file_db();
  ASSERT_TRUE(reopened);
  auto one = reopened->get(users, ScalarValue::int64(1));
  auto two = reopened->get(users, ScalarValue::int64(2));
  ASSERT_TRUE(one.ok() && two.ok());
  EXPECT_FALSE(one->has_value());
  EXPECT_TRUE(two->has_value());
}

TEST_F(DiskWaitGateTest, RefusedWritesAndInMemoryHandlesNeverOpenIt) {
  auto file = open_file_db();
  ASSERT_TRUE(file);
  const uint32_t users = register_users(*file);
  RecordingGate gate;
  file->set_disk_wait_gate(&gate);
  ASSERT_TRUE(file->insert(users, user(1, "a@x", 10)).ok());
  // A unique conflict is refused before anything is written.
  EXPECT_FALSE(file->insert(users, user(2, "a@x", 20)).ok());
  EXPECT_EQ(gate.calls, "+-");

  auto memory = Database::open_in_memory();
  ASSERT_TRUE(memory.ok());
  RecordingGate memory_gate;
  (*memory)->set_disk_wait_gate(&memory_gate);
  const uint32_t memory_users = register_users(**memory);
  ASSERT_TRUE((*memory)->insert(memory_users, user(1, "a@x", 10)).ok());
  EXPECT_EQ(memory_gate.calls, "");
}

}  // namespace
}  // namespace quill
