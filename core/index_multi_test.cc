#include "core/index_multi.h"

#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace quill {
namespace {

using Model = std::set<std::pair<std::string, std::string>>;

std::vector<std::pair<std::string, std::string>> members_of(const MultiIndex& index) {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto it = index.begin(); it != index.end(); ++it)
    out.emplace_back(it->first.str(), it->second.str());
  return out;
}

void expect_matches(const MultiIndex& index, const Model& model) {
  ASSERT_EQ(index.size(), model.size());
  ASSERT_EQ(index.empty(), model.empty());
  const std::vector<std::pair<std::string, std::string>> expected(model.begin(), model.end());
  ASSERT_EQ(members_of(index), expected);
}

// Random inserts and removes over few keys and many primary keys (so groups
// pass through every form, one key, array and set, both ways) behave as a
// set of pairs; copies taken on the way keep what they held.
TEST(MultiIndex, BehavesAsASetOfPairsAndCopiesKeepTheirMembers) {
  for (uint64_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    auto pick_key = [&] { return std::string(1 + rng() % (seed % 3 == 0 ? 40 : 3), 'k'); };
    // Primary keys short (inline) and long (in heap blocks).
    auto pick_pk = [&] {
      const uint64_t n = rng() % 120;
      return (n % 2 ? std::string(20, 'p') : std::string()) + std::to_string(n);
    };
    MultiIndex index;
    Model model;
    std::vector<std::pair<MultiIndex, Model>> copies;
    for (int step = 0; step < 6000; ++step) {
      const std::string key = pick_key();
      const std::string pk = pick_pk();
      // Phases of mostly inserts and mostly removes, so groups grow past
      // the array size and shrink back to one key.
      const bool inserting = (step / 1500) % 2 == 0 ? rng() % 4 != 0 : rng() % 4 == 0;
      if (inserting) {
        EXPECT_EQ(index.insert({CompactKey(key), CompactKey(pk)}), model.emplace(key, pk).second);
      } else {
        EXPECT_EQ(index.erase({key, pk}), model.erase({key, pk}) == 1);
      }
      if (step % 500 == 0) {
        expect_matches(index, model);
        copies.emplace_back(index, model);
      }
      const std::string probe_key = pick_key();
      const std::string probe_pk = pick_pk();
      ASSERT_EQ(index.contains({probe_key, probe_pk}), model.count({probe_key, probe_pk}) == 1);
      auto it = index.lower_bound({probe_key, probe_pk});
      auto expected = model.lower_bound({probe_key, probe_pk});
      ASSERT_EQ(it == index.end(), expected == model.end());
      if (expected != model.end()) {
        EXPECT_EQ(it->first.view(), expected->first);
        EXPECT_EQ(it->second.view(), expected->second);
      }
    }
    expect_matches(index, model);
    for (const auto& [copy, copy_model] : copies) expect_matches(copy, copy_model);
  }
}

// A bulk build holds what inserting the members one by one holds, with
// groups of every size, and stays changeable.
TEST(MultiIndex, BuildFromSortedMembers) {
  Model model;
  for (int key = 0; key < 5; ++key)
    for (int pk = 0; pk < (key == 0 ? 1 : key * 20); ++pk)
      model.emplace("key" + std::to_string(key), "pk" + std::to_string(1000 + pk));
  const std::vector<std::pair<std::string, std::string>> members(model.begin(), model.end());
  MultiIndex index = MultiIndex::build_sorted(members.size(), [&members](size_t i) {
    return MultiIndex::Member(CompactKey(members[i].first), CompactKey(members[i].second));
  });
  expect_matches(index, model);
  const MultiIndex before = index;
  EXPECT_TRUE(index.erase({"key0", "pk1000"}));
  EXPECT_FALSE(index.contains({"key0", "pk1000"}));
  EXPECT_TRUE(index.insert({CompactKey("key4"), CompactKey("pk0")}));
  EXPECT_FALSE(index.insert({CompactKey("key4"), CompactKey("pk0")}));
  expect_matches(before, model);
  EXPECT_EQ(index.size(), model.size());
  EXPECT_TRUE(MultiIndex::build_sorted(0, [](size_t) { return MultiIndex::Member(); }).empty());
}

}  // namespace
}  // namespace quill
