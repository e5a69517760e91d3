// PersistentMap against std::map and absl::btree_map on 1,000,000 string
// keys of 8 to 16 bytes, and PersistentMap at three fan-outs and with
// `CompactKey` keys (the row table's and the indexes' key type: keys of up to
// 15 bytes inline, the 16-byte ones in a shared heap block).
//
//   build/<dir>/bench/persistent_map_bench --benchmark_filter=Lookup
#include <benchmark/benchmark.h>

#include <absl/container/btree_map.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/util/compact_key.h"
#include "core/util/persistent_map.h"

namespace quill {
namespace {

constexpr std::size_t kKeys = 1'000'000;

using PMap16 = PersistentMap<std::string, uint64_t, std::less<>, 16, 16>;
using PMap32 = PersistentMap<std::string, uint64_t>;  // the default fan-out
using PMap64 = PersistentMap<std::string, uint64_t, std::less<>, 64, 64>;
using PMapCompact = PersistentMap<CompactKey, uint64_t, KeyBytesLess>;
using StdMap = std::map<std::string, uint64_t, std::less<>>;
using AbslMap = absl::btree_map<std::string, uint64_t>;

// Distinct random keys of 8 to 16 lowercase letters and digits, in random
// order; the last kExtra are never in the prebuilt maps.
constexpr std::size_t kExtra = 4096;
const std::vector<std::string>& keys() {
  static const std::vector<std::string> all = [] {
    std::mt19937_64 rng(42);
    const char chars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::vector<std::string> out;
    out.reserve(kKeys + kExtra);
    for (std::size_t i = 0; i < kKeys + kExtra; ++i) {
      std::string k(8 + rng() % 9, ' ');
      for (char& c : k) c = chars[rng() % 36];
      out.push_back(std::move(k));
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    std::shuffle(out.begin(), out.end(), rng);
    return out;
  }();
  return all;
}

template <class M>
void put(M& m, const std::string& k, uint64_t v) {
  if constexpr (requires { m.set(typename M::key_type(k), v); }) {
    m.set(typename M::key_type(k), v);
  } else {
    m.insert_or_assign(k, v);
  }
}

template <class M>
const uint64_t* get(const M& m, const std::string& k) {
  if constexpr (requires { m.find(k) == nullptr; }) {
    return m.find(k);
  } else {
    auto it = m.find(k);
    return it == m.end() ? nullptr : &it->second;
  }
}

template <class M>
uint64_t value_of(typename M::const_iterator it) {
  if constexpr (requires { it->value; }) {
    return it->value;
  } else {
    return it->second;
  }
}

template <class M>
M build(std::size_t n) {
  M m;
  for (std::size_t i = 0; i < n; ++i) put(m, keys()[i], i);
  return m;
}

// The map of the first kKeys keys, built once per type.
template <class M>
const M& full_map() {
  static const M m = build<M>(kKeys);
  return m;
}

template <class M>
void BM_BulkInsertRandomOrder(benchmark::State& state) {
  keys();
  for (auto _ : state) {
    M m = build<M>(kKeys);
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kKeys));
}

template <class M>
void BM_BulkInsertAscending(benchmark::State& state) {
  std::vector<std::string> sorted(keys().begin(), keys().begin() + kKeys);
  std::sort(sorted.begin(), sorted.end());
  for (auto _ : state) {
    M m;
    for (std::size_t i = 0; i < kKeys; ++i) put(m, sorted[i], i);
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kKeys));
}

// One write in a transaction: copy the committed map, insert one key into
// the copy, drop the copy. PersistentMap copies the root-to-leaf path; the
// others copy the whole map.
template <class M>
void BM_InsertIntoSharedCopy(benchmark::State& state) {
  const M base = build<M>(static_cast<std::size_t>(state.range(0)));
  std::size_t next = 0;
  for (auto _ : state) {
    M copy = base;
    put(copy, keys()[kKeys + next++ % kExtra], 1);
    benchmark::DoNotOptimize(copy);
  }
  state.SetItemsProcessed(state.iterations());
}

template <class M>
void BM_Lookup(benchmark::State& state) {
  const M& m = full_map<M>();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(get(m, keys()[i]));
    if (++i == kKeys) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

// lower_bound at a random key, then ten entries in order.
template <class M>
void BM_RangeScan10(benchmark::State& state) {
  const M& m = full_map<M>();
  std::size_t i = 0;
  for (auto _ : state) {
    uint64_t sum = 0;
    auto it = m.lower_bound(keys()[i]);
    for (int n = 0; n < 10 && it != m.end(); ++n, ++it) sum += value_of<M>(it);
    benchmark::DoNotOptimize(sum);
    if (++i == kKeys) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

template <class M>
void BM_FullIteration(benchmark::State& state) {
  const M& m = full_map<M>();
  for (auto _ : state) {
    uint64_t sum = 0;
    for (auto it = m.begin(); it != m.end(); ++it) sum += value_of<M>(it);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kKeys));
}

#define QS_ALL_MAPS(bench, ...)                     \
  BENCHMARK_TEMPLATE(bench, PMap16) __VA_ARGS__;    \
  BENCHMARK_TEMPLATE(bench, PMap32) __VA_ARGS__;    \
  BENCHMARK_TEMPLATE(bench, PMap64) __VA_ARGS__;    \
  BENCHMARK_TEMPLATE(bench, PMapCompact) __VA_ARGS__; \
  BENCHMARK_TEMPLATE(bench, StdMap) __VA_ARGS__;    \
  BENCHMARK_TEMPLATE(bench, AbslMap) __VA_ARGS__

QS_ALL_MAPS(BM_BulkInsertRandomOrder, ->Unit(benchmark::kMillisecond));
QS_ALL_MAPS(BM_BulkInsertAscending, ->Unit(benchmark::kMillisecond));
QS_ALL_MAPS(BM_InsertIntoSharedCopy, ->Arg(1'000)->Arg(100'000)->Arg(1'000'000));
QS_ALL_MAPS(BM_Lookup);
QS_ALL_MAPS(BM_RangeScan10);
QS_ALL_MAPS(BM_FullIteration, ->Unit(benchmark::kMillisecond));

}  // namespace
}  // namespace quill
