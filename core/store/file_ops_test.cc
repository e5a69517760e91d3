/*
 * Tests atomic file replacement and creation, leftover temporary-file scanning and the small file
 * helpers, all inside a fresh temporary directory. FaultyFileSystem wraps the real operations: it
 * makes one chosen rename fail, can make every link fail, and records whether the destination ever
 * vanished between steps. The ReplaceFileTest fixture lists directory entries, reads file contents
 * and builds producers that record the temporary path they were handed. Most tests write a
 * destination, run an operation on the real or faulty file system, then check the returned errno,
 * the destination's bytes and exactly which names remain in the directory.
 */
#include "core/store/file_ops.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>

#include "core/testing/temp_dir.h"

namespace quill {
namespace {

// The real file system, except that the `fail_rename`-th rename fails and
// links fail with `link_errno` when it is not 0. Records whether `watched`
// was ever missing after a step, which a crash at that moment would leave.
class FaultyFileSystem : public FileSystemOps {
 public:
  FaultyFileSystem(std::string watched, int fail_rename, int link_errno = 0)
      : watched_(std::move(watched)), fail_rename_(fail_rename), link_errno_(link_errno) {}
  Status rename(const std::string& from, const std::string& to) override {
    // renames_ counts every call, starting at 1, so a fail_rename of 0 never fails. The injected
    // EXDEV returns before any real rename, so observed is not called for that step.
    if (++renames_ == fail_rename_) return EngineError::os(EXDEV);
    return observed(FileSystemOps::rename(from, to));
  }
  Status link(const std::string& from, const std::string& to) override {
    // The tests use EPERM for a file system without hard links and EIO for any other link failure.
    if (link_errno_ != 0) return EngineError::os(link_errno_);
    return observed(FileSystemOps::link(from, to));
  }
  Status remove_file(const std::string& path) override {
    return observed(FileSystemOps::remove_file(path));
  }
  bool watched_went_missing() const { return missing_; }

 private:
  // Runs after every real rename, link or remove and sets missing_ if the watched path is absent
  // at that moment. The flag is never cleared.
  Status observed(Status status) {
    if (!exists(watched_)) missing_ = true;
    return status;
  }
  std::string watched_;
  int fail_rename_;
  int link_errno_;
  int renames_ = 0;
  bool missing_ = false;
};

class ReplaceFileTest : public TempDirTest {
 protected:
  // Lists every name in dir(), so a leftover temporary or backup file makes the set comparisons
  // fail.
  std::set<std::string> entries() const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir())) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  // Records a failure and returns a marker string, so a failed read becomes a mismatch instead of
  // dereferencing an error.
  std::string content(const std::string& p) {
    auto bytes = read_whole_file(p);
    EXPECT_TRUE(bytes.ok());
    return bytes.ok() ? *bytes : "<unreadable>";
  }

  // A producer that writes `bytes` and remembers the temporary path.
  ProduceTempFile producing(std::string bytes) {
    // Each call overwrites temp_seen_, so after several replacements only the last temporary path
    // is known.
    return [this, bytes](const std::string& temp) {
      temp_seen_ = temp;
      return write_whole_file(temp, bytes);
    };
  }

  std::string temp_seen_;
};

TEST_F(ReplaceFileTest, ReplacesContentAndLeavesNoTemporaryOrBackup) {
  const std::string dest = path("app.db");
  ASSERT_TRUE(write_whole_file(dest, "old").ok());
  // Both tags run against the same destination, so the second pass replaces the file the first
  // pass produced.
  for (ReplaceTag tag : {ReplaceTag::Compact, ReplaceTag::Restore}) {
    const std::string tag_text(replace_tag_text(tag));
    ASSERT_TRUE(replace_file_atomically(dest, tag, producing("new " + tag_text)).ok());
    EXPECT_EQ(content(dest), "new " + tag_text);
    EXPECT_EQ(entries(), std::set<std::string>{"app.db"});
    // <dir>/app.db.<tag>.<pid>.<nanoseconds>.tmp
    const std::string prefix = path("app.db." + tag_text + "." + std::to_string(::getpid()) + ".");
    ASSERT_EQ(temp_seen_.rfind(prefix, 0), 0u) << temp_seen_;
    ASSERT_TRUE(temp_seen_.ends_with(".tmp")) << temp_seen_;
    // The 4 subtracted is the length of ".tmp". For example, ".../app.db.compact.4242.987.tmp"
    // leaves "987" between the prefix and the suffix.
    const std::string nanos = temp_seen_.substr(prefix.size(), temp_seen_.size() - prefix.size() - 4);
    EXPECT_FALSE(nanos.empty());
    EXPECT_EQ(nanos.find_first_not_of("0123456789"), std::string::npos) << temp_seen_;
  }
}

