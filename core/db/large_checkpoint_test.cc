// Checkpoints large enough that an open loads them beside the tail scan and
// builds the index table beside the rows: the result, or the error, is the
// one a restore of the decoded checkpoint gives, for whole and for damaged
// checkpoints.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>

#include "core/checkpoint.h"
#include "core/db/db_test_support.h"
#include "core/util/bytes.h"
#include "core/util/crc32c.h"

namespace quill {
namespace {

using testing_db::dump;
using testing_db::image_of;
using testing_db::message_of;
using testing_db::open_image;
using testing_db::user;

// Rows enough for an index payload and a checkpoint of well over 1 MiB.
constexpr int64_t kRows = 16000;

std::string email_of(int64_t id) { return "user" + std::to_string(id) + ".someone@example.org"; }

// A handle over an in-memory image holding kRows users.
std::unique_ptr<Database> filled() {
  auto db = Database::open_in_memory();
  EXPECT_TRUE(db.ok());
  const uint32_t users = testing_db::register_users(**db);
  for (int64_t start = 0; start < kRows; start += 4000) {
    EXPECT_TRUE((*db)->begin().ok());
    for (int64_t id = start; id < start + 4000; ++id)
      EXPECT_TRUE((*db)->insert(users, user(id, email_of(id), id % 97)).ok());
    EXPECT_TRUE((*db)->commit().ok());
  }
  return std::move(db).value();
}

CheckpointContent content_of(const Database& db) {
  auto view = db.view();
  EXPECT_TRUE(view.ok());
  auto content = build_checkpoint_content(view->state());
  EXPECT_TRUE(content.ok());
  return std::move(content).value();
}

// A store whose log holds one checkpoint segment of `content`, continuing
// the log at its own end; sets `payload` to the segment's payload.
VecStore store_with(const std::string& head, const CheckpointContent& content,
                    std::string& payload) {
  const uint64_t end = kLogStart + kSegmentHeaderSize + encode_checkpoint(0, content).size();
  payload = encode_checkpoint(end, content);
  std::string bytes = head.substr(0, kLogStart);
  encode_segment(SegmentKind::Checkpoint, payload, bytes);
  return VecStore(std::move(bytes));
}

// What loading the checkpoint gives: the state's dump, or the error.
std::pair<std::string, testing_db::StateDump> loaded(const VecStore& store, uint32_t length) {
  auto result = load_checkpoint(store, kLogStart, length);
  if (!result.ok()) return {result.error().message(), {}};
  if (!result->has_value()) return {"none", {}};
  return {"ok", dump((*result)->state)};
}

// What restoring the decoded payload gives, one step at a time.
std::pair<std::string, testing_db::StateDump> restored(const std::string& payload) {
  auto decoded = decode_checkpoint(payload);
  if (!decoded.ok()) return {decoded.error().message(), {}};
  auto state = restore_checkpoint_state(*decoded);
  if (!state.ok()) return {state.error().message(), {}};
  return {"ok", dump(*state)};
}

// The rows are written once for the suite; each test opens its own handle
// on a copy of that image.
class LargeCheckpointTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { image_ = new std::string(image_of(*filled())); }
  static void TearDownTestSuite() {
    delete image_;
    image_ = nullptr;
  }

  void SetUp() override {
    auto db = open_image(*image_);
    ASSERT_TRUE(db.ok()) << message_of(db);
    db_ = std::move(db).value();
    content_ = content_of(*db_);
    head_ = *image_;
  }

