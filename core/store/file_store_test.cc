#include "core/store/file_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <thread>
#include <vector>

#include "core/store/file_ops.h"
#include "core/store/lock_file_registry.h"
#include "core/testing/child_process.h"
#include "core/testing/temp_dir.h"

namespace quill {
namespace {

constexpr size_t kPage = FileStore::kPageSize;

// "ok", or the error's kind and message, so a child can report its outcome.
std::string describe(const Status& status) {
  if (status.ok()) return "ok";
  const EngineError& e = status.error();
  return std::to_string(static_cast<int>(e.io_kind())) + " " + e.message();
}

template <class T>
std::string describe(const Result<T>& result) {
  return result.ok() ? "ok" : describe(Status(result.error()));
}

std::string io_outcome(IoKind kind, const std::string& text) {
  return std::to_string(static_cast<int>(kind)) + " i/o error: " + text;
}

// Bytes whose value depends on their offset, so misplaced bytes show.
std::string patterned(uint64_t offset, size_t n) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    const uint64_t at = offset + i;
    out[i] = static_cast<char>((at * 131 + at / kPage) & 0xff);
  }
  return out;
}

// Writes to the file behind the store's back, to tell cached bytes from
// bytes read from the file.
void write_behind(const std::string& path, uint64_t offset, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)),
            static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

class FileStoreTest : public TempDirTest {
 protected:
  std::string db() const { return path("db.quill"); }

  std::unique_ptr<FileStore> open_store(bool writable) {
    auto store = FileStore::open(db(), writable);
    EXPECT_TRUE(store.ok()) << describe(store);
    return store.ok() ? std::move(store).value() : nullptr;
  }

  // A writable store holding `bytes`.
  std::unique_ptr<FileStore> store_with(const std::string& bytes) {
    auto store = open_store(true);
    if (store) {
      EXPECT_TRUE(store->write_at(0, bytes).ok());
    }
    return store;
  }

  std::string read(const FileStore& store, uint64_t offset, size_t n) {
    auto got = store.read_string(offset, n);
    EXPECT_TRUE(got.ok()) << describe(got);
    return got.ok() ? *got : std::string();
  }

  // Opens the database in a child process and keeps it open there.
  std::unique_ptr<ChildProcess> open_in_child(bool writable) {
    const std::string path = db();
    auto child = std::make_unique<ChildProcess>([path, writable] {
      auto store = FileStore::open(path, writable);
      const std::string outcome = describe(store);
      if (store.ok()) (void)std::move(store).value().release();  // kept until the child exits
      return outcome;
    });
    EXPECT_TRUE(child->started());
    return child;
  }
};

// ---- locks ----

TEST_F(FileStoreTest, SecondWritableStoreInProcessFailsBeforeTouchingLocks) {
  auto first = open_store(true);
  ASSERT_TRUE(first);
  auto second = FileStore::open(db(), true);
  ASSERT_FALSE(second.ok());
  // AlreadyExists, not the WouldBlock a database-file lock attempt would give.
  EXPECT_EQ(describe(second),
            io_outcome(IoKind::AlreadyExists,
                       "writable storage already open for this path in this process: " + db()));

  // The first store keeps its locks: another process still cannot read.
  EXPECT_EQ(open_in_child(false)->outcome(),
            io_outcome(IoKind::WouldBlock, "database is locked by another process"));
  EXPECT_TRUE(first->write_at(0, "still writable").ok());

  // The failed open left no reference behind: after the first store goes,
  // the path opens writable again.
  first.reset();
  EXPECT_FALSE(LockFileRegistry::instance().contains(FileStore::registry_key(db())));
  EXPECT_TRUE(open_store(true));
}

TEST_F(FileStoreTest, WriterAndReaderInDifferentProcessesExcludeEachOther) {
  auto writer = open_store(true);
  ASSERT_TRUE(writer);
  EXPECT_EQ(open_in_child(false)->outcome(),
            io_outcome(IoKind::WouldBlock, "database is locked by another process"));
  EXPECT_EQ(open_in_child(true)->outcome(),
            io_outcome(IoKind::WouldBlock, "database file is locked by another process: " + db()));
  writer.reset();
  EXPECT_EQ(open_in_child(false)->outcome(), "ok");
}

