// One writer per file in a process, read-only handles attached to the
// writer's published state, and what happens when the writer goes.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/db/db_test_support.h"
#include "core/store/file_ops.h"
#include "core/testing/temp_dir.h"

namespace quill {
namespace {

using namespace testing_db;

// Each test starts with a writable handle on shared.db holding one user with id 1, so the slot for
// that path exists and later read-only opens of it attach.
class HandleRegistryTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    file_ = path("shared.db");
    auto writer = Database::open_file(file_, true, RecoveryMode::AutoTruncate);
    ASSERT_TRUE(writer.ok()) << writer.error().message();
    writer_ = std::move(writer).value();
    users_ = register_users(*writer_);
    ASSERT_TRUE(writer_->insert(users_, user(1, "a@x", 1)).ok());
  }

  // A failed open is recorded as a test failure and returns null, so callers can ASSERT on the
  // pointer.
  std::unique_ptr<Database> open_reader() {
    auto reader = Database::open_file(file_, false, RecoveryMode::Strict);
    EXPECT_TRUE(reader.ok()) << reader.error().message();
    return reader.ok() ? std::move(reader).value() : nullptr;
  }

  // Returns all ones when no slot exists. current() blocks while the snapshot is taken back, so
  // calling this between a take-back and the next publish on the same thread would never return.
  uint64_t generation() {
    auto slot = registry::find_slot(canonical_path(file_));
    return slot ? slot->current()->generation : ~uint64_t{0};
  }

  // False both when the row is absent and when the lookup fails; the latter also fails the test.
  bool has_row(const Database& db, int64_t id) {
    auto got = db.get(users_, ScalarValue::int64(id));
    EXPECT_TRUE(got.ok()) << got.error().message();
    return got.ok() && got->has_value();
  }

  std::string file_;
  std::unique_ptr<Database> writer_;
  uint32_t users_ = 0;
};

TEST_F(HandleRegistryTest, SecondWriterInTheSameProcessIsRefused) {
  auto second = Database::open_file(file_, true, RecoveryMode::AutoTruncate);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(),
            "i/o error: writable storage already open for this path in this process: " + file_);
  // The refused open left the first writer working.
  EXPECT_TRUE(writer_->insert(users_, user(2, "b@x", 2)).ok());
}

// The registries are keyed by canonical path, so dir/./shared.db reaches the same writer flag and
// slot as the fixture's path, while the error message quotes the path as given.
TEST_F(HandleRegistryTest, AnotherSpellingOfThePathAttachesToTheWriter) {
  const std::string dotted = dir() + "/./shared.db";
  auto reader = Database::open_file(dotted, false, RecoveryMode::Strict);
  ASSERT_TRUE(reader.ok()) << reader.error().message();
  EXPECT_TRUE((*reader)->is_attached());
  ASSERT_TRUE(writer_->insert(users_, user(2, "b@x", 2)).ok());
  EXPECT_TRUE(has_row(**reader, 2));

  auto second = Database::open_file(dotted, true, RecoveryMode::AutoTruncate);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(),
            "i/o error: writable storage already open for this path in this process: " + dotted);
}

// A single committed insert publishes once, raising the generation by exactly one; between begin
// and commit nothing is published, so the reader still sees row 1 and not row 3.
TEST_F(HandleRegistryTest, AttachedReaderSeesEachPublishedCommitAndNothingUncommitted) {
  auto reader = open_reader();
  ASSERT_TRUE(reader);
  EXPECT_TRUE(reader->is_attached());
  EXPECT_EQ(reader->recovery_info().truncated_bytes, 0u);
  EXPECT_TRUE(has_row(*reader, 1));

  const uint64_t before = generation();
  ASSERT_TRUE(writer_->insert(users_, user(2, "b@x", 2)).ok());
  EXPECT_EQ(generation(), before + 1);
  EXPECT_TRUE(has_row(*reader, 2));

  ASSERT_TRUE(writer_->begin().ok());
  ASSERT_TRUE(writer_->insert(users_, user(3, "c@x", 3)).ok());
  ASSERT_TRUE(writer_->remove(users_, ScalarValue::int64(1)).ok());
  EXPECT_FALSE(has_row(*reader, 3));
  EXPECT_TRUE(has_row(*reader, 1));
  ASSERT_TRUE(writer_->commit().ok());
  EXPECT_TRUE(has_row(*reader, 3));
  EXPECT_FALSE(has_row(*reader, 1));
  EXPECT_EQ(dump(*reader), dump(*writer_));

  // A rolled-back transaction publishes nothing.
  const uint64_t after_commit = generation();
  ASSERT_TRUE(writer_->begin().ok());
  ASSERT_TRUE(writer_->insert(users_, user(4, "d@x", 4)).ok());
  writer_->rollback();
  EXPECT_EQ(generation(), after_commit);
  EXPECT_FALSE(has_row(*reader, 4));
}

