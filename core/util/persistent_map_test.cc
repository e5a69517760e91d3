/*
 * Tests `PersistentMap` and `PersistentSet` by comparing them with `std::map` and `std::set`
 * models, mostly with tiny node capacities so that a few dozen keys already force splits, merges
 * and borrows. `expect_same` is the shared check: it compares the structure report, the size,
 * forward iteration and backward iteration with a model. Other tests check that copies stay
 * isolated, that a node is changed in place only when nothing shares it, and that values are freed
 * with the last version holding them. A randomized driver mixes every operation with snapshots,
 * and a threaded test reads published snapshots while a writer keeps changing its own copy.
 */
#include "core/util/persistent_map.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quill {
namespace {

using StringMap = PersistentMap<std::string, std::string>;
// Tiny nodes: a few dozen keys already give a deep tree, so splits, merges
// and borrows at every level happen often.
using TinyMap = PersistentMap<std::string, std::string, std::less<>, 3, 4>;
using TinyIntMap = PersistentMap<int, int, std::less<>, 4, 4>;

static_assert(std::bidirectional_iterator<StringMap::const_iterator>);
static_assert(std::bidirectional_iterator<PersistentSet<std::string>::const_iterator>);
// `SetUnit` is empty and `MapEntry` marks `value` `[[no_unique_address]]`, so a set entry is
// exactly the size of its key.
static_assert(sizeof(MapEntry<std::string, SetUnit>) == sizeof(std::string), "sets store no value bytes");

template <class Map>
std::vector<std::pair<typename Map::key_type, typename Map::mapped_type>> contents(const Map& m) {
  // Copies each entry into a pair so it can be compared with a vector built from a `std::map`
  // range.
  std::vector<std::pair<typename Map::key_type, typename Map::mapped_type>> out;
  for (const auto& [k, v] : m) out.emplace_back(k, v);
  return out;
}

template <class Map, class Model>
void expect_same(const Map& m, const Model& model) {
  // The structure check comes first, so a broken tree fails with its own description before any
  // content comparison.
  ASSERT_EQ(m.structure_fault(), "");
  ASSERT_EQ(m.size(), model.size());
  std::vector<std::pair<typename Map::key_type, typename Map::mapped_type>> want(model.begin(), model.end());
  ASSERT_EQ(contents(m), want);
  // Backwards from end() visits the same entries in reverse.
  auto want_it = model.rbegin();
  // `end()` is one past the last entry, so the iterator is decremented before it is read; the loop
  // stops after it has visited `begin()`.
  for (auto it = m.end(); it != m.begin();) {
    --it;
    ASSERT_EQ(it->key, want_it->first);
    ++want_it;
  }
}

TEST(PersistentMapTest, EmptyMap) {
  StringMap m;
  EXPECT_TRUE(m.empty());
  EXPECT_EQ(m.height(), 0u);
  EXPECT_EQ(m.find("a"), nullptr);
  EXPECT_FALSE(m.erase("a"));
  EXPECT_EQ(m.find_mutable("a"), nullptr);
  EXPECT_TRUE(m.begin() == m.end());
  EXPECT_TRUE(m.lower_bound("a") == m.end());
  EXPECT_TRUE(m.upper_bound("a") == m.end());
  int calls = 0;
  // A null bound means that side is unbounded, so this call asks for the whole, empty map.
  m.for_each_range(nullptr, true, nullptr, true, [&](const auto&) { ++calls; });
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(m.structure_fault(), "");
}

TEST(PersistentMapTest, SetInsertsThenReplacesAndEraseEmptiesTheMap) {
  StringMap m;
  EXPECT_TRUE(m.set("k", "v1"));
  // `set` returns true when it inserts a key and false when it replaces the value of an existing
  // key.
  EXPECT_FALSE(m.set("k", "v2"));
  ASSERT_NE(m.find("k"), nullptr);
  EXPECT_EQ(*m.find("k"), "v2");
  EXPECT_EQ(m.size(), 1u);
  EXPECT_EQ(m.begin()->key, "k");
  EXPECT_TRUE(m.erase("k"));
  EXPECT_FALSE(m.erase("k"));
  EXPECT_TRUE(m.empty());
  EXPECT_EQ(m.height(), 0u);
  EXPECT_TRUE(m.begin() == m.end());
  EXPECT_TRUE(m.set("k", "v3"));
  EXPECT_EQ(*m.find("k"), "v3");
}

TEST(PersistentMapTest, InsertOrGetKeepsWhatIsHeldAndLeavesCopiesAlone) {
  TinyMap m;
  // `insert_or_get` returns null when it inserts; 40 keys in 3/4-capacity nodes already give a
  // tree several levels deep.
  for (int i = 0; i < 40; ++i) ASSERT_EQ(m.insert_or_get(std::to_string(i), "first"), nullptr);
  const TinyMap before = m;
  // A key that is already present keeps its value "first", and the call returns a pointer to it.
  const std::string* held = m.insert_or_get("17", "second");
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(*held, "first");
  // This insertion goes into `m` only; the checks below show that `before`, copied earlier,
  // neither gains "new" nor loses "17".
  EXPECT_EQ(m.insert_or_get("new", "v"), nullptr);
  EXPECT_EQ(m.size(), 41u);
  EXPECT_EQ(m.structure_fault(), "");
  EXPECT_EQ(before.size(), 40u);
  EXPECT_EQ(before.find("new"), nullptr);
  EXPECT_EQ(*before.find("17"), "first");
}

TEST(PersistentMapTest, StringKeysSortByUnsignedBytes) {
  // std::less<> on std::string compares with char_traits<char>, which orders
  // bytes as unsigned: "\x80" sorts after "a" although char is signed here.
  ASSERT_TRUE(std::less<>()(std::string("a"), std::string("\x80")));
  StringMap m;
  // Includes the empty key and a one-byte key holding NUL, so the empty key must sort first and
  // "\0" must sort before "a".
  for (std::string k : std::vector<std::string>{"\xff", "\x80", "a", std::string("\0", 1), "", "ab", "\x7f"}) {
    m.set(k, "");
  }
  std::vector<std::string> keys;
  for (const auto& e : m) keys.push_back(e.key);
  std::vector<std::string> want = {"", std::string("\0", 1), "a", "ab", "\x7f", "\x80", "\xff"};
  EXPECT_EQ(keys, want);
}

TEST(PersistentMapTest, LooksUpStringKeysByStringView) {
  StringMap m;
  // No key here has more than two digits after "key", which the bound checks below depend on.
  for (int i = 0; i < 100; ++i) m.set("key" + std::to_string(i), std::to_string(i));
  std::string_view present = "key42";
  std::string_view absent = "key42x";
  ASSERT_NE(m.find(present), nullptr);
  EXPECT_EQ(*m.find(present), "42");
  EXPECT_TRUE(m.contains(present));
  EXPECT_FALSE(m.contains(absent));
  // "key42x" differs from "key43" at the fifth byte ('2' < '3'), and no key starts with "key42"
  // followed by another character, so the next key is "key43".
  EXPECT_EQ(m.lower_bound(absent)->key, "key43");
  EXPECT_EQ(m.upper_bound(present)->key, "key43");
  std::vector<std::string> seen;
  std::string_view lo = "key5", hi = "key52";
  // Inclusive range ["key5", "key52"]: "key5" is a prefix of the others, so it comes first, and
  // "key53" is past the upper bound.
  m.for_each_range<std::string_view>(&lo, true, &hi, true, [&](const auto& e) { seen.push_back(e.key); });
  EXPECT_EQ(seen, (std::vector<std::string>{"key5", "key50", "key51", "key52"}));
  *m.find_mutable(present) = "changed";
  EXPECT_EQ(*m.find("key42"), "changed");
  EXPECT_TRUE(m.erase(present));
  EXPECT_FALSE(m.contains(present));
}

TEST(PersistentMapTest, RangeBounds) {
  TinyIntMap m;
  for (int i = 0; i < 50; i += 2) m.set(i, i);  // 0, 2, ..., 48
  struct Case {
    std::optional<int> lower;
    bool lower_inclusive;
    std::optional<int> upper;
    bool upper_inclusive;
    std::vector<int> want;
  };
  // Each case lists the keys expected from the even keys 0..48. For example, (11, 15) exclusive
  // gives 12 and 14 because neither bound is present. When lower > upper, or lower is above 48,
  // the result is empty.
  const std::vector<Case> cases = {
      {10, true, 16, true, {10, 12, 14, 16}},
      {10, false, 16, false, {12, 14}},
      {11, true, 15, true, {12, 14}},
      {11, false, 15, false, {12, 14}},
      {std::nullopt, true, 4, false, {0, 2}},
      {44, false, std::nullopt, true, {46, 48}},
      {20, true, 20, true, {20}},
      {20, false, 20, true, {}},
      {30, true, 10, true, {}},
      {49, true, std::nullopt, true, {}},
      {-5, true, 0, true, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "lower " << c.lower.value_or(-99) << (c.lower_inclusive ? "]" : ")")
                                    << " upper " << c.upper.value_or(-99) << (c.upper_inclusive ? "]" : ")"));
    std::vector<int> got;
    // An absent optional becomes a null pointer, which means that side has no bound.
    m.for_each_range(c.lower ? &*c.lower : nullptr, c.lower_inclusive, c.upper ? &*c.upper : nullptr,
                     c.upper_inclusive, [&](const auto& e) { got.push_back(e.key); });
    EXPECT_EQ(got, c.want);
  }
  std::vector<int> first_three;
  // The callback may return bool. After it pushes 4 it returns false (size 3 is not less than 3),
  // and the walk stops there.
  m.for_each_range(nullptr, true, nullptr, true, [&](const auto& e) {
    first_three.push_back(e.key);
    return first_three.size() < 3;
  });
  EXPECT_EQ(first_three, (std::vector<int>{0, 2, 4}));
}

TEST(PersistentMapTest, SplitsAndMergesKeepTheTreeSound) {
  // Leaves of 4, inner nodes of 4: the fifth key splits the root leaf, the
  // height grows again once the root has more than four children, and
  // erasing everything shrinks it back one level at a time.
  TinyIntMap m;
  std::map<int, int> model;
  std::size_t max_height = 0;
  for (int i = 0; i < 200; ++i) {
    // 37 and 200 share no factor, so i*37 mod 200 hits each key in 0..199 exactly once. The same
    // holds for 53 in the erase loop.
    int k = (i * 37) % 200;  // every key once, in scattered order
    m.set(k, i);
    model[k] = i;
    // At i == 3 four keys fill the single leaf; the fifth key, at i == 4, splits it and gives a
    // root over two leaves.
    if (i == 3) {
      EXPECT_EQ(m.height(), 1u);
    }
    if (i == 4) {
      EXPECT_EQ(m.height(), 2u);
    }
    max_height = std::max(max_height, m.height());
    // Checks the structure after every insertion, so a fault is reported at the first key that
    // causes it.
    ASSERT_EQ(m.structure_fault(), "") << "after inserting " << k;
  }
  EXPECT_GE(max_height, 4u);
  expect_same(m, model);
  for (int i = 0; i < 200; ++i) {
    int k = (i * 53) % 200;
    ASSERT_TRUE(m.erase(k));
    model.erase(k);
    ASSERT_EQ(m.structure_fault(), "") << "after erasing " << k;
    ASSERT_EQ(m.size(), model.size());
  }
  // Erasing every key must shrink the tree all the way back to height 0.
  EXPECT_EQ(m.height(), 0u);
}

TEST(PersistentMapTest, IterationAfterManyErases) {
  TinyIntMap m;
  std::map<int, int> model;
  for (int i = 0; i < 1000; ++i) {
    m.set(i, -i);
    model[i] = -i;
  }
  for (int i = 0; i < 1000; ++i) {
    // Keeps only keys with i % 7 == 3 (3, 10, 17, ..., 997). So lower_bound(4) is 10,
    // upper_bound(10) is 17, and nothing is at or above 998.
    if (i % 7 != 3) {
      m.erase(i);
      model.erase(i);
    }
  }
  expect_same(m, model);
  EXPECT_EQ(m.lower_bound(4)->key, 10);
  EXPECT_EQ(m.upper_bound(10)->key, 17);
  EXPECT_TRUE(m.lower_bound(998) == m.end());
}

TEST(PersistentMapTest, AscendingAndRandomLoadsStayShallow) {
  // With 32-way nodes at least half full, 100,000 keys need at most four
  // levels whatever the insertion order.
  std::mt19937_64 rng(7);
  std::vector<int> keys(100000);
  for (int i = 0; i < 100000; ++i) keys[i] = i;
  PersistentMap<int, int> ascending;
  for (int k : keys) ascending.set(k, k);
  // The engine has a fixed seed, so the shuffled order is the same on every run.
  std::shuffle(keys.begin(), keys.end(), rng);
  PersistentMap<int, int> shuffled;
  for (int k : keys) shuffled.set(k, k);
  for (const auto* m : {&ascending, &shuffled}) {
    EXPECT_EQ(m->structure_fault(), "");
    EXPECT_EQ(m->size(), 100000u);
    EXPECT_LE(m->height(), 4u);
  }
  // Equality compares contents, so it holds although the two maps were built in different orders.
  EXPECT_TRUE(ascending == shuffled);
}

// A bulk-built map is the map the same keys inserted one by one give, for
// sizes around every fill boundary of tiny and default nodes, and it stays
// sound when changed afterwards: the bottom-up shape must be one that the
// splits and merges of later changes accept.
TEST(PersistentMapTest, BuildSortedMatchesInsertsAndTakesLaterChanges) {
  // Sizes sit around the points where 3- and 4-capacity nodes and 32-way nodes fill up, plus the
  // empty map.
  for (size_t n : {0u, 1u, 2u, 3u, 4u, 5u, 9u, 16u, 17u, 64u, 65u, 100u, 1000u}) {
    std::map<std::string, std::string> model;
    // Adding 10000 gives every key five digits, so string order equals numeric order and `sorted`
    // follows the model's order.
    for (size_t i = 0; i < n; ++i) model.emplace("k" + std::to_string(10000 + i), std::to_string(i));
    std::vector<std::pair<std::string, std::string>> sorted(model.begin(), model.end());
    // `build_sorted` takes the entry count and a function that returns the entry at each index, in
    // ascending key order.
    auto tiny = TinyMap::build_sorted(n, [&](size_t i) {
      return MapEntry<std::string, std::string>{sorted[i].first, sorted[i].second};
    });
    SCOPED_TRACE("n = " + std::to_string(n));
    expect_same(tiny, model);
    // Erase every third key and insert keys between the others.
    for (size_t i = 0; i < n; i += 3) {
      ASSERT_TRUE(tiny.erase(sorted[i].first));
      model.erase(sorted[i].first);
    }
    for (size_t i = 1; i < n; i += 2) {
      // Appending "x" makes a key that sorts right after sorted[i] and before sorted[i + 1]. For
      // example, "k10001x" < "k10002" because '1' < '2'.
      tiny.set(sorted[i].first + "x", "new");
      model[sorted[i].first + "x"] = "new";
    }
    expect_same(tiny, model);
  }
  for (int n : {31, 32, 33, 32 * 32, 32 * 32 + 1, 40000}) {
    auto built = PersistentMap<int, int>::build_sorted(
        static_cast<size_t>(n), [](size_t i) { return MapEntry<int, int>{static_cast<int>(i), 1}; });
    PersistentMap<int, int> inserted;
    for (int k = 0; k < n; ++k) inserted.set(k, 1);
    EXPECT_EQ(built.structure_fault(), "") << n;
    EXPECT_TRUE(built == inserted) << n;
    // The bulk build may be shallower than the map built by inserts, but never deeper.
    EXPECT_LE(built.height(), inserted.height()) << n;
    for (int k = 0; k < n; k += 2) ASSERT_TRUE(built.erase(k));
    EXPECT_EQ(built.structure_fault(), "") << n;
    // Erasing the even keys of 0..n-1 leaves n/2 rounded down; for n = 33, 17 keys are erased and
    // 16 remain.
    EXPECT_EQ(built.size(), static_cast<size_t>(n / 2));
  }
  auto set = PersistentSet<std::string>::build_sorted(
      3, [](size_t i) { return std::string(1, static_cast<char>('a' + i)); });
  EXPECT_EQ(set.structure_fault(), "");
  EXPECT_TRUE(set.contains("b"));
  // `insert` returns false for a key already present and true for a new one.
  EXPECT_FALSE(set.insert("c"));
  EXPECT_TRUE(set.insert("d"));
}

TEST(PersistentMapTest, CopiesNeverSeeEachOthersChanges) {
  TinyMap a;
  for (int i = 0; i < 100; ++i) a.set("k" + std::to_string(i), "a");
  // `b` starts out sharing every node with `a`; each change below must copy what it touches.
  TinyMap b = a;
  EXPECT_TRUE(a == b);
  b.set("k5", "b");
  b.set("new", "b");
  b.erase("k7");
  *b.find_mutable("k9") = "b";
  a.erase("k11");
  a.set("k5", "a2");
  EXPECT_EQ(*a.find("k5"), "a2");
  EXPECT_EQ(*a.find("k7"), "a");
  EXPECT_EQ(*a.find("k9"), "a");
  EXPECT_FALSE(a.contains("new"));
  EXPECT_EQ(*b.find("k5"), "b");
  EXPECT_FALSE(b.contains("k7"));
  EXPECT_EQ(*b.find("k9"), "b");
  // "k11" was erased from `a` after the copy was taken, so `b` still has it with its old value.
  EXPECT_EQ(*b.find("k11"), "a");
  EXPECT_FALSE(a == b);
  EXPECT_EQ(a.structure_fault(), "");
  EXPECT_EQ(b.structure_fault(), "");

  TinyMap moved = std::move(b);
  // After the move, `b` is empty and `moved` holds its entries.
  EXPECT_TRUE(b.empty());  // NOLINT: a moved-from map is empty
  EXPECT_EQ(*moved.find("k5"), "b");
  moved = a;
  EXPECT_TRUE(moved == a);
  // Clearing the copy that shares `a`'s nodes must leave `a` intact.
  moved.clear();
  EXPECT_EQ(*a.find("k5"), "a2");
}

TEST(PersistentMapTest, ChangesInPlaceOnlyWhenNothingIsShared) {
  StringMap m;
  for (int i = 0; i < 1000; ++i) m.set("k" + std::to_string(i), "v");
  // The address of the held value shows whether a later change rewrote the same leaf or a copy of
  // it.
  const std::string* before = m.find("k500");
  m.set("k500", "w");
  EXPECT_EQ(m.find("k500"), before) << "an unshared map changes its leaf in place";

  // The copy shares the root, so the path to "k500" is now shared and must be copied before the
  // next change.
  StringMap snapshot = m;
  m.set("k500", "x");
  EXPECT_NE(m.find("k500"), before) << "a shared leaf is copied before the change";
  EXPECT_EQ(snapshot.find("k500"), before);
  EXPECT_EQ(*snapshot.find("k500"), "w");
  // Now private to m again: the next change is in place.
  const std::string* copied = m.find("k500");
  m.set("k500", "y");
  EXPECT_EQ(m.find("k500"), copied);
}

TEST(PersistentMapTest, ValuesAreReleasedWithTheLastVersionHoldingThem) {
  using Map = PersistentMap<std::string, std::shared_ptr<const int>, std::less<>, 3, 4>;
  std::vector<std::weak_ptr<const int>> watch;
  Map a;
  for (int i = 0; i < 60; ++i) {
    auto v = std::make_shared<const int>(i);
    watch.push_back(v);
    a.set("k" + std::to_string(100 + i), std::move(v));
  }
  // `optional` lets the copy be destroyed at a chosen point with `reset`.
  std::optional<Map> b = a;
  for (int i = 0; i < 60; i += 2) a.erase("k" + std::to_string(100 + i));
  a.set("k101", std::make_shared<const int>(-1));
  // Every original value is still alive while `b` exists, even the ones `a` erased or replaced.
  for (int i = 0; i < 60; ++i) EXPECT_FALSE(watch[i].expired()) << i << " is still in the copy";
  b.reset();
  for (int i = 0; i < 60; ++i) {
    // `a` erased the even indices and replaced the value at index 1 (key "k101"), so only the
    // other odd indices stay alive once `b` is gone.
    bool held_by_a = i % 2 == 1 && i != 1;
    EXPECT_EQ(watch[i].expired(), !held_by_a) << i;
  }
  a.clear();
  for (const auto& w : watch) EXPECT_TRUE(w.expired());
}

// Random operations against std::map; copies taken along the way must keep
// the contents they had when taken.
template <class Map>
void run_model(uint64_t seed, int steps) {
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  auto pick = [&](uint64_t n) { return static_cast<std::size_t>(rng() % n); };
  // Short keys over a few byte values, some above 0x7f, so keys collide,
  // share prefixes and exercise the unsigned byte order.
  const char alphabet[] = {'a', 'b', 'c', '\x7f', '\x80', '\xfe'};
  auto random_key = [&] {
    std::string k;
    // Keys are one to three bytes long, drawn from six byte values.
    for (std::size_t n = 1 + pick(3); n > 0; --n) k.push_back(alphabet[pick(sizeof alphabet)]);
    return k;
  };
  using Model = std::map<std::string, std::string>;

  Map map;
  Model model;
  struct Snapshot {
    Map map;
    Model model;
  };
  std::vector<Snapshot> snapshots;

  for (int step = 0; step < steps; ++step) {
    // Operation mix by `op`: 0-24 set, 25-44 exchange, 45-74 erase, 75-84 find, 85-89 bounds,
    // 90-94 range, 95-97 snapshot, 98-99 switch to or drop a snapshot.
    std::size_t op = pick(100);
    std::string key = random_key();
    if (op < 45) {
      std::string value = std::to_string(step);
      auto held = model.find(key);
      // The old value is read before `insert_or_assign` overwrites it, because `exchange` must
      // return that old value.
      const std::string previous = held == model.end() ? "" : held->second;
      bool inserted = model.insert_or_assign(key, value).second;
      if (op < 25) {
        ASSERT_EQ(map.set(key, value), inserted) << "set " << key;
      } else {
        // A replace hands back the value it took out; an insert leaves
        // `replaced` alone.
        std::string replaced = "untouched";
        ASSERT_EQ(map.exchange(key, value, replaced), inserted) << "exchange " << key;
        ASSERT_EQ(replaced, inserted ? "untouched" : previous) << "exchange " << key;
      }
    } else if (op < 75) {
      ASSERT_EQ(map.erase(key), model.erase(key) == 1) << "erase " << key;
    } else if (op < 85) {
      const std::string* got = map.find(key);
      auto want = model.find(key);
      ASSERT_EQ(got != nullptr, want != model.end()) << "find " << key;
      if (got != nullptr) {
        ASSERT_EQ(*got, want->second);
      }
    } else if (op < 90) {
      auto lo = map.lower_bound(key);
      auto want_lo = model.lower_bound(key);
      ASSERT_EQ(lo == map.end(), want_lo == model.end());
      if (want_lo != model.end()) {
        ASSERT_EQ(lo->key, want_lo->first);
      }
      auto hi = map.upper_bound(key);
      auto want_hi = model.upper_bound(key);
      ASSERT_EQ(hi == map.end(), want_hi == model.end());
      if (want_hi != model.end()) {
        ASSERT_EQ(hi->key, want_hi->first);
      }
      // If the map's upper_bound is not `begin()`, the model's is not either once the two have
      // agreed, so `std::prev` is valid here.
      if (hi != map.begin()) {
        --hi;
        ASSERT_EQ(hi->key, std::prev(want_hi)->first) << "step back from upper_bound";
      }
    } else if (op < 95) {
      std::string other = random_key();
      bool lower_inclusive = pick(2) == 0, upper_inclusive = pick(2) == 0;
      std::vector<std::string> got, want;
      // `other` may sort below `key`; then both the map and the filter over the model give an
      // empty list.
      map.for_each_range(&key, lower_inclusive, &other, upper_inclusive,
                         [&](const auto& e) { got.push_back(e.key); });
      for (const auto& [k, v] : model) {
        bool above = lower_inclusive ? k >= key : k > key;
        bool below = upper_inclusive ? k <= other : k < other;
        if (above && below) want.push_back(k);
      }
      ASSERT_EQ(got, want) << "range " << key << " " << other;
    } else if (op < 98) {
      snapshots.push_back({map, model});
    } else if (!snapshots.empty()) {
      // Continue from an older version half the time, or drop one.
      std::size_t i = pick(snapshots.size());
      if (pick(2) == 0) {
        // The current version is saved before it is replaced, so switching to a snapshot loses
        // nothing.
        snapshots.push_back({map, model});
        map = snapshots[i].map;
        model = snapshots[i].model;
      } else {
        snapshots.erase(snapshots.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
    // A full comparison walks every entry, so it runs only every 512 steps and once more at the
    // end.
    if (step % 512 == 0) {
      ASSERT_NO_FATAL_FAILURE(expect_same(map, model)) << "step " << step;
    }
  }
  ASSERT_NO_FATAL_FAILURE(expect_same(map, model));
  for (std::size_t i = 0; i < snapshots.size(); ++i) {
    // Each snapshot must still match the model saved with it, whatever changes came later.
    ASSERT_NO_FATAL_FAILURE(expect_same(snapshots[i].map, snapshots[i].model)) << "snapshot " << i;
  }
}

TEST(PersistentMapModelTest, TinyNodesAgreeWithStdMap) {
  for (uint64_t seed : {1, 2, 3, 4}) run_model<TinyMap>(seed, 12000);
}

TEST(PersistentMapModelTest, DefaultNodesAgreeWithStdMap) {
  for (uint64_t seed : {11, 12}) run_model<StringMap>(seed, 12000);
}

TEST(PersistentSetTest, BehavesAsAnOrderedSetWithSharing) {
  using Set = PersistentSet<std::string, std::less<>, 3, 4>;
  std::mt19937_64 rng(5);
  Set set;
  std::set<std::string> model;
  std::optional<Set> snapshot;
  std::set<std::string> snapshot_model;
  for (int step = 0; step < 3000; ++step) {
    std::string k = std::to_string(rng() % 400);
    if (rng() % 3 == 0) {
      // Erasing by `string_view` checks heterogeneous lookup on a set.
      ASSERT_EQ(set.erase(std::string_view(k)), model.erase(k) == 1);
    } else {
      ASSERT_EQ(set.insert(k), model.insert(k).second);
    }
    if (step == 1500) {
      snapshot = set;
      snapshot_model = model;
    }
  }
  auto check = [](const Set& s, const std::set<std::string>& want) {
    EXPECT_EQ(s.structure_fault(), "");
    EXPECT_EQ(std::vector<std::string>(s.begin(), s.end()), std::vector<std::string>(want.begin(), want.end()));
  };
  check(set, model);
  check(*snapshot, snapshot_model);
  // The 1500 random steps after the snapshot are expected to leave the two sets with different
  // contents.
  EXPECT_FALSE(set == *snapshot);

  EXPECT_EQ(set.contains(std::string_view("17")), model.count("17") == 1);
  EXPECT_EQ(*set.lower_bound("2"), *model.lower_bound("2"));
  EXPECT_EQ(*set.upper_bound("2"), *model.upper_bound("2"));
  std::vector<std::string> got;
  std::string lo = "3", hi = "4";
  set.for_each_range(&lo, true, &hi, false, [&](const std::string& k) { got.push_back(k); });
  // [ "3", "4" ) in string order also covers keys such as "30" and "399", the same keys the
  // model's range gives.
  EXPECT_EQ(got, std::vector<std::string>(model.lower_bound(lo), model.lower_bound(hi)));
}

// Readers on several threads verify published snapshots while one writer
// keeps changing its own copy. Each snapshot carries a checksum of its
// contents computed by the writer from its model; a reader that saw a node
// changed under it would find a different sum, a broken order or a wrong
// size, and a sanitizer build sees the race itself.
TEST(PersistentMapThreadTest, ReadersSeeStableSnapshotsWhileTheWriterChanges) {
  using Map = PersistentMap<std::string, uint64_t, std::less<>, 8, 8>;
  struct Published {
    Map map;
    uint64_t checksum = 0;
  };
  // Summing the entry hashes gives a total that does not depend on order. So the writer can keep
  // it up to date by subtracting an entry's old hash and adding its new one.
  auto entry_hash = [](const std::string& k, uint64_t v) {
    return std::hash<std::string>()(k) * 0x9e3779b97f4a7c15ull ^ v;
  };

  // The mutex guards only the `shared_ptr` slot; reading the maps happens outside it.
  std::mutex slot_mutex;
  std::shared_ptr<const Published> slot = std::make_shared<Published>();
  std::atomic<bool> done{false};
  std::atomic<int> faults{0};
  std::atomic<long> snapshots_checked{0};

  auto verify = [&](const Published& p) {
    uint64_t sum = 0;
    std::size_t n = 0;
    const std::string* previous = nullptr;
    for (const auto& e : p.map) {
      // Keys must strictly increase; a repeated or out-of-order key counts as a fault.
      if (previous != nullptr && !(*previous < e.key)) faults.fetch_add(1);
      const uint64_t* found = p.map.find(e.key);
      if (found == nullptr || *found != e.value) faults.fetch_add(1);
      sum += entry_hash(e.key, e.value);
      previous = &e.key;
      ++n;
    }
    if (n != p.map.size() || sum != p.checksum) faults.fetch_add(1);
    snapshots_checked.fetch_add(1);
  };

  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      // Holding four snapshots re-checks them after the writer has moved on, and dropping them
      // here frees nodes on a reader thread.
      std::vector<std::shared_ptr<const Published>> held;  // re-checked later, dropped here
      while (!done.load()) {
        std::shared_ptr<const Published> p;
        {
          std::lock_guard<std::mutex> lock(slot_mutex);
          p = slot;
        }
        verify(*p);
        held.push_back(std::move(p));
        if (held.size() == 4) {
          for (const auto& old : held) verify(*old);
          held.clear();
        }
      }
    });
  }

  std::mt19937_64 rng(99);
  Map map;
  std::map<std::string, uint64_t> model;
  uint64_t checksum = 0;
  for (int version = 1; version <= 400; ++version) {
    for (int op = 0; op < 25; ++op) {
      std::string key = "key" + std::to_string(rng() % 2000);
      auto it = model.find(key);
      // Removes the hash of the entry's current value before it is erased or replaced.
      if (it != model.end()) checksum -= entry_hash(key, it->second);
      if (rng() % 3 == 0) {
        map.erase(key);
        model.erase(key);
      } else {
        uint64_t value = rng();
        map.set(key, value);
        model[key] = value;
        checksum += entry_hash(key, value);
      }
    }
    // The published copy shares nodes with `map`, so the writer's next changes must copy them
    // instead of writing into what readers see.
    auto next = std::make_shared<Published>(Published{map, checksum});
    std::lock_guard<std::mutex> lock(slot_mutex);
    slot = std::move(next);
  }
  // Let the readers see the last version before stopping them.
  while (snapshots_checked.load() < 50) std::this_thread::yield();
  done.store(true);
  for (auto& t : readers) t.join();
  EXPECT_EQ(faults.load(), 0);
  EXPECT_EQ(map.size(), model.size());
  EXPECT_EQ(map.structure_fault(), "");
}

}  // namespace
}  // namespace quill
