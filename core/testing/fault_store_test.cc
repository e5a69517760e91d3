/*
 * Tests the crash-test stores: a small operation is failed at each write in turn, fault counting
 * and sticky faults are checked, and power-cut images are traced change by change.
 */
#include "core/testing/fault_store.h"

#include <gtest/gtest.h>

namespace quill {
namespace {

// An operation under test: three writes and a sync.
Status append_three(ByteStore& store) {
  QS_TRY(store.write_at(0, "aaaa"));
  QS_TRY(store.write_at(4, "bbbb"));
  QS_TRY(store.write_at(8, "cccc"));
  return store.sync();
}

TEST(FaultInjectingStoreTest, FailsTheNthWriteAfterWritingTornPrefix) {
  // Fail write N for N = 1, 2, ... until the operation gets through.
  std::vector<std::string> images;
  // Each round uses a fresh store. With a torn prefix of 2, failing write 2 leaves "aaaa" plus
  // "bb". Round 4 has no fourth write to fail, so the operation succeeds.
  for (uint64_t n = 1;; ++n) {
    FaultInjectingStore store;
    store.fail_nth(FaultOp::Write, n, EngineError::os(EIO), /*torn_prefix=*/2);
    const Status status = append_three(store);
    if (status.ok()) {
      EXPECT_EQ(store.faults_fired(), 0u);
      images.push_back(store.owned()->bytes());
      break;
    }
    EXPECT_EQ(status.error().os_errno(), EIO);
    EXPECT_EQ(store.faults_fired(), 1u);
    // Counting starts at arming, so the write that fails is exactly the nth, and none follow it.
    EXPECT_EQ(store.calls(FaultOp::Write), n);
    images.push_back(store.owned()->bytes());
  }
  EXPECT_EQ(images, (std::vector<std::string>{"aa", "aaaabb", "aaaabbbbcc", "aaaabbbbcccc"}));
}

TEST(FaultInjectingStoreTest, CountsFromArmingAndStickyFaultsKeepFailing) {
  VecStore inner("0123456789");
  FaultInjectingStore store(inner);
  char byte;
  ASSERT_TRUE(store.read_at(0, &byte, 1).ok());
  // One read came before arming, so the fault is due at call 3. The read at offset 1 passes, and
  // every read after it fails because the fault is sticky.
  store.fail_nth(FaultOp::Read, 2, EngineError::io(IoKind::Other, "dead disk"), 0, /*sticky=*/true);
  EXPECT_TRUE(store.read_at(1, &byte, 1).ok());
  EXPECT_EQ(byte, '1');
  for (int i = 0; i < 3; ++i) {
    const Status status = store.read_at(2, &byte, 1);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message(), "i/o error: dead disk");
  }
  // Other operations are unaffected, and clearing restores reads.
  EXPECT_TRUE(store.set_length(5).ok());
  // set_length is counted in its own slot, so the read fault does not touch it.
  EXPECT_EQ(inner.bytes(), "01234");
  store.clear_faults();
  EXPECT_TRUE(store.read_at(2, &byte, 1).ok());
}

TEST(FaultInjectingStoreTest, FailedSyncAndSetLengthLeaveInnerStoreAlone) {
  FaultInjectingStore store("abcdef");
  store.fail_nth(FaultOp::SetLength, 1, EngineError::os(EIO));
  store.fail_nth(FaultOp::Sync, 1, EngineError::os(EIO));
  EXPECT_FALSE(store.set_length(2).ok());
  EXPECT_FALSE(store.sync().ok());
  // Failed calls never reach the inner store, and both one-shot faults are now used up.
  EXPECT_EQ(store.owned()->bytes(), "abcdef");
  EXPECT_TRUE(store.set_length(2).ok());
  EXPECT_TRUE(store.sync().ok());
  EXPECT_EQ(store.owned()->bytes(), "ab");
}

TEST(PowerCutStoreTest, ImagesKeepSyncedDataPlusAPrefixOfLaterChanges) {
  PowerCutStore store("head");
  ASSERT_TRUE(store.write_at(4, "1111").ok());
  ASSERT_TRUE(store.sync().ok());
  ASSERT_TRUE(store.write_at(8, "2222").ok());
  ASSERT_TRUE(store.write_at(2, "XY").ok());
  ASSERT_TRUE(store.set_length(10).ok());
  ASSERT_TRUE(store.write_at(12, "33").ok());

  // set_length(10) cut the bytes to "heXY111122", and the write at 12 left a two-byte zero gap.
  EXPECT_EQ(store.bytes(), std::string("heXY111122") + std::string(2, '\0') + "33");
  EXPECT_EQ(store.synced_image(), "head1111");
  ASSERT_EQ(store.unsynced_changes().size(), 4u);
  EXPECT_EQ(store.image_after_power_cut(0), "head1111");
  // No changes are applied, then 3 bytes of the write at offset 8 are torn in.
  EXPECT_EQ(store.image_after_power_cut(0, 3), "head1111222");  // torn write
  EXPECT_EQ(store.image_after_power_cut(1), "head11112222");
  EXPECT_EQ(store.image_after_power_cut(2), "heXY11112222");
  EXPECT_EQ(store.image_after_power_cut(3), "heXY111122");
  EXPECT_EQ(store.image_after_power_cut(3, 1), std::string("heXY111122") + std::string(2, '\0') + "3");
  // 99 is clamped to the four changes, which gives the current image.
  EXPECT_EQ(store.image_after_power_cut(99), store.bytes());
  // Only the overwrite inside the synced image survives when growth is lost.
  EXPECT_EQ(store.image_with_growth_lost(), "heXY1111");

  ASSERT_TRUE(store.sync().ok());
  EXPECT_EQ(store.synced_image(), store.bytes());
  EXPECT_TRUE(store.unsynced_changes().empty());
  EXPECT_EQ(store.syncs(), 2u);
}

}  // namespace
}  // namespace quill