TEST_F(ReplaceFileTest, CreatesMissingDestination) {
  const std::string dest = path("fresh.db");
  ASSERT_TRUE(replace_file_atomically(dest, ReplaceTag::Restore, producing("snapshot")).ok());
  EXPECT_EQ(content(dest), "snapshot");
  EXPECT_EQ(entries(), std::set<std::string>{"fresh.db"});
}

TEST_F(ReplaceFileTest, ProducerFailureLeavesDestinationUntouched) {
  const std::string dest = path("app.db");
  ASSERT_TRUE(write_whole_file(dest, "old").ok());
  const Status status = replace_file_atomically(dest, ReplaceTag::Restore, [](const std::string&) {
    return Status(EngineError::os(ENOSPC));
  });
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().os_errno(), ENOSPC);
  EXPECT_EQ(content(dest), "old");
}

TEST_F(ReplaceFileTest, DestinationIsNeverMissingWhereLinksWork) {
  const std::string dest = path("app.db");
  ASSERT_TRUE(write_whole_file(dest, "old").ok());
  // With links working and no rename failing, a missing destination after any step would mean
  // replacement left a gap.
  FaultyFileSystem fs(dest, /*fail_rename=*/0);
  ASSERT_TRUE(replace_file_atomically(dest, ReplaceTag::Compact, producing("new"), fs).ok());
  EXPECT_EQ(content(dest), "new");
  EXPECT_FALSE(fs.watched_went_missing());
  EXPECT_EQ(entries(), std::set<std::string>{"app.db"});
}

TEST_F(ReplaceFileTest, WithoutHardLinksTheDestinationIsRenamedToTheBackup) {
  const std::string dest = path("app.db");
  ASSERT_TRUE(write_whole_file(dest, "old").ok());
  // Link fails with EPERM, so replacement falls back to renaming the destination to a backup. The
  // missing flag is not checked because that path briefly has no destination.
  FaultyFileSystem fs(dest, /*fail_rename=*/0, /*link_errno=*/EPERM);
  ASSERT_TRUE(replace_file_atomically(dest, ReplaceTag::Restore, producing("new"), fs).ok());
  EXPECT_EQ(content(dest), "new");
  EXPECT_EQ(entries(), std::set<std::string>{"app.db"});
}

TEST_F(ReplaceFileTest, FailedStepKeepsOriginal) {
  // A failed backup (a link error other than "no hard links here", or the
  // rename to the backup where links are unsupported) returns its error and
  // leaves the temporary file behind for inspection. A failed rename of the
  // temporary file (the first rename with a hard-linked backup, the second
  // without links) puts the original back and leaves nothing else.
  struct Case {
    const char* name;
    int link_errno;
    int fail_rename;
    int expected_errno;
    bool temporary_left;
  };
  // Fields: name, link errno, which rename fails (0 for none), expected errno, whether the
  // temporary file remains. For example, "backup rename fails" has links fail with EPERM, so the
  // first rename (destination to backup) gets the injected EXDEV.
  for (const Case c : {Case{"backup link fails", EIO, 0, EIO, true},
                       Case{"backup rename fails", EPERM, 1, EXDEV, true},
                       Case{"temporary rename fails after link", 0, 1, EXDEV, false},
                       Case{"temporary rename fails after backup rename", EPERM, 2, EXDEV, false}}) {
    SCOPED_TRACE(c.name);
    const std::string dest = path("app.db");
    ASSERT_TRUE(write_whole_file(dest, "old").ok());
    FaultyFileSystem fs(dest, c.fail_rename, c.link_errno);
    const Status status = replace_file_atomically(dest, ReplaceTag::Compact, producing("new"), fs);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().os_errno(), c.expected_errno);
    EXPECT_EQ(content(dest), "old");
    std::set<std::string> expected{"app.db"};
    // Strips "<dir>/" from the recorded path to get the temporary file's bare name.
    if (c.temporary_left) expected.insert(temp_seen_.substr(dir().size() + 1));
    EXPECT_EQ(entries(), expected);
    // Deletes any leftover temporary file so the next case starts with only app.db.
    std::filesystem::remove(temp_seen_);
  }
}