TEST_F(FileStoreTest, WritableOpenFailsOnLockFileWhileAnotherProcessReads) {
  ASSERT_TRUE(store_with("image"));  // create the file, then drop the writer
  {
    auto reader = open_in_child(false);
    ASSERT_EQ(reader->outcome(), "ok");
    auto writer = FileStore::open(db(), true);
    ASSERT_FALSE(writer.ok());
    EXPECT_EQ(describe(writer), io_outcome(IoKind::WouldBlock,
                                           "database file is in use by another process: \"" +
                                               db() + "\""));
    EXPECT_FALSE(LockFileRegistry::instance().contains(FileStore::registry_key(db())));
    // Readers share: this process may read alongside the other reader.
    auto local_reader = FileStore::open(db(), false);
    EXPECT_TRUE(local_reader.ok()) << describe(local_reader);
  }
  // The failed open released the database-file lock it had taken.
  EXPECT_TRUE(open_store(true));
}

TEST_F(FileStoreTest, ReaderInWritersProcessTakesNoLock) {
  auto writer = open_store(true);
  ASSERT_TRUE(writer);
  auto reader = open_store(false);
  ASSERT_TRUE(reader);
  EXPECT_FALSE(reader->holds_own_lock_file());
  EXPECT_FALSE(reader->holds_registry_entry());
  // With the writer gone, only the reader is left; holding no lock, it does
  // not keep a writer of another process out.
  writer.reset();
  EXPECT_EQ(open_in_child(true)->outcome(), "ok");
}

TEST_F(FileStoreTest, OtherSpellingsOfTheWritersPathShareItsRegistration) {
  auto writer = open_store(true);
  ASSERT_TRUE(writer);
  const std::string dotted = dir() + "/./db.quill";
  const std::string doubled = dir() + "//db.quill";
  for (const std::string& spelling : {dotted, doubled}) {
    SCOPED_TRACE(spelling);
    auto second = FileStore::open(spelling, true);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(describe(second),
              io_outcome(IoKind::AlreadyExists,
                         "writable storage already open for this path in this process: " +
                             spelling));
    // A reader in the writer's process takes no lock, whatever the spelling;
    // locking the lock file again would fail against the writer's own lock.
    auto reader = FileStore::open(spelling, false);
    ASSERT_TRUE(reader.ok()) << describe(reader);
    EXPECT_FALSE((*reader)->holds_own_lock_file());
  }
}

TEST_F(FileStoreTest, ReadOnlyOpenOfMissingFileFailsWithOsError) {
  auto store = FileStore::open(db(), false);
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error().os_errno(), ENOENT);
}

TEST_F(FileStoreTest, DroppingStoresReleasesEveryLock) {
  {
    auto writer = open_store(true);
    ASSERT_TRUE(writer);
  }
  {
    auto reader = open_store(false);
    ASSERT_TRUE(reader);
    EXPECT_TRUE(reader->holds_own_lock_file());
  }
  EXPECT_EQ(open_in_child(true)->outcome(), "ok");
}

TEST_F(FileStoreTest, ReleasedRegistrationLetsReplacedFileReopenInProcess) {
  auto old_store = store_with("old image");
  ASSERT_TRUE(old_store);
  ASSERT_TRUE(replace_file_atomically(db(), ReplaceTag::Compact, [](const std::string& temp) {
                return write_whole_file(temp, "new image");
              }).ok());
  ASSERT_FALSE(FileStore::open(db(), true).ok());  // still registered

  old_store->release_lock_registration();
  auto new_store = open_store(true);
  ASSERT_TRUE(new_store);
  EXPECT_EQ(read(*new_store, 0, 9), "new image");

  // Dropping the old store must not release the new store's registration.
  old_store.reset();
  EXPECT_TRUE(LockFileRegistry::instance().contains(FileStore::registry_key(db())));
  EXPECT_EQ(open_in_child(false)->outcome(),
            io_outcome(IoKind::WouldBlock, "database is locked by another process"));
}

// ---- reads, writes and the page cache ----