  static std::string* image_;
  std::unique_ptr<Database> db_;
  CheckpointContent content_;
  std::string head_;
};

std::string* LargeCheckpointTest::image_ = nullptr;

// Each variant of the content is loaded and restored from its decoded
// payload; both give the same state or the same error.
TEST_F(LargeCheckpointTest, LoadEqualsTheDecodedRestoreForWholeAndDamagedContent) {
  ASSERT_EQ(content_.rows.size(), static_cast<size_t>(kRows));
  const size_t middle = content_.rows.size() / 2;
  struct Variant {
    const char* name;
    void (*change)(CheckpointContent&, size_t middle);
    bool loads;
  };
  const Variant variants[] = {
      {"as written", [](CheckpointContent&, size_t) {}, true},
      {"two rows swapped",
       [](CheckpointContent& c, size_t m) { std::swap(c.rows[m], c.rows[m + 1]); }, true},
      {"two index entries swapped",
       [](CheckpointContent& c, size_t m) { std::swap(c.index_entries[m], c.index_entries[m + 1]); },
       true},
      {"row of an unknown collection",
       [](CheckpointContent& c, size_t m) { c.rows[m][2] = 99; }, false},
      {"row cut short", [](CheckpointContent& c, size_t m) { c.rows[m].resize(7); }, false},
      {"unique key held twice",
       [](CheckpointContent& c, size_t) {
         IndexEntry twin = c.index_entries.front();
         twin.primary_key.back() ^= 1;
         c.index_entries.push_back(twin);
       },
       false},
      {"unique key held twice and a bad row",
       [](CheckpointContent& c, size_t m) {
         IndexEntry twin = c.index_entries.front();
         twin.primary_key.back() ^= 1;
         c.index_entries.push_back(twin);
         c.rows[m][2] = 99;
       },
       false},
      {"index entry of an empty name and a bad row",
       [](CheckpointContent& c, size_t m) {
         c.index_entries[m].index_name.clear();
         c.rows[m][2] = 99;
       },
       false},
  };
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.name);
    CheckpointContent content = content_;
    v.change(content, middle);
    std::string payload;
    const VecStore store = store_with(head_, content, payload);
    ASSERT_GT(payload.size(), size_t{2} << 20);
    const auto expected = restored(payload);
    const auto actual = loaded(store, static_cast<uint32_t>(payload.size()));
    EXPECT_EQ(actual.first, expected.first);
    EXPECT_EQ(actual.first == "ok", v.loads);
    EXPECT_TRUE(actual.second == expected.second);
  }
}

// The open of a whole image, strict and not, is the state that was written,
// rows written after the checkpoint included.
TEST_F(LargeCheckpointTest, OpenGivesTheStateThatWasWritten) {
  ASSERT_TRUE(db_->checkpoint().ok());
  ASSERT_TRUE(db_->insert(1, user(kRows, email_of(kRows), 1)).ok());
  const testing_db::StateDump written = dump(*db_);
  const std::string image = image_of(*db_);
  for (RecoveryMode mode : {RecoveryMode::Strict, RecoveryMode::AutoTruncate}) {
    auto reopened = open_image(image, mode);
    ASSERT_TRUE(reopened.ok()) << message_of(reopened);
    EXPECT_TRUE(dump(**reopened) == written);
    EXPECT_TRUE(testing_db::indexes_agree_with_rows(**reopened));
  }
}

// A tail that recovery refuses or cuts decides the open, whatever the
// checkpoint loaded beside the scan found.
TEST_F(LargeCheckpointTest, TheTailDecidesBeforeTheCheckpointLoadedBesideIt) {
  const testing_db::StateDump before = dump(*db_);
  ASSERT_TRUE(db_->checkpoint().ok());
  const std::string image = image_of(*db_);
  auto slot = read_current_superblock(VecStore(image));
  ASSERT_TRUE(slot.ok());
  ASSERT_GT(slot->checkpoint_payload_length, 1u << 20);
  const size_t checkpoint_at = static_cast<size_t>(slot->checkpoint_offset);

  // A torn write after the checkpoint: strict refuses it, auto-truncate cuts it.
  const std::string torn = image + std::string("TSG0", 4) + std::string(9, '\x01');
  auto strict = open_image(torn, RecoveryMode::Strict);
  ASSERT_FALSE(strict.ok());
  EXPECT_EQ(strict.error().message(),
            EngineError::unclean_log_tail("torn_tail", image.size()).message());
  auto cut = open_image(torn, RecoveryMode::AutoTruncate);
  ASSERT_TRUE(cut.ok()) << message_of(cut);
  EXPECT_TRUE(dump(**cut) == before);

  // The same with a checkpoint whose payload is damaged too: still the tail.
  std::string both = torn;
  both[checkpoint_at + kSegmentHeaderSize + 100] ^= 1;
  strict = open_image(both, RecoveryMode::Strict);
  ASSERT_FALSE(strict.ok());
  EXPECT_EQ(strict.error().message(),
            EngineError::unclean_log_tail("torn_tail", image.size()).message());

  // The image cut inside the checkpoint: the cut takes the checkpoint with
  // it, and the open replays the log before it.
  const std::string inside = image.substr(0, checkpoint_at + kSegmentHeaderSize + 4096);
  EXPECT_FALSE(open_image(inside, RecoveryMode::Strict).ok());
  auto replayed = open_image(inside, RecoveryMode::AutoTruncate);
  ASSERT_TRUE(replayed.ok()) << message_of(replayed);
  EXPECT_EQ((*replayed)->recovery_info().truncated_bytes, inside.size() - checkpoint_at);
  EXPECT_TRUE(dump(**replayed) == before);
}

}  // namespace
}  // namespace quill