// Every write on an attached handle fails with the same read-only error and the file stays
// byte-for-byte unchanged.
TEST_F(HandleRegistryTest, AttachedReaderCannotWrite) {
  auto reader = open_reader();
  ASSERT_TRUE(reader);
  const std::string before = *read_whole_file(file_);
  Status inserted = reader->insert(users_, user(9, "z@x", 9));
  ASSERT_FALSE(inserted.ok());
  EXPECT_EQ(inserted.error().io_kind(), IoKind::PermissionDenied);
  EXPECT_EQ(inserted.error().message(), "i/o error: database opened read-only");
  Status removed = reader->remove(users_, ScalarValue::int64(1));
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error().message(), "i/o error: database opened read-only");

  // Catalog writes are refused the same way, before they reach the store.
  auto registered = reader->register_collection("more", fields(kUserFields), "id", {});
  ASSERT_FALSE(registered.ok());
  EXPECT_EQ(registered.error().message(), "i/o error: database opened read-only");
  EXPECT_TRUE(*read_whole_file(file_) == before);
  EXPECT_EQ(reader->collection_names()->size(), 1u);
}

// Dropping the writer leaves its slot in the map, yet a new read-only open reads the file instead
// of attaching. A later writer's publish reuses that slot, so the old attached reader sees its row
// 3.
TEST_F(HandleRegistryTest, AfterTheWriterGoesReadersFallBackToTheFile) {
  auto attached = open_reader();
  ASSERT_TRUE(attached);
  ASSERT_TRUE(writer_->insert(users_, user(2, "b@x", 2)).ok());
  const StateDump last = dump(*writer_);
  writer_.reset();

  // The attached reader keeps the last published snapshot.
  EXPECT_EQ(dump(*attached), last);
  // A new read-only open reads the file itself.
  auto fresh = open_reader();
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(fresh->is_attached());
  EXPECT_EQ(dump(*fresh), last);
  // It cannot write: the store is read-only and memory stays as it was.
  Status refused = fresh->insert(users_, user(3, "c@x", 3));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().category(), ErrorCategory::Io);
  EXPECT_EQ(dump(*fresh), last);
  fresh.reset();

  // A new writer takes over the slot: the old attached reader follows it.
  auto writer = Database::open_file(file_, true, RecoveryMode::AutoTruncate);
  ASSERT_TRUE(writer.ok()) << writer.error().message();
  ASSERT_TRUE((*writer)->insert(users_, user(3, "c@x", 3)).ok());
  EXPECT_TRUE(has_row(*attached, 3));
  EXPECT_EQ(dump(*attached), dump(**writer));
}

