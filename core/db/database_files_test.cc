// The database file as a file: what replacing it keeps (permission bits,
// owner and group), what an interrupted replacement leaves and who removes
// it, and a file replaced under an open handle.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "core/db/db_test_support.h"
#include "core/store/file_ops.h"
#include "core/testing/temp_dir.h"

namespace quill {
namespace {

using namespace testing_db;

struct FileMode {
  mode_t permissions = 0;
  uid_t owner = 0;
  gid_t group = 0;
};

FileMode mode_of(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return FileMode{st.st_mode & 07777, st.st_uid, st.st_gid};
}

class DatabaseFilesTest : public TempDirTest {
 protected:
  std::string db_path() const { return path("files.db"); }

  std::unique_ptr<Database> open(const std::string& p, bool writable = true) {
    auto db = Database::open_file(p, writable,
                                  writable ? RecoveryMode::AutoTruncate : RecoveryMode::Strict);
    EXPECT_TRUE(db.ok()) << db.error().message();
    return db.ok() ? std::move(db).value() : nullptr;
  }

  // A database with "users" and one row.
  std::unique_ptr<Database> filled(const std::string& p) {
    std::unique_ptr<Database> db = open(p);
    if (db) {
      register_users(*db);
      EXPECT_TRUE(db->insert(1, user(1, "a@x", 10)).ok());
    }
    return db;
  }

  std::set<std::string> entries() const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir()))
      names.insert(entry.path().filename().string());
    return names;
  }
};

// ---- Permissions of replaced files ----

TEST_F(DatabaseFilesTest, ReplacingADatabaseFileKeepsItsPermissionsOwnerAndGroup) {
  const bool root = ::geteuid() == 0;
  for (const mode_t permissions : {mode_t{0600}, mode_t{0640}, mode_t{0604}}) {
    SCOPED_TRACE(permissions);
    const std::string snapshot = path("snap.db");
    ASSERT_TRUE(filled(snapshot) != nullptr);
    std::unique_ptr<Database> db = filled(db_path());
    ASSERT_EQ(::chmod(db_path().c_str(), permissions), 0);
    // Only root may give a file away; others keep their own ids.
    const uid_t owner = root ? 4321 : ::geteuid();
    const gid_t group = root ? 8765 : ::getegid();
    ASSERT_EQ(::chown(db_path().c_str(), owner, group), 0);

    ASSERT_TRUE(db->compact_in_place().ok());
    FileMode compacted = mode_of(db_path());
    EXPECT_EQ(compacted.permissions, permissions);
    EXPECT_EQ(compacted.owner, owner);
    EXPECT_EQ(compacted.group, group);
    db.reset();

    ASSERT_TRUE(Database::restore_snapshot(snapshot, db_path()).ok());
    FileMode restored = mode_of(db_path());
    EXPECT_EQ(restored.permissions, permissions);
    EXPECT_EQ(restored.owner, owner);
    EXPECT_EQ(restored.group, group);
    EXPECT_EQ(entries(), (std::set<std::string>{"files.db", "files.db.writer.lock", "snap.db",
                                                 "snap.db.writer.lock"}));
    std::filesystem::remove(db_path());
    std::filesystem::remove(snapshot);
  }
}

TEST_F(DatabaseFilesTest, ANewFileFromARestoreGetsTheDefaultMode) {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ASSERT_TRUE(filled(path("snap.db")) != nullptr);
  ASSERT_TRUE(Database::restore_snapshot(path("snap.db"), db_path()).ok());
  EXPECT_EQ(mode_of(db_path()).permissions, 0666 & ~mask);
}

TEST_F(DatabaseFilesTest, ATemporaryFileLeftByAFailedRestoreIsOwnerOnly) {
  std::unique_ptr<Database> db = filled(db_path());
  ASSERT_EQ(::chmod(db_path().c_str(), 0644), 0);
  // Reading a directory fails after the temporary file was created.
  std::filesystem::create_directory(path("not-a-snapshot"));
  ASSERT_FALSE(Database::restore_snapshot(path("not-a-snapshot"), db_path()).ok());
  int temporaries = 0;
  for (const std::string& name : entries()) {
    if (!name.ends_with(".tmp")) continue;
    ++temporaries;
    EXPECT_EQ(mode_of(path(name)).permissions, 0600u) << name;
  }
  EXPECT_EQ(temporaries, 1);
}

// ---- Leftovers of interrupted compactions ----

// The real file system, except that making the backup link fails with an
// I/O error: the replacement stops there and leaves its temporary file, as a
// crash at that point would.
class BackupLinkFails : public FileSystemOps {
 public:
  Status link(const std::string&, const std::string&) override { return EngineError::os(EIO); }
};