TEST_F(FileStoreTest, ReadPastEndFailsAndReadsNothing) {
  auto store = store_with(std::string(100, 'x'));
  ASSERT_TRUE(store);
  std::string dest(10, '#');
  Status status = store->read_at(95, dest.data(), dest.size());
  EXPECT_EQ(describe(status), io_outcome(IoKind::UnexpectedEof, "read past end of store"));
  EXPECT_EQ(dest, std::string(10, '#'));

  status = store->read_at(UINT64_MAX - 3, dest.data(), dest.size());
  EXPECT_EQ(describe(status), io_outcome(IoKind::InvalidInput, "overflow"));
  EXPECT_EQ(read(*store, 100, 0), "");  // an empty read at the end is fine
}

TEST_F(FileStoreTest, ReadsAcrossPagesReturnTheFileBytes) {
  const size_t size = 3 * kPage + 777;
  auto store = store_with(patterned(0, size));
  ASSERT_TRUE(store);
  EXPECT_EQ(*store->length(), size);
  const std::pair<uint64_t, size_t> ranges[] = {
      {0, 1},         {kPage - 1, 2},  {kPage - 10, kPage + 20}, {0, size},
      {3 * kPage, 777}, {size - 1, 1}, {5, 3 * kPage},
  };
  for (int round = 0; round < 2; ++round) {  // first from the file, then cached
    for (const auto& [offset, n] : ranges) {
      EXPECT_EQ(read(*store, offset, n), patterned(offset, n)) << offset << "+" << n;
    }
  }
}

TEST_F(FileStoreTest, WriteDropsCachedPagesSoReadsSeeNewBytes) {
  auto store = store_with(patterned(0, 2 * kPage));
  ASSERT_TRUE(store);
  EXPECT_EQ(read(*store, 0, 2 * kPage), patterned(0, 2 * kPage));
  ASSERT_TRUE(store->page_cache().contains(0));

  // The cache serves reads: a change behind the store's back stays unseen...
  write_behind(db(), 10, "BEHIND");
  EXPECT_EQ(read(*store, 10, 6), patterned(10, 6));
  // ...until a write through the store drops the pages it touched.
  ASSERT_TRUE(store->write_at(kPage - 2, "WXYZ").ok());
  EXPECT_FALSE(store->page_cache().contains(0));
  EXPECT_FALSE(store->page_cache().contains(1));
  EXPECT_EQ(read(*store, 8, 10), patterned(8, 2) + "BEHIND" + patterned(16, 2));
  EXPECT_EQ(read(*store, kPage - 4, 8), patterned(kPage - 4, 2) + "WXYZ" + patterned(kPage + 2, 2));
}

TEST_F(FileStoreTest, TruncateInsideCachedPageDropsItAndLaterReadsComeFromFile) {
  auto store = store_with(patterned(0, 3 * kPage));
  ASSERT_TRUE(store);
  EXPECT_EQ(read(*store, 0, 3 * kPage), patterned(0, 3 * kPage));
  const uint64_t cut = kPage + 100;
  ASSERT_TRUE(store->set_length(cut).ok());
  EXPECT_EQ(*store->length(), cut);
  EXPECT_TRUE(store->page_cache().contains(0));  // wholly below the cut
  EXPECT_FALSE(store->page_cache().contains(1));
  EXPECT_FALSE(store->page_cache().contains(2));

  write_behind(db(), kPage + 50, "FROMFILE");
  EXPECT_EQ(read(*store, kPage + 50, 8), "FROMFILE");
  EXPECT_EQ(describe(store->read_at(cut - 1, nullptr, 2)),
            io_outcome(IoKind::UnexpectedEof, "read past end of store"));

  // Extending again reads zeros past the old cut, not old cached bytes.
  ASSERT_TRUE(store->set_length(2 * kPage).ok());
  EXPECT_EQ(read(*store, cut, 50), std::string(50, '\0'));
}

TEST_F(FileStoreTest, ShortCachedLastPageIsRereadAfterFileGrows) {
  auto store = store_with(std::string(100, 'a'));
  ASSERT_TRUE(store);
  EXPECT_EQ(read(*store, 0, 100), std::string(100, 'a'));  // caches a 100-byte page 0
  // A write to a later page extends the file without touching page 0.
  ASSERT_TRUE(store->write_at(kPage + 5, "tail").ok());
  EXPECT_EQ(read(*store, 50, 200), std::string(50, 'a') + std::string(150, '\0'));
  EXPECT_EQ(read(*store, kPage + 5, 4), "tail");
}