// 198 iterations: ids 10, 20, up to 190 commit two rows in one transaction, the other 179 ids
// insert one row each. Any failed view, shrinking row count or index mismatch seen by the reading
// thread counts as torn.
TEST_F(HandleRegistryTest, ReaderThreadSeesWholeSnapshotsWhileTheWriterPublishes) {
  auto reader = open_reader();
  ASSERT_TRUE(reader);
  std::atomic<bool> done{false};
  std::atomic<size_t> torn{0};
  std::atomic<size_t> reads{0};
  std::thread reading([&] {
    size_t last_rows = 0;
    while (!done.load()) {
      auto view = reader->view();
      if (!view.ok()) {
        ++torn;
        continue;
      }
      const size_t rows = view->state().rows.size();
      // Rows only grow, and each snapshot's indexes match its rows.
      if (rows < last_rows || !indexes_agree_with_rows(view->state())) ++torn;
      last_rows = rows;
      ++reads;
    }
  });
  for (int64_t i = 2; i < 200; ++i) {
    if (i % 10 == 0) {
      ASSERT_TRUE(writer_->begin().ok());
      ASSERT_TRUE(writer_->insert(users_, user(i, std::to_string(i) + "@x", i)).ok());
      ASSERT_TRUE(writer_->insert(users_, user(i + 1000, std::to_string(i + 1000) + "@x", i)).ok());
      ASSERT_TRUE(writer_->commit().ok());
    } else {
      ASSERT_TRUE(writer_->insert(users_, user(i, std::to_string(i) + "@x", i)).ok());
    }
  }
  done = true;
  reading.join();
  EXPECT_EQ(torn.load(), 0u);
  EXPECT_GT(reads.load(), 0u);
  EXPECT_EQ(dump(*reader), dump(*writer_));
}

// Drives the slot directly: a held snapshot blocks take-back, and after a take-back a reader
// blocks in current() until the writer's next publish.
TEST_F(HandleRegistryTest, SnapshotTakenBackWhileUnheldIsWaitedForUntilPublished) {
  auto slot = registry::find_slot(canonical_path(file_));
  ASSERT_TRUE(slot);
  const uint64_t before = slot->current()->generation;
  {
    std::shared_ptr<const LiveSnapshot> held = slot->current();
    EXPECT_FALSE(slot->take_back_unheld());  // a reader holds it
    EXPECT_EQ(held->generation, before);
  }
  // Succeeds now that held has gone out of scope and only the slot owns the snapshot.
  ASSERT_TRUE(slot->take_back_unheld());
  std::atomic<uint64_t> seen{0};
  // Blocks in current() because snapshot_ is null; the insert below is what wakes it, at the
  // generation after the taken-back one.
  std::thread reader([&] { seen = slot->current()->generation; });
  // The reader waits for the publication, whenever it comes.
  ASSERT_TRUE(writer_->insert(users_, user(2, "b@x", 2)).ok());
  reader.join();
  EXPECT_EQ(seen.load(), before + 1);
  EXPECT_EQ(generation(), before + 1);

  // Writes between publications leave the slot published, and each write
  // publishes once.
  ASSERT_TRUE(writer_->remove(users_, ScalarValue::int64(2)).ok());
  // Two single writes since the take-back give before + 2.
  EXPECT_EQ(generation(), before + 2);
  auto reader_handle = open_reader();
  ASSERT_TRUE(reader_handle);
  EXPECT_FALSE(has_row(*reader_handle, 2));
  EXPECT_EQ(dump(*reader_handle), dump(*writer_));
}

// With the working directory set to the temp dir, ":memory:" names a real file there. The reader
// opens that file itself instead of attaching.
TEST_F(HandleRegistryTest, FileNamedLikeTheMemoryPathIsNeverShared) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(dir().c_str()), 0);
  {
    auto writer = Database::open_file(":memory:", true, RecoveryMode::AutoTruncate);
    ASSERT_TRUE(writer.ok()) << writer.error().message();
    EXPECT_FALSE((*writer)->is_in_memory());
    register_users(**writer);
    // The storage layer alone keeps a second writer out.
    EXPECT_FALSE(Database::open_file(":memory:", true, RecoveryMode::AutoTruncate).ok());
    auto reader = Database::open_file(":memory:", false, RecoveryMode::Strict);
    ASSERT_TRUE(reader.ok()) << reader.error().message();
    EXPECT_FALSE((*reader)->is_attached());
    EXPECT_EQ((*reader)->collection_names()->size(), 1u);
  }
  // Restores the working directory so later tests resolve relative paths as before.
  ASSERT_EQ(::chdir(cwd), 0);
}

}  // namespace
}  // namespace quill
