#include "core/storage.h"

#include <gtest/gtest.h>

namespace quill {
namespace {

TEST(VecStoreTest, WritePastEndZeroFillsTheGap) {
  VecStore store(std::string(10, 'a'));
  ASSERT_TRUE(store.write_at(100, "xyz").ok());
  EXPECT_EQ(*store.length(), 103u);
  EXPECT_EQ(store.bytes(), std::string(10, 'a') + std::string(90, '\0') + "xyz");
}

TEST(VecStoreTest, ReadPastEndAndOverflowFail) {
  VecStore store("0123456789");
  std::string dest(4, '#');
  Status status = store.read_at(8, dest.data(), 4);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().io_kind(), IoKind::UnexpectedEof);
  EXPECT_EQ(status.error().message(), "i/o error: read past end of VecStore");
  EXPECT_EQ(dest, "####");
  // An offset whose end overflows is past the end as well.
  EXPECT_FALSE(store.read_at(UINT64_MAX, dest.data(), 4).ok());

  status = store.write_at(UINT64_MAX - 1, "abc");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "i/o error: overflow");
  EXPECT_EQ(status.error().io_kind(), IoKind::InvalidInput);
}

TEST(VecStoreTest, SetLengthShortens) {
  VecStore store("0123456789");
  ASSERT_TRUE(store.set_length(4).ok());
  EXPECT_EQ(store.bytes(), "0123");
  EXPECT_EQ(*store.read_string(1, 3), "123");
}

TEST(ImageStoreTest, ReadsTheImageAndLeavesEverythingElseToItsStore) {
  VecStore origin("0123456789");
  ImageStore image(origin.map_whole(), origin);
  EXPECT_EQ(*image.length(), 10u);
  EXPECT_EQ(*image.read_string(2, 5), "23456");
  EXPECT_EQ(*image.read_string(10, 0), "");
  // Past the end, the store's own error, word for word.
  Status past = image.read_at(8, nullptr, 4);
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(past.error().message(), "i/o error: read past end of VecStore");
  EXPECT_FALSE(image.write_at(0, "x").ok());
  EXPECT_EQ(origin.bytes(), "0123456789");

  // Cut to a shorter length, it shows only what is left.
  ASSERT_TRUE(origin.set_length(6).ok());
  image.limit(6);
  image.limit(8);  // a longer limit changes nothing
  EXPECT_EQ(*image.length(), 6u);
  EXPECT_EQ(image.bytes(), "012345");
  EXPECT_FALSE(image.read_at(5, nullptr, 2).ok());
}

}  // namespace
}  // namespace quill