TEST_F(FileStoreTest, EvictsLeastRecentlyUsedPagesAndStillReadsCorrectly) {
  const size_t pages = FileStore::kCachePages + 8;
  auto store = store_with(patterned(0, pages * kPage));
  ASSERT_TRUE(store);
  for (size_t page = 0; page < pages; ++page) {
    ASSERT_EQ(read(*store, page * kPage + 7, 3), patterned(page * kPage + 7, 3));
    if (page == 10) (void)read(*store, 0, 1);  // page 0 becomes more recent than 1..10
  }
  const PageCache& cache = store->page_cache();
  EXPECT_EQ(cache.cached_pages(), FileStore::kCachePages);
  // The least recently used pages are the ones evicted.
  for (size_t page : {1, 2, 3, 4, 5, 6, 7, 8}) EXPECT_FALSE(cache.contains(page)) << page;
  for (size_t page : {size_t{0}, size_t{9}, pages - 1}) EXPECT_TRUE(cache.contains(page)) << page;

  // Evicted pages come back from the file; cached ones still serve reads.
  write_behind(db(), 1 * kPage, "NEW1");
  write_behind(db(), 9 * kPage, "NEW9");
  EXPECT_EQ(read(*store, 9 * kPage, 4), patterned(9 * kPage, 4));
  EXPECT_EQ(read(*store, 1 * kPage, 4), "NEW1");  // evicts page 9, now least recent
  for (size_t page = 0; page < pages; page += 37) {
    if (page == 1 || page == 9) continue;
    EXPECT_EQ(read(*store, page * kPage, kPage), patterned(page * kPage, kPage)) << page;
  }
}

TEST_F(FileStoreTest, LengthAsksTheFileSystemEachTime) {
  auto store = store_with("12345");
  ASSERT_TRUE(store);
  write_behind(db(), 1000, "x");
  EXPECT_EQ(*store->length(), 1001u);
  EXPECT_TRUE(store->sync().ok());
}

TEST_F(FileStoreTest, ReadOnlyStoreRejectsWrites) {
  ASSERT_TRUE(store_with("abc"));
  auto reader = open_store(false);
  ASSERT_TRUE(reader);
  const Status status = reader->write_at(0, "x");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().os_errno(), EBADF);
  EXPECT_EQ(read(*reader, 0, 3), "abc");
}

