/*
 * Checks summarize_image against live and hand-built images. The log-since-checkpoint count grows
 * with each commit and drops after a checkpoint. Header failures are reported with their variant,
 * and a header-only image reports no log. Images come from an in-memory database or from VecStore
 * buffers built with encode_header.
 */
#include "core/db/image_summary.h"

#include <gtest/gtest.h>

#include <string>

#include "core/db/db_test_support.h"
#include "core/image/file_header.h"
#include "core/image/image_layout.h"

namespace quill {
namespace {

using namespace testing_db;

// Gives empty text on success, so it can be streamed after any assertion.
std::string failure_of(const Result<ImageSummary>& summary) {
  return summary.ok() ? std::string() : summary.error().message();
}

TEST(ImageSummaryTest, LogSinceCheckpointGrowsWithWritesAndResetsAtCheckpoint) {
  auto opened = Database::open_in_memory();
  ASSERT_TRUE(opened.ok());
  Database& db = *opened.value();

  auto fresh = summarize_image(db.store());
  ASSERT_TRUE(fresh.ok()) << failure_of(fresh);
  EXPECT_EQ(fresh->format_major, 0);
  EXPECT_EQ(fresh->format_minor, 6);
  EXPECT_FALSE(fresh->checkpoint_offset);
  // With no checkpoint, replay starts at kLogStart, so the whole log after it counts.
  EXPECT_EQ(fresh->log_bytes_since_checkpoint, fresh->image_bytes - kLogStart);

  const uint32_t users = register_users(db);
  ASSERT_TRUE(db.insert(users, user(1, "a@x", 1)).ok());
  auto written = summarize_image(db.store());
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(written->image_bytes, db.store().length().value());
  EXPECT_EQ(written->log_bytes_since_checkpoint, written->image_bytes - kLogStart);

  ASSERT_TRUE(db.checkpoint().ok());
  auto checkpointed = summarize_image(db.store());
  ASSERT_TRUE(checkpointed.ok());
  ASSERT_TRUE(checkpointed->checkpoint_offset);
  EXPECT_GT(*checkpointed->checkpoint_offset, kLogStart);
  // Only what follows the checkpoint segment (its anchor) is left to replay.
  EXPECT_LT(checkpointed->log_bytes_since_checkpoint, 100u);

  ASSERT_TRUE(db.insert(users, user(2, "b@x", 1)).ok());
  auto after = summarize_image(db.store());
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->checkpoint_offset, checkpointed->checkpoint_offset);
  // Bytes appended after the checkpoint add one for one to what an open replays.
  EXPECT_EQ(after->log_bytes_since_checkpoint,
            checkpointed->log_bytes_since_checkpoint + (after->image_bytes - checkpointed->image_bytes));
}

TEST(ImageSummaryTest, RefusesImagesWhoseHeaderDoesNotDecode) {
  struct Case {
    std::string bytes;
    FormatVariant variant;
  };
  std::string bad_magic = encode_header(6);
  // Changing the first byte of an otherwise valid minor-6 header breaks its magic.
  bad_magic[0] = 'X';
  for (const Case& c : {Case{"TDB0", FormatVariant::TruncatedHeader},
                        Case{bad_magic, FormatVariant::BadMagic},
                        Case{encode_header(9), FormatVariant::UnsupportedVersion}}) {
    VecStore store(c.bytes);
    auto summary = summarize_image(store);
    ASSERT_FALSE(summary.ok());
    EXPECT_TRUE(summary.error().is(c.variant)) << failure_of(summary);
  }
}

TEST(ImageSummaryTest, HeaderOnlyImageHasNoLog) {
  VecStore store(encode_header(6));
  auto summary = summarize_image(store);
  ASSERT_TRUE(summary.ok()) << failure_of(summary);
  EXPECT_EQ(summary->format_minor, 6);
  // The encoded header is 32 bytes, below kLogStart, so summarize_image returns before it reads
  // any superblock.
  EXPECT_EQ(summary->image_bytes, 32u);
  EXPECT_EQ(summary->log_bytes_since_checkpoint, 0u);
}

}  // namespace
}  // namespace quill
