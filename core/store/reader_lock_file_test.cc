#include "core/store/reader_lock_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/store/file_ops.h"
#include "core/store/file_store.h"
#include "core/testing/child_process.h"
#include "core/testing/temp_dir.h"

namespace quill {
namespace {

// An open(2) whose answer to each flag combination is chosen by the test:
// an errno to fail with, or 0 to open a real file.
struct ScriptedOpen {
  int read_write_errno = 0;
  int read_only_errno = 0;
  std::vector<int> calls;

  Result<UniqueFd> operator()(const std::string& path, int flags) {
    calls.push_back(flags);
    const int err = (flags & O_ACCMODE) == O_RDONLY ? read_only_errno : read_write_errno;
    if (err != 0) return EngineError::os(err);
    return open_file(path, flags);
  }
};

class ReaderLockFileTest : public TempDirTest {
 protected:
  Result<UniqueFd> open_with(ScriptedOpen& script) {
    return open_reader_lock_file(path("db.writer.lock"),
                                 [&](const std::string& p, int f) { return script(p, f); });
  }
};

TEST_F(ReaderLockFileTest, FallsBackToReadingAnExistingLockFileAndThenToNoLock) {
  ASSERT_TRUE(write_whole_file(path("db.writer.lock"), "").ok());
  struct Case {
    const char* name;
    int read_write_errno;
    int read_only_errno;
    bool locked;  // a descriptor to lock comes back
    size_t calls;
  };
  const std::vector<Case> cases = {
      {"writable directory", 0, 0, true, 1},
      {"read-only file system, lock file present", EROFS, 0, true, 2},
      {"directory not writable, lock file present", EACCES, 0, true, 2},
      {"read-only file system, no lock file", EROFS, ENOENT, false, 2},
      {"lock file not readable", EACCES, EACCES, false, 2},
      {"operation not permitted", EPERM, EPERM, false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedOpen script{c.read_write_errno, c.read_only_errno, {}};
    auto fd = open_with(script);
    ASSERT_TRUE(fd.ok()) << fd.error().message();
    EXPECT_EQ(fd->valid(), c.locked);
    ASSERT_EQ(script.calls.size(), c.calls);
    EXPECT_EQ(script.calls[0], O_RDWR | O_CREAT);
    if (c.calls == 2) {
      EXPECT_EQ(script.calls[1], O_RDONLY);
    }
  }
}

TEST_F(ReaderLockFileTest, OtherFailuresAreReturned) {
  ScriptedOpen too_many{EMFILE, 0, {}};
  auto first = open_with(too_many);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().os_errno(), EMFILE);
  EXPECT_EQ(too_many.calls.size(), 1u);

  ScriptedOpen io_error{EROFS, EIO, {}};
  auto second = open_with(io_error);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().os_errno(), EIO);
}

// A read-only store in a directory its user may not write. The tests run as
// root, whom file modes do not stop, so the store is opened in a child
// process that first gives up root for the "nobody" user.
class ReadOnlyDirectoryTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    ASSERT_EQ(::chmod(dir().c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(path("ro").c_str(), 0755), 0);
    db_ = path("ro/db");
    auto writer = FileStore::open(db_, true);  // creates the database and its lock file
    ASSERT_TRUE(writer.ok());
    ASSERT_TRUE((*writer)->write_at(0, "image").ok());
  }
  void TearDown() override {
    (void)::chmod(path("ro").c_str(), 0755);
    TempDirTest::TearDown();
  }

  // Opens the store read-only as an unprivileged user and keeps it open;
  // the outcome is "ok locked", "ok unlocked" or the error.
  std::unique_ptr<ChildProcess> open_unprivileged() {
    const std::string db = db_;
    return std::make_unique<ChildProcess>([db]() -> std::string {
      if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
        return "cannot drop root";
      if (::access(db.c_str(), R_OK) != 0) return "database not readable";
      auto store = FileStore::open(db, false);
      if (!store.ok()) return store.error().message();
      auto read = (*store)->read_string(0, 5);
      if (!read.ok() || *read != "image") return "read failed";
      const std::string outcome = (*store)->holds_own_lock_file() ? "ok locked" : "ok unlocked";
      (void)std::move(store).value().release();  // kept until the child exits
      return outcome;
    });
  }

  std::string db_;
};

TEST_F(ReadOnlyDirectoryTest, ReaderLocksAnExistingLockFileOpenedForReading) {
  ASSERT_EQ(::chmod(path("ro").c_str(), 0555), 0);
  auto reader = open_unprivileged();
  ASSERT_EQ(reader->outcome(), "ok locked");
  // The shared lock is real: a writer of this process is kept out.
  EXPECT_FALSE(FileStore::open(db_, true).ok());
  reader->release();
  EXPECT_TRUE(FileStore::open(db_, true).ok());
}

TEST_F(ReadOnlyDirectoryTest, ReaderGoesWithoutALockFileItCannotCreate) {
  ASSERT_EQ(::unlink(FileStore::lock_file_path(db_).c_str()), 0);
  ASSERT_EQ(::chmod(path("ro").c_str(), 0555), 0);
  EXPECT_EQ(open_unprivileged()->outcome(), "ok unlocked");
  struct stat st;
  EXPECT_NE(::stat(FileStore::lock_file_path(db_).c_str(), &st), 0);
}

}  // namespace
}  // namespace quill
