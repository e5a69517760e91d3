/*
 * Tests ExternalSorter and its spill runs: cutting runs by entry count and by byte size, merge
 * order in both directions, and the largest allowed keys. It also checks how cut or corrupted run
 * payloads and checksum failures are reported. The spill file must leave no named file in its
 * directory and must become unavailable when the directory is missing. Most tests use an in-memory
 * VecStore behind the SpillStore.
 */
#include "core/query/external_sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/query/spill_file.h"
#include "core/testing/error_text.h"
#include "core/testing/temp_dir.h"
#include "core/util/bytes.h"

namespace quill {
namespace {

SpillEntry entry(std::string sort_key, std::string primary_key, uint8_t missing = 0) {
  return SpillEntry{missing, std::move(sort_key), std::move(primary_key)};
}

SpillStore memory_store() { return SpillStore(std::make_unique<VecStore>()); }

// Zero-pads to four digits, so 42 becomes "0042" and string order matches numeric order.
std::string four_digits(int i) {
  std::string s = std::to_string(i);
  return std::string(4 - s.size(), '0') + s;
}

// Every entry in merge order, as "flag/key/pk".
Result<std::vector<std::string>> drain(ExternalSorter& sorter) {
  std::vector<std::string> out;
  while (const SpillEntry* head = sorter.peek()) {
    out.push_back(std::to_string(head->missing) + "/" + head->sort_key + "/" + head->primary_key);
    QS_TRY(sorter.advance());
  }
  return out;
}

TEST(ExternalSortTest, RunsAreCutAt2048EntriesAndMergeInOrder) {
  for (int count : {0, 1, 2048, 2049, 5000}) {
    for (SortDirection direction : {SortDirection::Asc, SortDirection::Desc}) {
      SCOPED_TRACE(count);
      ExternalSorter sorter(memory_store(), direction);
      std::vector<std::string> expected;
      for (int i = 0; i < count; ++i) {
        // Keys repeat, so ties break by primary key; every seventh is missing.
        const int scrambled = (i * 7919) % count;
        const uint8_t missing = scrambled % 7 == 0 ? 1 : 0;
        const std::string key = missing ? "" : four_digits(scrambled % 100);
        const std::string pk = four_digits(scrambled);
        expected.push_back(std::to_string(missing) + "/" + key + "/" + pk);
        ASSERT_TRUE(sorter.add(entry(key, pk, missing)).ok());
      }
      ASSERT_TRUE(sorter.finish().ok());
      // The run count is count/2048 rounded up: 0 gives 0, 2048 gives 1, 2049 gives 2 and 5000
      // gives 3.
      EXPECT_EQ(sorter.run_count(), static_cast<size_t>((count + 2047) / 2048));
      // Keys and primary keys have fixed width and the flag leads each text, so a plain string
      // sort gives the sorter's ascending order, with missing entries (flag 1) last. Descending is
      // the reverse of that.
      std::sort(expected.begin(), expected.end());
      if (direction == SortDirection::Desc) std::reverse(expected.begin(), expected.end());
      auto merged = drain(sorter);
      ASSERT_TRUE(merged.ok()) << merged.error().message();
      EXPECT_EQ(*merged, expected);
    }
  }
}

TEST(ExternalSortTest, OrderComparesFlagThenKeyBytesThenPrimaryKeyBytes) {
  ExternalSorter sorter(memory_store(), SortDirection::Asc);
  for (const SpillEntry& e : {entry("", "a", 1), entry("ab", "z"), entry("a", "z"),
                              entry("ab", "y"), entry("\xff", "a"), entry("", "b", 1)})
    ASSERT_TRUE(sorter.add(e).ok());
  ASSERT_TRUE(sorter.finish().ok());
  auto merged = drain(sorter);
  ASSERT_TRUE(merged.ok());
  // "a" comes before "ab" as its prefix, and "\xff" sorts after both as a high byte. Both flag-1
  // entries follow every flag-0 entry whatever their keys, and among themselves they order by
  // primary key.
  EXPECT_EQ(*merged, (std::vector<std::string>{"0/a/z", "0/ab/y", "0/ab/z", "0/\xff/a", "1//a",
                                               "1//b"}));
}

TEST(ExternalSortTest, RunsAreCutBeforeTheyOutgrowTheirSizeLimit) {
  // Each entry takes 1 + 4 + 11 + 4 + 1 = 21 bytes; runs hold at most 50.
  ExternalSorter sorter(memory_store(), SortDirection::Asc, 50);
  for (int i = 0; i < 7; ++i)
    ASSERT_TRUE(sorter.add(entry("key-" + std::to_string(9 - i) + "-pad..", "p")).ok());
  ASSERT_TRUE(sorter.finish().ok());
  // Two entries take 42 bytes and a third would make 63, over the 50 limit. So each run is cut
  // after two entries, and the seventh entry forms the last run at finish.
  EXPECT_EQ(sorter.run_count(), 4u);  // 2 + 2 + 2 + 1
  auto merged = drain(sorter);
  ASSERT_TRUE(merged.ok());
  ASSERT_EQ(merged->size(), 7u);
  EXPECT_TRUE(std::is_sorted(merged->begin(), merged->end()));
}

TEST(ExternalSortTest, TheLongestKeysAStoredValueGivesReadBack) {
  // The sort key of the largest storable text: its tag byte and 16 MiB.
  std::string longest_key(kMaxSpillSortKey, 'k');
  longest_key[0] = 4;
  std::string longest_pk(kMaxSpillPrimaryKey, 'p');
  ExternalSorter sorter(memory_store(), SortDirection::Asc);
  ASSERT_TRUE(sorter.add(entry(longest_key, longest_pk)).ok());
  // "\x04" is a prefix of the long key, so the small entry is merged out first.
  ASSERT_TRUE(sorter.add(entry("\x04", "small")).ok());
  ASSERT_TRUE(sorter.finish().ok());
  ASSERT_NE(sorter.peek(), nullptr);
  EXPECT_EQ(sorter.peek()->primary_key, "small");
  ASSERT_TRUE(sorter.advance().ok());
  ASSERT_NE(sorter.peek(), nullptr);
  EXPECT_EQ(sorter.peek()->sort_key, longest_key);
  EXPECT_EQ(sorter.peek()->primary_key, longest_pk);
  ASSERT_TRUE(sorter.advance().ok());
  EXPECT_EQ(sorter.peek(), nullptr);
}

// ---- Reading damaged runs -----------------------------------------------------

std::string encoded(const std::vector<SpillEntry>& entries) {
  std::string out;
  for (const SpillEntry& e : entries) append_spill_entry(e, out);
  return out;
}

// The outcome of reading every entry of a run holding `payload`.
std::string read_message_of(const std::string& payload) {
  // Returns the first error met while appending, opening or reading the run, or "ok" once next
  // reports no more entries.
  SpillStore store = memory_store();
  auto run = store.append_run(payload);
  if (!run.ok()) return message_of(run);
  auto reader = store.open_run(*run);
  if (!reader.ok()) return message_of(reader);
  SpillEntry e;
  while (true) {
    auto more = reader->next(e);
    if (!more.ok()) return message_of(more);
    if (!*more) return "ok";
  }
}

TEST(SpillRunTest, DamagedRunsFailWithTheirOwnErrors) {
  // The two entries encode to 16 and 12 bytes (flag, key length, key, primary key length, primary
  // key), 28 bytes in all.
  const std::string good = encoded({entry("\x01key", "pk1"), entry("", "pk2", 1)});
  EXPECT_EQ(read_message_of(good), "ok");
  EXPECT_EQ(read_message_of(""), "ok");
  // Cut anywhere inside the second entry (or the first).
  for (size_t cut : {size_t{1}, size_t{3}, size_t{7}, good.size() - 1, good.size() - 4, size_t{17}})
    EXPECT_EQ(read_message_of(good.substr(0, cut)), "query error: external sort spill segment truncated")
        << cut;

  std::string long_key;
  ByteWriter w(&long_key);
  w.u8(0);
  w.u32(kMaxSpillSortKey + 1);  // checked before anything is read or allocated
  EXPECT_EQ(read_message_of(long_key),
            "query error: external sort spill key: invalid catalog payload: field length "
            "16777218 exceeds maximum 16777217");

  std::string long_pk;
  ByteWriter p(&long_pk);
  p.u8(0);
  p.u32(1);
  p.bytes("k");
  p.u32(kMaxSpillPrimaryKey + 1);
  EXPECT_EQ(read_message_of(long_pk),
            "query error: external sort spill pk: invalid catalog payload: field length "
            "16777217 exceeds maximum 16777216");
}

TEST(SpillRunTest, ARunDamagedAfterItWasWrittenFailsItsChecksum) {
  auto bytes = std::make_unique<VecStore>();
  VecStore* image = bytes.get();
  SpillStore store(std::move(bytes));
  auto run = store.append_run(encoded({entry("a", "1"), entry("b", "2")}));
  ASSERT_TRUE(run.ok());
  ASSERT_TRUE(store.open_run(*run).ok());
  // Flips the lowest bit of one payload byte in the backing store, after a first open_run has
  // shown that the run reads fine.
  std::string flipped(1, static_cast<char>(image->bytes()[kSegmentHeaderSize + 5] ^ 0x01));
  ASSERT_TRUE(image->write_at(kSegmentHeaderSize + 5, flipped).ok());
  EXPECT_EQ(message_of(store.open_run(*run)),
            "format error: segment payload checksum mismatch");
}

// ---- The spill file ---------------------------------------------------------------

class SpillFileTest : public TempDirTest {};

TEST_F(SpillFileTest, FileIsUnlinkedAtOnceAndHoldsRunsAsSegments) {
  SpillStore store = SpillStore::create(SpillOptions{dir()});
  ASSERT_TRUE(store.available());
  // The directory is empty right after create and stays empty after runs are written, so the
  // store's file is never visible by name.
  EXPECT_TRUE(std::filesystem::is_empty(dir()));
  const std::string payload = encoded({entry("a", "1"), entry("b", "2")});
  auto first = store.append_run(payload);
  auto second = store.append_run(payload);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(first->offset, 0u);
  // The second run starts right after the first run's segment header and payload.
  EXPECT_EQ(second->offset, kSegmentHeaderSize + payload.size());
  auto reader = store.open_run(*second);
  ASSERT_TRUE(reader.ok());
  SpillEntry e;
  ASSERT_TRUE(reader->next(e).ok());
  EXPECT_EQ(e.sort_key, "a");
  EXPECT_TRUE(std::filesystem::is_empty(dir()));
}

TEST_F(SpillFileTest, AMissingDirectoryMakesTheStoreUnavailable) {
  SpillStore store = SpillStore::create(SpillOptions{path("absent/deeper")});
  EXPECT_FALSE(store.available());
  EXPECT_EQ(message_of(store.append_run("x")), "query error: spill store unavailable");
  EXPECT_EQ(message_of(store.open_run(SpillRun{0, 1})), "query error: spill store unavailable");
  // With no entry nothing is written or read.
  ExternalSorter empty(SpillStore::create(SpillOptions{path("absent")}), SortDirection::Asc);
  EXPECT_EQ(message_of(empty.finish()), "ok");
  EXPECT_EQ(empty.peek(), nullptr);
  ExternalSorter one(SpillStore::create(SpillOptions{path("absent")}), SortDirection::Asc);
  ASSERT_TRUE(one.add(entry("a", "1")).ok());
  EXPECT_EQ(message_of(one.finish()), "query error: spill store unavailable");
}

}  // namespace
}  // namespace quill