TEST_F(ReplaceFileTest, PathWithoutParentFailsBeforeProducing) {
  bool produced = false;
  // None of these paths has a parent directory. produced staying false shows the check happens
  // before the producer runs.
  for (const std::string dest : {"/", "", "//"}) {
    const Status status = replace_file_atomically(dest, ReplaceTag::Restore,
                                                  [&](const std::string&) {
                                                    produced = true;
                                                    return ok_status();
                                                  });
    ASSERT_FALSE(status.ok()) << dest;
    EXPECT_EQ(status.error().io_kind(), IoKind::Other);
    EXPECT_EQ(status.error().message(), "i/o error: no parent");
  }
  EXPECT_FALSE(produced);
}

TEST_F(ReplaceFileTest, NonUtf8NameUsesFallbackInTemporaryName) {
  const std::string dest = path("bad\xff.db");
  ASSERT_TRUE(replace_file_atomically(dest, ReplaceTag::Restore, producing("new")).ok());
  // A file name that is not valid UTF-8 is not copied into the temporary name; the "db.quillstore"
  // prefix is used instead.
  EXPECT_EQ(temp_seen_.rfind(path("db.quillstore.restore."), 0), 0u) << temp_seen_;
  EXPECT_EQ(content(dest), "new");
}

TEST_F(ReplaceFileTest, TrailingSlashesAndRepeatedSeparatorsAreIgnored) {
  const std::string dest = dir() + "//app.db";
  ASSERT_TRUE(replace_file_atomically(dest, ReplaceTag::Compact, producing("new")).ok());
  // The doubled separator is collapsed, so the temporary name has a single "/" before "app.db".
  EXPECT_EQ(temp_seen_.rfind(dir() + "/app.db.compact.", 0), 0u) << temp_seen_;
  EXPECT_EQ(content(path("app.db")), "new");
}

class CreateFileTest : public ReplaceFileTest {};

TEST_F(CreateFileTest, NewFileAppearsWholeWithTheModeOfAPlainCreation) {
  const std::string dest = path("new.db");
  ASSERT_TRUE(write_whole_file(path("plain"), "x").ok());
  bool dest_seen_while_producing = true;
  auto created = create_file_atomically(dest, [&](const std::string& temp) {
    // Sampled while the producer runs: the destination must not exist until the finished image is
    // moved into place.
    dest_seen_while_producing = real_file_system().exists(dest);
    return write_whole_file(temp, "whole image");
  });
  ASSERT_TRUE(created.ok()) << created.error().message();
  EXPECT_TRUE(*created);
  EXPECT_FALSE(dest_seen_while_producing);
  EXPECT_EQ(content(dest), "whole image");
  EXPECT_EQ(entries(), (std::set<std::string>{"new.db", "plain"}));
  // The created file must get the same permissions as a plain write_whole_file creation under the
  // current umask.
  EXPECT_EQ(std::filesystem::status(dest).permissions(),
            std::filesystem::status(path("plain")).permissions());
}

TEST_F(CreateFileTest, ExistingFileIsLeftAsItIs) {
  const std::string dest = path("app.db");
  // The loop covers both the hard-link path and the path where link fails with EPERM. In both, an
  // existing file makes the call succeed with false.
  for (int link_errno : {0, EPERM}) {  // with and without hard links
    SCOPED_TRACE(link_errno);
    ASSERT_TRUE(write_whole_file(dest, "theirs").ok());
    FaultyFileSystem fs(dest, /*fail_rename=*/0, link_errno);
    auto created = create_file_atomically(dest, producing("mine"), fs);
    ASSERT_TRUE(created.ok()) << created.error().message();
    EXPECT_FALSE(*created);
    EXPECT_EQ(content(dest), "theirs");
    EXPECT_EQ(entries(), std::set<std::string>{"app.db"});
  }
}