TEST_F(DatabaseFilesTest, AWritableOpenRemovesTheLeftoversOfAnInterruptedCompaction) {
  filled(db_path()).reset();
  BackupLinkFails fs;
  ASSERT_FALSE(replace_file_atomically(db_path(), ReplaceTag::Compact,
                                       [](const std::string& temp) {
                                         return write_whole_file(temp, "compacted image");
                                       },
                                       fs)
                   .ok());
  const std::string backup = db_path() + ".compact.4321.1700000000000000000.bak";
  ASSERT_EQ(::link(db_path().c_str(), backup.c_str()), 0);
  const std::set<std::string> others = {
      "files.db", "files.db.writer.lock",
      "files.db.restore.1.2.tmp",      // a restore takes no lock: it may be running
      "other.db.compact.1.2.tmp",      // another database's
      "files.db.compact.x.2.tmp",      // not a name the replacement makes
      "files.db.compact.1.2.tmp.keep", "files.db.compact.12.tmp"};
  for (const std::string& name : others) {
    if (!std::filesystem::exists(path(name))) {
      ASSERT_TRUE(write_whole_file(path(name), "x").ok());
    }
  }
  std::set<std::string> before = entries();
  ASSERT_EQ(before.size(), others.size() + 2);

  // Opens that do not write, or do not open the file intact, leave them.
  EXPECT_TRUE(open(db_path(), false) != nullptr);
  EXPECT_EQ(entries(), before);
  const std::string intact = *read_whole_file(db_path());
  ASSERT_TRUE(write_whole_file(db_path(), intact + "garbage").ok());
  EXPECT_FALSE(Database::open_file(db_path(), true, RecoveryMode::Strict).ok());
  EXPECT_EQ(entries(), before);

  std::unique_ptr<Database> db = open(db_path());
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(db->recovery_info().truncated_bytes, 7u);
  EXPECT_EQ(entries(), others);
  EXPECT_TRUE(db->get(1, ScalarValue::int64(1))->has_value());
}

TEST_F(DatabaseFilesTest, ADatabaseWithoutCollectionsKeepsTheLeftovers) {
  // Without hard links, a crash between the two renames leaves the database
  // only under the backup name; the next open creates an empty file.
  filled(db_path()).reset();
  const std::string backup = db_path() + ".compact.4321.1700000000000000000.bak";
  ASSERT_EQ(::rename(db_path().c_str(), backup.c_str()), 0);
  for (int open_count = 0; open_count < 2; ++open_count) {
    std::unique_ptr<Database> db = open(db_path());
    ASSERT_NE(db, nullptr);
    EXPECT_TRUE(std::filesystem::exists(backup));
  }
}

// ---- A file replaced under an open handle ----

TEST_F(DatabaseFilesTest, AFileReplacedOrRemovedUnderAWriterIsNoticedBeforeAnythingIsWritten) {
  const std::string message =
      "i/o error: database file was replaced or removed since it was opened: " +
      render_quoted(db_path());
  auto message_of = [](const Status& s) { return s.ok() ? std::string("ok") : s.error().message(); };
  for (const bool removed : {false, true}) {
    SCOPED_TRACE(removed ? "removed" : "replaced");
    std::unique_ptr<Database> writer = filled(db_path());
    ASSERT_NE(writer, nullptr);
    // Another program puts a file of its own at the path (or deletes it).
    ASSERT_TRUE(write_whole_file(path("theirs"), "their file").ok());
    if (removed) {
      ASSERT_EQ(::unlink(db_path().c_str()), 0);
    } else {
      ASSERT_EQ(::rename(path("theirs").c_str(), db_path().c_str()), 0);
    }

    EXPECT_EQ(message_of(writer->checkpoint()), message);
    EXPECT_EQ(message_of(writer->compact_in_place()), message);
    EXPECT_EQ(message_of(writer->compact_to(path("copy.db"))), message);
    EXPECT_FALSE(std::filesystem::exists(path("copy.db")));
    if (!removed) {
      auto attached = Database::open_file(db_path(), false, RecoveryMode::Strict);
      EXPECT_EQ(attached.ok() ? "ok" : attached.error().message(), message);
      EXPECT_TRUE(*read_whole_file(db_path()) == "their file") << "their file was overwritten";
    }
    // The handle's own state is untouched; it still reads.
    EXPECT_TRUE(writer->get(1, ScalarValue::int64(1))->has_value());
    writer.reset();
    std::filesystem::remove(db_path());
  }
}

TEST_F(DatabaseFilesTest, TheWritersOwnCompactionIsNotAReplacement) {
  std::unique_ptr<Database> writer = filled(db_path());
  ASSERT_TRUE(writer->compact_in_place().ok());
  EXPECT_TRUE(writer->checkpoint().ok());
  std::unique_ptr<Database> attached = open(db_path(), false);
  ASSERT_NE(attached, nullptr);
  EXPECT_TRUE(attached->is_attached());
  // A handle opened through a relative path still finds its file after the
  // process changed directory.
  struct RestoreDirectory {
    std::filesystem::path saved = std::filesystem::current_path();
    ~RestoreDirectory() { std::filesystem::current_path(saved); }
  } restore;
  std::filesystem::current_path(dir());
  attached.reset();
  writer.reset();
  std::unique_ptr<Database> relative = open("files.db");
  ASSERT_NE(relative, nullptr);
  std::filesystem::current_path("/");
  EXPECT_TRUE(relative->checkpoint().ok());
}

}  // namespace
}  // namespace quill
