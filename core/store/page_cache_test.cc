#include "core/store/page_cache.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quill {
namespace {

// Inserts page `n` holding `bytes` as a reader would after a miss.
void fill(PageCache& cache, uint64_t n, const std::string& bytes) {
  char ignored;
  uint64_t generation = 0;
  ASSERT_FALSE(cache.lookup_and_copy(n, 0, 0, &ignored, generation));
  cache.insert(n, bytes, generation);
}

TEST(PageCacheTest, SizesHaveFloors) {
  PageCache cache(1, 0);
  EXPECT_EQ(cache.page_size(), 512u);
  EXPECT_EQ(cache.capacity(), 1u);
}

TEST(PageCacheTest, EvictsLeastRecentlyUsed) {
  PageCache cache(512, 2);
  fill(cache, 1, "one");
  fill(cache, 2, "two");
  char out[3];
  uint64_t generation = 0;
  ASSERT_TRUE(cache.lookup_and_copy(1, 0, 3, out, generation));  // 2 is now least recent
  fill(cache, 3, "three");
  EXPECT_TRUE(cache.contains(1));
  EXPECT_FALSE(cache.contains(2));
  EXPECT_TRUE(cache.contains(3));
  EXPECT_EQ(cache.cached_pages(), 2u);
}

TEST(PageCacheTest, HitCopiesRequestedRangeOnlyWhenCached) {
  PageCache cache(512, 4);
  fill(cache, 0, "abcdef");
  std::string out(3, '.');
  uint64_t generation = 0;
  ASSERT_TRUE(cache.lookup_and_copy(0, 2, 3, out.data(), generation));
  EXPECT_EQ(out, "cde");
  // A range beyond what a short page holds is a miss, not a partial copy.
  out.assign(3, '.');
  EXPECT_FALSE(cache.lookup_and_copy(0, 4, 3, out.data(), generation));
  EXPECT_EQ(out, "...");
}

TEST(PageCacheTest, PageReadBeforeAnInvalidationIsNotInserted) {
  PageCache cache(512, 4);
  char ignored;
  uint64_t generation = 0;
  ASSERT_FALSE(cache.lookup_and_copy(5, 0, 1, &ignored, generation));
  // A write lands and invalidates while the reader is reading the file...
  cache.invalidate_pages(5, 5);
  // ...so the bytes the reader got may predate the write and are dropped.
  cache.insert(5, "stale", generation);
  EXPECT_FALSE(cache.contains(5));

  fill(cache, 5, "fresh");
  EXPECT_TRUE(cache.contains(5));
}

TEST(PageCacheTest, InvalidationsDropExactlyTheirPages) {
  struct Case {
    const char* what;
    void (*invalidate)(PageCache&);
    std::vector<uint64_t> kept;
  };
  const Case cases[] = {
      {"page range", [](PageCache& c) { c.invalidate_pages(1, 2); }, {0, 3, 100}},
      {"range wider than the cache", [](PageCache& c) { c.invalidate_pages(2, 1000000); }, {0, 1}},
      {"length at a page boundary", [](PageCache& c) { c.invalidate_from_length(2 * 512); },
       {0, 1}},
      {"length inside a page", [](PageCache& c) { c.invalidate_from_length(2 * 512 + 1); },
       {0, 1}},
      {"length zero", [](PageCache& c) { c.invalidate_from_length(0); }, {}},
      {"length past every page", [](PageCache& c) { c.invalidate_from_length(101 * 512); },
       {0, 1, 2, 3, 100}},
  };
  for (const Case& c : cases) {
    PageCache cache(512, 8);
    for (uint64_t page : {0, 1, 2, 3, 100}) fill(cache, page, "x");
    c.invalidate(cache);
    std::vector<uint64_t> kept;
    for (uint64_t page : {0, 1, 2, 3, 100}) {
      if (cache.contains(page)) kept.push_back(page);
    }
    EXPECT_EQ(kept, c.kept) << c.what;
    EXPECT_EQ(cache.cached_pages(), c.kept.size()) << c.what;
  }
}

}  // namespace
}  // namespace quill