TEST_F(FileStoreTest, ConcurrentReadersSeeCorrectBytes) {
  const size_t pages = FileStore::kCachePages + 88;  // evictions happen while reading
  auto store = store_with(patterned(0, pages * kPage));
  ASSERT_TRUE(store);
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937_64 rng(1000 + t);
      std::string buffer;
      for (int i = 0; i < 2000; ++i) {
        const uint64_t offset = rng() % (pages * kPage - 1);
        const size_t n = 1 + rng() % std::min<uint64_t>(3 * kPage, pages * kPage - offset - 1);
        buffer.resize(n);
        if (!store->read_at(offset, buffer.data(), n).ok() || buffer != patterned(offset, n)) {
          ++failures[t];
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

// ---- the writer's kept length and head, direct reads, the whole-file map ----

// Random writes and length changes through a store that keeps its length and
// head: every read and the length agree with a model of the file, and so
// does the file itself.
TEST_F(FileStoreTest, KeptHeadFollowsEveryChangeThroughTheStore) {
  constexpr uint64_t kHead = 8224;
  auto store = store_with(patterned(0, 3000));
  ASSERT_TRUE(store);
  store->keep_head_in_memory(kHead);
  std::string model = patterned(0, 3000);
  std::mt19937_64 rng(7);
  for (int step = 0; step < 300; ++step) {
    const uint64_t choice = rng() % 10;
    if (choice < 7) {
      // Writes inside the head, across its end, past the end of the file.
      const uint64_t offset = rng() % (model.size() + 2 * kHead);
      const std::string bytes = patterned(offset + step, 1 + rng() % 5000);
      ASSERT_TRUE(store->write_at(offset, bytes).ok());
      if (model.size() < offset + bytes.size()) model.resize(offset + bytes.size(), '\0');
      model.replace(offset, bytes.size(), bytes);
    } else {
      const uint64_t length = rng() % (2 * kHead + 4 * kPage);
      ASSERT_TRUE(store->set_length(length).ok());
      model.resize(length, '\0');
    }
    ASSERT_EQ(*store->length(), model.size()) << "step " << step;
    const uint64_t offset = rng() % (model.size() + 1);
    const size_t n = static_cast<size_t>(rng() % (model.size() - offset + 1));
    ASSERT_EQ(read(*store, offset, n), model.substr(offset, n)) << "step " << step;
  }
  EXPECT_EQ(read(*store, 0, model.size()), model);
  EXPECT_EQ(*read_whole_file(db()), model);
  EXPECT_EQ(describe(store->read_at(model.size(), nullptr, 1)),
            io_outcome(IoKind::UnexpectedEof, "read past end of store"));
}

TEST_F(FileStoreTest, KeptHeadAnswersWithoutAskingTheFile) {
  auto store = store_with(patterned(0, 9000));
  ASSERT_TRUE(store);
  store->keep_head_in_memory(8224);
  // Only the store changes the file now; a change behind its back (which the
  // locks keep other programs from making) shows neither in the kept
  // length nor in the kept head.
  write_behind(db(), 20000, "grown");
  write_behind(db(), 100, "BEHIND");
  EXPECT_EQ(*store->length(), 9000u);
  EXPECT_EQ(read(*store, 100, 6), patterned(100, 6));
  ASSERT_TRUE(store->write_at(100, "OWN").ok());
  EXPECT_EQ(read(*store, 98, 7), patterned(98, 2) + "OWN" + patterned(103, 2));
}

TEST_F(FileStoreTest, LargeReadsBypassTheCache) {
  const size_t size = FileStore::kDirectReadBytes + 3 * kPage;
  auto store = store_with(patterned(0, size));
  ASSERT_TRUE(store);
  EXPECT_EQ(read(*store, 5, FileStore::kDirectReadBytes), patterned(5, FileStore::kDirectReadBytes));
  EXPECT_EQ(store->page_cache().cached_pages(), 0u);
  EXPECT_EQ(describe(store->read_at(size - 10, nullptr, FileStore::kDirectReadBytes)),
            io_outcome(IoKind::UnexpectedEof, "read past end of store"));
  EXPECT_EQ(read(*store, 5, 100), patterned(5, 100));
  EXPECT_EQ(store->page_cache().cached_pages(), 1u);
}

TEST_F(FileStoreTest, WholeFileMapShowsTheFileAndLaterWrites) {
  auto empty = open_store(true);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->map_whole() == nullptr);  // nothing to map
  ASSERT_TRUE(empty->write_at(0, patterned(0, 3 * kPage)).ok());
  auto image = empty->map_whole();
  ASSERT_TRUE(image);
  EXPECT_EQ(image->bytes(), patterned(0, 3 * kPage));
  ASSERT_TRUE(empty->write_at(10, "new").ok());
  EXPECT_EQ(image->bytes().substr(8, 7), patterned(8, 2) + "new" + patterned(13, 2));
}

TEST_F(FileStoreTest, CreateUnlockedExclusiveRefusesExistingFile) {
  ASSERT_TRUE(write_whole_file(db(), "old").ok());
  auto exclusive = FileStore::create_unlocked(db(), FileStore::Create::Exclusive);
  ASSERT_FALSE(exclusive.ok());
  EXPECT_EQ(exclusive.error().os_errno(), EEXIST);

  auto truncated = FileStore::create_unlocked(db(), FileStore::Create::Truncate);
  ASSERT_TRUE(truncated.ok());
  EXPECT_EQ(*(*truncated)->length(), 0u);
  EXPECT_FALSE((*truncated)->holds_registry_entry());
  // No lock is taken: a writable store may still open the path.
  EXPECT_TRUE(open_store(true));
}

}  // namespace
}  // namespace quill
