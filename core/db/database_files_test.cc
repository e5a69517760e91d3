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

}  // namespace
}  // namespace quill
