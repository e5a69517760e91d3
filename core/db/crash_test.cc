// Crash safety of the write path.
//
// Every write operation is run against stores that fail or lose power at
// every point it reaches: a store that fails the Nth write or sync (once, or
// from then on), a power-cut store that keeps only what was synced plus a
// prefix of the later writes, and an image cut at every byte of the last
// group. After each, the handle has either kept its memory unchanged and
// goes on working, or refuses writes; and a reopen finds exactly the state
// before or after the operation, never a mix, with indexes agreeing with
// rows. A writer process killed with SIGKILL loses no acknowledged insert.
//
// Power cuts: unsynced writes survive as a prefix that ends on a 512-byte
// sector boundary of the file offset (disks write sectors whole), and a file
// the write extended may instead show zeros past that prefix (its length
// reached the disk, its data did not); or the writes in place (a superblock
// slot) survive while the growth of the file is lost. After every recovery
// a strict open accepts the file.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

#include "core/db/db_test_support.h"
#include "core/store/lock_file_registry.h"
#include "core/testing/fault_store.h"
#include "core/testing/temp_dir.h"

namespace quill {
namespace {

using namespace testing_db;

constexpr uint64_t kSector = 512;

std::string long_note(int64_t id) { return std::string(700, static_cast<char>('a' + id % 26)); }

// "users" with rows 1 to 5, each large enough that a group spans sectors.
// `shift` lengthens row 1, moving every later segment against the sector
// boundaries.
std::string make_base_image(size_t shift) {
  auto db = Database::open_in_memory();
  EXPECT_TRUE(db.ok());
  const uint32_t users = register_users(**db);
  for (int64_t i = 1; i <= 5; ++i) {
    std::string note = long_note(i) + (i == 1 ? std::string(shift, '+') : std::string());
    EXPECT_TRUE((*db)->insert(users, user(i, std::to_string(i) + "@x", i, note)).ok());
  }
  return image_of(**db);
}

const std::string& base_image() {
  static const std::string image = make_base_image(0);
  return image;
}

struct Operation {
  const char* name;
  std::function<Status(Database&)> run;
};

const std::vector<Operation>& operations() {
  static const std::vector<Operation> ops = {
      {"insert", [](Database& db) { return db.insert(1, user(10, "10@x", 10, long_note(10))); }},
      {"replace", [](Database& db) { return db.insert(1, user(2, "2b@x", 7, long_note(7))); }},
      {"delete", [](Database& db) { return db.remove(1, ScalarValue::int64(3)); }},
      {"transaction",
       [](Database& db) -> Status {
         QS_TRY(db.begin());
         QS_TRY(db.insert(1, user(11, "11@x", 11, long_note(11))));
         QS_TRY(db.insert(1, user(12, "12@x", 12, long_note(12))));
         QS_TRY(db.remove(1, ScalarValue::int64(4)));
         QS_TRY(db.insert(1, user(5, "5b@x", 5)));
         return db.commit();
       }},
      {"register collection",
       [](Database& db) -> Status {
         auto registered = db.register_collection("more", fields(kUserFields), "id", {});
         if (!registered.ok()) return std::move(registered).error();
         return ok_status();
       }},
      {"checkpoint", [](Database& db) { return db.checkpoint(); }},
  };
  return ops;
}

// The state an operation leaves when nothing fails.
StateDump state_after(const Operation& op, const std::string& base = base_image()) {
  auto db = open_image(base);
  EXPECT_TRUE(db.ok());
  EXPECT_TRUE(op.run(**db).ok());
  return dump(**db);
}

EngineError injected() { return EngineError::io(IoKind::Other, "injected fault"); }

// Whether the image a writable open left behind opens strictly with the
// same state: recovery leaves no cut to make and a superblock naming only
// what is there.
::testing::AssertionResult leaves_a_strictly_clean_image(const Database& db) {
  auto strict = open_image(image_of(db), RecoveryMode::Strict);
  if (!strict.ok())
    return ::testing::AssertionFailure()
           << "strict open after recovery failed: " << strict.error().message();
  if (dump(**strict) != dump(db))
    return ::testing::AssertionFailure() << "strict open after recovery found another state";
  return ::testing::AssertionSuccess();
}

// Opens `image` with the open a writable handle uses and checks that it
// holds `before` or `after`, that its indexes agree with its rows, and that
// a strict open then accepts the file.
::testing::AssertionResult reopens_as_before_or_after(const std::string& image,
                                                      const StateDump& before,
                                                      const StateDump& after) {
  auto db = open_image(image, RecoveryMode::AutoTruncate);
  if (!db.ok()) return ::testing::AssertionFailure() << "reopen failed: " << db.error().message();
  const StateDump found = dump(**db);
  if (found != before && found != after)
    return ::testing::AssertionFailure() << "reopen found neither the state before nor after";
  auto agree = indexes_agree_with_rows(**db);
  if (!agree) return agree;
  return leaves_a_strictly_clean_image(**db);
}

struct FaultMode {
  const char* name;
  FaultOp op;
  size_t torn_prefix;
  bool sticky;  // the device stays dead
};

TEST(CrashFaultTest, FailingEachWriteOrSyncLeavesMemoryAndReopenConsistent) {
  const std::vector<FaultMode> modes = {
      {"write fails", FaultOp::Write, 0, false},
      {"write tears after 700 bytes", FaultOp::Write, 700, false},
      {"sync fails", FaultOp::Sync, 0, false},
      {"writes fail from then on", FaultOp::Write, 100, true},
      {"syncs fail from then on", FaultOp::Sync, 0, true},
  };
  for (const Operation& op : operations()) {
    const StateDump after = state_after(op);
    for (const FaultMode& mode : modes) {
      SCOPED_TRACE(std::string(op.name) + ", " + mode.name);
      size_t refusals = 0;
      for (uint64_t n = 1;; ++n) {
        SCOPED_TRACE("fault at call " + std::to_string(n));
        ASSERT_LT(n, 100u) << "the operation never completed";
        auto owned = std::make_unique<FaultInjectingStore>(base_image());
        FaultInjectingStore* store = owned.get();
        auto opened = Database::open_store(std::move(owned), RecoveryMode::AutoTruncate);
        ASSERT_TRUE(opened.ok());
        Database& db = **opened;
        const StateDump before = dump(db);

        store->fail_nth(mode.op, n, injected(), mode.torn_prefix, mode.sticky);
        Status status = op.run(db);
        if (store->faults_fired() == 0) {
          // Past the last call the operation makes: it completed.
          ASSERT_TRUE(status.ok()) << status.error().message();
          EXPECT_EQ(dump(db), after);
          EXPECT_TRUE(reopens_as_before_or_after(store->owned()->bytes(), after, after));
          break;
        }
        ASSERT_FALSE(status.ok()) << "a failed write was reported as success";
        EXPECT_EQ(status.error().io_text(), "injected fault");
        EXPECT_FALSE(db.in_transaction());
        EXPECT_EQ(dump(db), before) << "memory changed after a failed write";
        EXPECT_TRUE(reopens_as_before_or_after(store->owned()->bytes(), before, after));

        // Once the device works again the handle goes on, unless it could
        // not undo the failed write; then it refuses every write.
        store->clear_faults();
        Status probe = db.insert(1, user(99, "99@x", 99));
        if (!probe.ok()) {
          EXPECT_TRUE(mode.sticky) << probe.error().message();
          EXPECT_EQ(probe.error().message(),
                    "i/o error: database refuses writes: an earlier failed write could not be "
                    "undone; reopen the database");
          EXPECT_EQ(dump(db), before);
          ++refusals;
          continue;
        }
        auto reopened = open_image(store->owned()->bytes(), RecoveryMode::Strict);
        ASSERT_TRUE(reopened.ok()) << reopened.error().message();
        EXPECT_EQ(dump(**reopened), dump(db));
      }
      // A device whose syncs keep failing cannot take the undo either.
      if (mode.op == FaultOp::Sync && mode.sticky) {
        EXPECT_GT(refusals, 0u);
      }
    }
  }
}

TEST(CrashFaultTest, UndoneCheckpointLeavesTheEarlierCheckpointNamed) {
  auto owned = std::make_unique<FaultInjectingStore>(base_image());
  FaultInjectingStore* store = owned.get();
  auto db = Database::open_store(std::move(owned), RecoveryMode::AutoTruncate);
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE((*db)->checkpoint().ok());
  const uint64_t first = read_current_superblock(store->inner())->checkpoint_offset;
  ASSERT_NE(first, 0u);
  ASSERT_TRUE((*db)->insert(1, user(20, "20@x", 20)).ok());

  // The second checkpoint's superblock slot is written, then its sync fails.
  store->fail_nth(FaultOp::Sync, 1, injected());
  ASSERT_FALSE((*db)->checkpoint().ok());
  const uint64_t length = *store->length();
  auto slot = read_current_superblock(store->inner());
  ASSERT_TRUE(slot.ok());
  EXPECT_EQ(slot->checkpoint_offset, first);
  EXPECT_LT(slot->anchor_offset, length);

  ASSERT_TRUE((*db)->insert(1, user(21, "21@x", 21)).ok());
  auto reopened = open_image(store->owned()->bytes(), RecoveryMode::Strict);
  ASSERT_TRUE(reopened.ok()) << reopened.error().message();
  EXPECT_EQ(dump(**reopened), dump(**db));
}

// The images a power cut during the store's unsynced changes can leave.
std::vector<std::string> power_cut_images(const PowerCutStore& store) {
  // The superblock slot reached the disk, the growth of the file did not.
  std::vector<std::string> images = {store.image_with_growth_lost()};
  const auto& changes = store.unsynced_changes();
  for (size_t k = 0; k <= changes.size(); ++k) {
    images.push_back(store.image_after_power_cut(k));
    if (k == changes.size() || !changes[k].is_write) continue;
    const PowerCutStore::Change& c = changes[k];
    const uint64_t end = c.offset + c.data.size();
    for (uint64_t b = (c.offset / kSector + 1) * kSector; b < end; b += kSector) {
      std::string torn = store.image_after_power_cut(k, b - c.offset);
      images.push_back(torn);
      if (torn.size() < end) {
        torn.resize(end, '\0');  // the length reached the disk, the data did not
        images.push_back(std::move(torn));
      }
    }
  }
  return images;
}

TEST(CrashPowerCutTest, PowerCutAtEverySyncKeepsTheStateBeforeOrAfter) {
  // Several alignments, so that sector boundaries fall into segment
  // headers as well as payloads.
  for (size_t shift = 0; shift < kSector; shift += 23) {
    const std::string base = make_base_image(shift);
    for (const Operation& op : operations()) {
      SCOPED_TRACE(std::string(op.name) + ", shift " + std::to_string(shift));
      const StateDump after = state_after(op, base);
      size_t images_checked = 0;
      for (uint64_t n = 1;; ++n) {
        ASSERT_LT(n, 100u);
        // The power fails during sync n: that sync and everything after it
        // never happens.
        PowerCutStore disk(base);
        auto owned = std::make_unique<FaultInjectingStore>(disk);
        FaultInjectingStore* store = owned.get();
        auto opened = Database::open_store(std::move(owned), RecoveryMode::AutoTruncate);
        ASSERT_TRUE(opened.ok());
        const StateDump before = dump(**opened);
        store->fail_nth(FaultOp::Sync, n, injected(), 0, true);
        store->fail_nth(FaultOp::SetLength, 1, injected(), 0, true);
        Status status = op.run(**opened);
        if (store->faults_fired() == 0) {
          ASSERT_TRUE(status.ok()) << status.error().message();
          // Acknowledged: what was synced holds the whole operation.
          EXPECT_TRUE(disk.unsynced_changes().empty());
          auto reopened = open_image(disk.synced_image(), RecoveryMode::Strict);
          ASSERT_TRUE(reopened.ok()) << reopened.error().message();
          EXPECT_EQ(dump(**reopened), after);
          break;
        }
        ASSERT_FALSE(status.ok());
        for (const std::string& image : power_cut_images(disk)) {
          ASSERT_TRUE(reopens_as_before_or_after(image, before, after))
              << "power cut image " << images_checked;
          ++images_checked;
        }
      }
      EXPECT_GT(images_checked, 2u);
    }
  }
}

TEST(CrashCutTest, ImageCutAtEveryByteOfTheLastGroup) {
  for (const Operation& op : operations()) {
    SCOPED_TRACE(op.name);
    auto db = open_image(base_image());
    ASSERT_TRUE(db.ok());
    const StateDump before = dump(**db);
    ASSERT_TRUE(op.run(**db).ok());
    const StateDump after = dump(**db);
    const std::string image = image_of(**db);
    // The group (or checkpoint) ends where the anchor written after it starts.
    const SegmentInfo anchor = segments_of(image).back();
    ASSERT_EQ(anchor.kind, SegmentKind::Anchor);
    for (uint64_t cut = base_image().size(); cut <= image.size(); ++cut) {
      auto reopened = open_image(image.substr(0, cut), RecoveryMode::AutoTruncate);
      ASSERT_TRUE(reopened.ok()) << "cut at " << cut << ": " << reopened.error().message();
      ASSERT_EQ(dump(**reopened), cut >= anchor.offset ? after : before) << "cut at " << cut;
      ASSERT_TRUE(indexes_agree_with_rows(**reopened)) << "cut at " << cut;
      ASSERT_TRUE(leaves_a_strictly_clean_image(**reopened)) << "cut at " << cut;
    }
  }
}

// ---- A writer process killed under load -------------------------------------------

class CrashKillTest : public TempDirTest {};

Row killed_writer_row(int64_t key) {
  return user(key, std::to_string(key) + "@x", key % 7, std::string(static_cast<size_t>(key % 300), 'k'));
}

// The child: inserts keys from `first` on, alone or three to a transaction,
// and reports each key once its write is acknowledged. Never returns.
[[noreturn]] void run_killed_writer(const std::string& file, int64_t first, int report_fd) {
  LockFileRegistry::instance().lock().entries().clear();
  auto db = Database::open_file(file, true, RecoveryMode::AutoTruncate);
  if (!db.ok()) ::_exit(2);
  for (int64_t key = first;; key += 3) {
    const bool grouped = key % 2 == 0;
    if (grouped && !(*db)->begin().ok()) ::_exit(3);
    for (int64_t k = key; k < key + 3; ++k) {
      if (!(*db)->insert(1, killed_writer_row(k)).ok()) ::_exit(4);
      if (!grouped && ::write(report_fd, &k, sizeof k) != sizeof k) ::_exit(5);
    }
    if (grouped) {
      if (!(*db)->commit().ok()) ::_exit(6);
      // One write of a few bytes to a pipe is atomic: the three keys of a
      // transaction are reported together or not at all.
      const int64_t keys[3] = {key, key + 1, key + 2};
      if (::write(report_fd, keys, sizeof keys) != sizeof keys) ::_exit(5);
    }
  }
}

TEST_F(CrashKillTest, KilledWriterLosesNoAcknowledgedInsert) {
  const std::string file = path("killed.db");
  {
    auto db = Database::open_file(file, true, RecoveryMode::AutoTruncate);
    ASSERT_TRUE(db.ok());
    register_users(**db);
  }
  std::mt19937_64 rng(20240611);
  std::set<int64_t> acknowledged;
  int64_t next = 1;
  for (int round = 0; round < 15; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      run_killed_writer(file, next, fds[1]);
    }
    ::close(fds[1]);
    // Let it acknowledge a random number of inserts, then kill it mid-stream.
    const size_t wanted = 10 + rng() % 60;
    size_t seen = 0;
    int64_t key;
    while (seen < wanted && ::read(fds[0], &key, sizeof key) == sizeof key) {
      acknowledged.insert(key);
      ++seen;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped on its own: " << status;
    while (::read(fds[0], &key, sizeof key) == sizeof key) acknowledged.insert(key);
    ::close(fds[0]);
    ASSERT_EQ(seen, wanted);

    auto db = Database::open_file(file, true, RecoveryMode::AutoTruncate);
    ASSERT_TRUE(db.ok()) << db.error().message();
    for (int64_t k : acknowledged) {
      auto got = (*db)->get(1, ScalarValue::int64(k));
      ASSERT_TRUE(got.ok());
      ASSERT_TRUE(got->has_value()) << "acknowledged key " << k << " is lost";
      Row expected = killed_writer_row(k);
      if (k % 300 == 0) expected.set("note", RowValue());
      ASSERT_EQ(**got, expected) << "key " << k;
    }
    // Beyond the acknowledged keys there is at most the write in flight,
    // whole: one row, or its transaction's three.
    const int64_t max_ack = *acknowledged.rbegin();
    std::vector<int64_t> extra;
    auto view = (*db)->view();
    view->state().rows.for_each_in(1, [&](std::string_view, const RowPtr& row) {
      const int64_t k = std::get<int64_t>(row->unpack().find("id")->variant());
      if (!acknowledged.count(k)) extra.push_back(k);
      return true;
    });
    for (int64_t k : extra) EXPECT_GT(k, max_ack);
    if (!extra.empty()) {
      // A lone insert in flight adds one row; a commit in flight adds its
      // three rows or none.
      const int64_t group = (extra.front() - 1) / 3 * 3 + 1;
      const bool grouped = group % 2 == 0;
      EXPECT_EQ(extra.size(), grouped ? 3u : 1u) << "part of a write in flight survived";
      if (grouped) {
        EXPECT_EQ(extra.front(), group);
      }
      for (int64_t k : extra) acknowledged.insert(k);  // durable now
    }
    EXPECT_TRUE(indexes_agree_with_rows(**db));
    next = (*acknowledged.rbegin() - 1) / 3 * 3 + 4;
  }
}

}  // namespace
}  // namespace quill
