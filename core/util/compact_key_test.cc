/*
 * Checks CompactKey, KeyArena and KeyBytesLess against std::string as the model. The tests cover
 * the bytes kept at each length around the 15-byte inline limit, order and equality over every
 * pair of inline and heap keys, sharing of heap blocks by copies, arena packing and block
 * lifetime, and a PersistentMap keyed by CompactKey checked against std::map, snapshots included.
 */
#include "core/util/compact_key.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/util/persistent_map.h"

namespace quill {
namespace {

// Keys of every length around the inline limit, with the bytes that trip
// signed comparisons (0x80, 0xff) and embedded zero bytes.
std::vector<std::string> keys_around_the_inline_limit() {
  std::vector<std::string> keys;
  // 15 is the last inline length (tag 15) and 16 the first heap key; 0 is the empty key, whose tag
  // is 0.
  for (size_t len : {0, 1, 7, 8, 14, 15, 16, 17, 31, 200}) {
    keys.push_back(std::string(len, 'a'));
    // All-zero keys of different lengths differ only in the tag byte, so inline_less must order
    // them by length: "\0" (tag 1) before "\0\0" (tag 2).
    keys.push_back(std::string(len, '\0'));
    // Read as signed char, 0xff would order before 'a'; as a byte it orders last.
    keys.push_back(std::string(len, '\xff'));
    std::string mixed(len, 'b');
    if (len > 0) mixed[len / 2] = '\x80';
    keys.push_back(mixed);
  }
  return keys;
}

TEST(CompactKeyTest, HoldsItsBytesInlineUpToFifteenAndOnTheHeapBeyond) {
  for (const std::string& bytes : keys_around_the_inline_limit()) {
    SCOPED_TRACE("length " + std::to_string(bytes.size()));
    const CompactKey key(bytes);
    EXPECT_EQ(key.view(), bytes);
    EXPECT_EQ(key.size(), bytes.size());
    EXPECT_EQ(key.empty(), bytes.empty());
    EXPECT_EQ(key.is_inline(), bytes.size() <= CompactKey::kInlineCapacity);
  }
  // A default key is 16 zero bytes, so its tag 0 makes it an empty inline key.
  EXPECT_EQ(CompactKey().view(), "");
}

TEST(CompactKeyTest, OrdersAndComparesAsStdString) {
  std::vector<std::string> keys = keys_around_the_inline_limit();
  // A fixed seed makes a failing pair repeat; lengths 0..19 mix inline keys with heap keys of
  // 16..19 bytes.
  std::mt19937 rng(7);
  const char alphabet[] = {'\0', '\x01', 'a', 'b', '\x7f', '\x80', '\xff'};
  for (int n = 0; n < 300; ++n) {
    std::string k(rng() % 20, 'a');
    for (char& c : k) c = alphabet[rng() % sizeof alphabet];
    keys.push_back(k);
  }
  std::vector<CompactKey> compact;
  for (const std::string& k : keys) compact.emplace_back(k);
  for (size_t i = 0; i < keys.size(); ++i) {
    for (size_t j = 0; j < keys.size(); ++j) {
      // Every ordered pair is compared, each key with itself included; a pair with a heap key goes
      // through view().
      ASSERT_EQ(compact[i] <=> compact[j], keys[i] <=> keys[j]) << i << " " << j;
      ASSERT_EQ(compact[i] == compact[j], keys[i] == keys[j]);
      // Mixed key and view arguments take the template overload through key_bytes.
      ASSERT_EQ(KeyBytesLess()(compact[i], std::string_view(keys[j])), keys[i] < keys[j]);
      ASSERT_EQ(KeyBytesLess()(std::string_view(keys[i]), compact[j]), keys[i] < keys[j]);
      // Two inline keys take inline_less: "a" and "a\0" have equal bytes 0..14 and differ in the
      // tag, 1 against 2, so "a" comes first as in std::string.
      ASSERT_EQ(KeyBytesLess()(compact[i], compact[j]), keys[i] < keys[j]) << i << " " << j;
    }
  }
}

TEST(CompactKeyTest, CopiesShareLongBytesAndOutliveTheOriginal) {
  for (const std::string& bytes : {std::string("short"), std::string(40, 'x')}) {
    auto original = std::make_unique<CompactKey>(bytes);
    CompactKey copy(*original);
    CompactKey assigned;
    assigned = *original;
    EXPECT_EQ(copy.is_inline(), original->is_inline());
    if (!copy.is_inline()) {
      // Heap copies point at the same block bytes; inline copies hold their own bytes, so there is
      // no pointer to compare.
      EXPECT_EQ(copy.view().data(), original->view().data());
    }
    // For the 40-byte key the block's count drops from 3 to 2, so it stays.
    original.reset();  // the copies keep the shared block alive
    EXPECT_EQ(copy.view(), bytes);
    EXPECT_EQ(assigned.view(), bytes);

    CompactKey moved(std::move(copy));
    EXPECT_EQ(moved.view(), bytes);
    // A move zeroes the source, so its tag 0 makes it empty and its destructor releases nothing.
    EXPECT_TRUE(copy.empty());  // NOLINT: a moved-from key is empty
    CompactKey& alias = moved;
    moved = alias;  // self-assignment keeps the bytes
    EXPECT_EQ(moved.view(), bytes);
    assigned = CompactKey("other");
    EXPECT_EQ(assigned.view(), "other");
  }
}

// Keys from an arena: right bytes across several blocks, long ones packed
// side by side, and every key valid after the arena and the other keys of
// its block are gone (ASan reports a block freed too early).
TEST(KeyArenaTest, KeysOutliveTheArenaAndTheirNeighbours) {
  std::vector<std::string> bytes;
  // Lengths run 0..39; the long ones, 16..39, take 660 bytes every 40 keys, about 82500 bytes in
  // all, more than one 65472-byte block.
  for (size_t n = 0; n < 5000; ++n) bytes.push_back(std::string(n % 40, static_cast<char>('a' + n % 26)));
  // 16369 bytes is more than a quarter block (16368), so it gets a block of its own; the next key,
  // at exactly 16368, still goes into the arena.
  bytes.push_back(std::string(KeyArena::kBlockBytes / 4 + 1, 'L'));  // a block of its own
  bytes.push_back(std::string(KeyArena::kBlockBytes / 4, 'M'));
  std::vector<CompactKey> keys;
  {
    KeyArena arena;
    for (const std::string& b : bytes) keys.push_back(arena.key(b));
  }
  for (size_t n = 0; n < bytes.size(); ++n) ASSERT_EQ(keys[n].view(), bytes[n]) << n;
  EXPECT_TRUE(keys[1].is_inline());
  // Keys 20 and 21 are consecutive long keys in one block, so the second starts 20 bytes after the
  // first.
  EXPECT_EQ(keys[20].view().data() + 20, keys[21].view().data());  // packed side by side

  std::vector<CompactKey> survivors;
  // Indices 0, 997, ..., 4985 make six survivors, each holding one more reference; after clear
  // only those references keep their blocks.
  for (size_t n = 0; n < keys.size(); n += 997) survivors.push_back(keys[n]);
  keys.clear();
  for (size_t n = 0; n < survivors.size(); ++n) EXPECT_EQ(survivors[n].view(), bytes[n * 997]);
}

// A persistent map over compact keys against std::map over std::string, with
// a snapshot taken now and then that must keep its contents.
TEST(CompactKeyTest, PersistentMapMatchesAStringKeyedModel) {
  using Map = PersistentMap<CompactKey, int, KeyBytesLess>;
  std::mt19937 rng(11);
  auto random_key = [&rng] {
    // Lengths around the inline limit; a three-letter alphabet makes repeated keys, so sets
    // overwrite and erases hit.
    static const size_t lengths[] = {0, 3, 14, 15, 16, 17, 30};
    std::string k(lengths[rng() % 7], 'k');
    for (char& c : k) c = static_cast<char>('a' + rng() % 3);
    return k;
  };
  Map map;
  std::map<std::string, int> model;
  Map snapshot;
  std::map<std::string, int> snapshot_model;
  for (int step = 0; step < 4000; ++step) {
    const std::string k = random_key();
    if (rng() % 3 == 0) {
      ASSERT_EQ(map.erase(std::string_view(k)), model.erase(k) == 1);
    } else {
      // set must report a new key exactly when the model lacked it.
      ASSERT_EQ(map.set(CompactKey(k), step), model.find(k) == model.end());
      model[k] = step;
    }
    const std::string probe = random_key();
    const int* found = map.find(std::string_view(probe));
    const auto expected = model.find(probe);
    ASSERT_EQ(found != nullptr, expected != model.end());
    if (found) {
      ASSERT_EQ(*found, expected->second);
    }
    auto bound = map.lower_bound(std::string_view(probe));
    auto expected_bound = model.lower_bound(probe);
    ASSERT_EQ(bound == map.end(), expected_bound == model.end());
    if (expected_bound != model.end()) {
      ASSERT_EQ(bound->key.view(), expected_bound->first);
    }
    // Snapshots taken at step 0, 500, ... must keep their contents while the map keeps changing.
    if (step % 500 == 0) {
      snapshot = map;
      snapshot_model = model;
    }
  }
  ASSERT_EQ(map.structure_fault(), "");
  using Entries = std::vector<std::pair<std::string, int>>;
  auto entries_of = [](const Map& m) {
    Entries out;
    // The comparison is of vectors, so the iteration order must match the model's too.
    for (const auto& e : m) out.emplace_back(e.key.str(), e.value);
    return out;
  };
  EXPECT_EQ(entries_of(map), Entries(model.begin(), model.end()));
  EXPECT_EQ(entries_of(snapshot), Entries(snapshot_model.begin(), snapshot_model.end()));
}

}  // namespace
}  // namespace quill