TEST_F(CreateFileTest, FailuresLeaveNothingBehind) {
  const std::string dest = path("app.db");
  auto failed = create_file_atomically(dest, [](const std::string& temp) {
    EXPECT_TRUE(write_whole_file(temp, "part").ok());
    return Status(EngineError::os(ENOSPC));
  });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().os_errno(), ENOSPC);
  EXPECT_TRUE(entries().empty());

  // Without links, the first rename is the one that moves the temporary file into place. Failing
  // it must remove the temporary file too.
  FaultyFileSystem no_links(dest, /*fail_rename=*/1, /*link_errno=*/EPERM);
  auto not_renamed = create_file_atomically(dest, producing("image"), no_links);
  ASSERT_FALSE(not_renamed.ok());
  EXPECT_EQ(not_renamed.error().os_errno(), EXDEV);
  EXPECT_TRUE(entries().empty());

  FaultyFileSystem renames(dest, /*fail_rename=*/0, /*link_errno=*/EPERM);
  auto renamed = create_file_atomically(dest, producing("image"), renames);
  ASSERT_TRUE(renamed.ok());
  EXPECT_TRUE(*renamed);
  EXPECT_EQ(content(dest), "image");
  EXPECT_EQ(entries(), std::set<std::string>{"app.db"});
}

TEST_F(CreateFileTest, OnlyLeftoversOfEndedProcessesAreAbandoned) {
  const std::string dest = path("app.db");
  // A pid above any pid_max Linux allows names no process.
  const std::string ended = "app.db.create.999999999.17.tmp";
  // Uses this process's own pid, so this leftover belongs to a process that is still running.
  const std::string running = "app.db.create." + std::to_string(::getpid()) + ".18.tmp";
  for (const std::string& name : {ended, running, std::string("app.db.compact.999999999.19.tmp")})
    ASSERT_TRUE(write_whole_file(path(name), "left").ok());
  // Only the create-tag file whose pid names no process is returned. The running pid's file and
  // the compact-tag file are excluded.
  EXPECT_EQ(abandoned_leftovers(dest, ReplaceTag::Create), std::vector<std::string>{path(ended)});
  // Counts both create-tag files whatever their pid. The compact-tag file does not count.
  EXPECT_EQ(replacement_leftovers(dest, ReplaceTag::Create).size(), 2u);
}

using FileHelpersTest = TempDirTest;

TEST_F(FileHelpersTest, WriteReadAndCopyRoundTrip) {
  // 3 << 20 is 3,145,728 bytes. The i / 4096 term keeps successive 4096-byte blocks from repeating
  // the same bytes.
  std::string big(3 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
  ASSERT_TRUE(write_whole_file(path("a"), big).ok());
  ASSERT_TRUE(write_whole_file(path("b"), "longer previous content").ok());
  // b already exists with other bytes, so the check shows the copy replaces its whole content.
  ASSERT_TRUE(copy_file(path("a"), path("b")).ok());
  EXPECT_EQ(*read_whole_file(path("b")), big);
  // Writing an empty string must still succeed and read back as empty.
  ASSERT_TRUE(write_whole_file(path("a"), "").ok());
  EXPECT_EQ(*read_whole_file(path("a")), "");

  auto missing = read_whole_file(path("missing"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().os_errno(), ENOENT);
  EXPECT_EQ(copy_file(path("missing"), path("c")).error().os_errno(), ENOENT);
  EXPECT_TRUE(sync_file(path("a")).ok());
  EXPECT_EQ(sync_file(path("missing")).error().os_errno(), ENOENT);
}

TEST_F(FileHelpersTest, CanonicalPathResolvesLinksOrKeepsThePath) {
  ASSERT_TRUE(write_whole_file(path("target"), "x").ok());
  ASSERT_EQ(::symlink(path("target").c_str(), path("link").c_str()), 0);
  const std::string real_dir = std::filesystem::canonical(dir()).string();
  EXPECT_EQ(canonical_path(path("link")), real_dir + "/target");
  EXPECT_EQ(canonical_path(dir() + "/./target"), real_dir + "/target");
  // A path that cannot be resolved comes back exactly as given.
  EXPECT_EQ(canonical_path(path("missing")), path("missing"));
}

}  // namespace
}  // namespace quill
