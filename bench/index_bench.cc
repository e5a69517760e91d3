// Range scans over an index of 1,000,000 keys: a narrow range (10 matching
// keys) on the ordered index, against a pass over every key, which is what
// an index kept in a hash map costs for any range.
//
//   Int64NarrowRange        ordered index, Int64 keys, [x, x+9]
//   Int64FullPassTable      the same index kept in byte order, so the scan
//                           reads every key (the table's own fallback)
//   Int64FullPassHashMap    a hash map of the same keys, every key decoded
//                           and compared (8-byte keys read as Int64)
//   StringNarrowRange       ordered index, string keys, 10 keys in range
//   StringFullPassHashMap   a hash map of the same keys, every key decoded
//                           and compared (other keys read as UTF-8 strings)
//
// Keys are inserted in random order. Each iteration scans one range; the
// counter "matched" is the number of primary keys visited per scan.
//
// Building and holding an index, on the entries a bulk insert of 100,000
// rows produces for a unique index on e-mail-like keys (18 to 33 bytes, past
// the 15 bytes the key type holds inline) and a non-unique Int64 index, with
// 8-byte primary keys:
//
//   ApplyEntries            a fresh table, every entry applied one by one
//   LoadInsertsFromPayload  a fresh table built from the index-delta payload
//                           of a checkpoint (entries in key order)
//   UniqueLookupLongKeys    one unique lookup of an e-mail key
//
// The counter "heap_bytes_per_entry" is what the built table holds on the
// heap per entry (glibc's count of allocated bytes), so a memory regression
// of the key type or the maps shows as well as a slower path.
#include <benchmark/benchmark.h>

#include <absl/container/flat_hash_map.h>
#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/index.h"

namespace quill {
namespace {

constexpr int64_t kKeys = 1'000'000;

struct Int64Fixture {
  IndexTable ordered;
  IndexTable bytes_ordered;
  absl::flat_hash_map<std::string, std::string> hash;
  std::vector<int64_t> starts;  // lower bounds of the ranges, in random order

  Int64Fixture() {
    std::vector<int64_t> values(kKeys);
    for (int64_t i = 0; i < kKeys; ++i) values[static_cast<size_t>(i)] = (i - kKeys / 2) * 3;
    std::mt19937_64 rng(7);
    std::shuffle(values.begin(), values.end(), rng);
    hash.reserve(kKeys);
    for (int64_t v : values) {
      IndexEntry e{"by_n", scalar_key(ScalarValue::int64(v)), "pk" + std::to_string(v), 1,
                   IndexKind::Unique, IndexOp::Insert};
      (void)ordered.apply(e, KeyOrder::Int64);
      (void)bytes_ordered.apply(e, KeyOrder::Bytes);
      hash.emplace(e.key, e.primary_key);
    }
    // Keys are multiples of 3, so [x, x + 27] holds 10 of them.
    for (int i = 0; i < 1024; ++i) starts.push_back(values[static_cast<size_t>(i)]);
  }
};

struct StringFixture {
  IndexTable ordered;
  absl::flat_hash_map<std::string, std::string> hash;
  std::vector<std::pair<std::string, std::string>> ranges;  // 10 keys each, inclusive

  StringFixture() {
    std::mt19937_64 rng(11);
    std::vector<std::string> keys;
    keys.reserve(kKeys);
    static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz";
    for (int64_t i = 0; i < kKeys; ++i) {
      std::string k(6 + rng() % 10, 'a');  // 6 to 15 bytes; 8-byte keys among them
      for (char& c : k) c = kAlphabet[rng() % 26];
      keys.push_back(std::move(k));
    }
    hash.reserve(kKeys);
    for (size_t i = 0; i < keys.size(); ++i) {
      IndexEntry e{"by_s", keys[i], "pk" + std::to_string(i), 1, IndexKind::Unique, IndexOp::Insert};
      if (!ordered.apply(e, KeyOrder::Bytes).ok()) continue;  // a repeated key
      hash.emplace(e.key, e.primary_key);
    }
    std::vector<std::string> sorted;
    sorted.reserve(hash.size());
    for (const auto& [k, pk] : hash) sorted.push_back(k);
    std::sort(sorted.begin(), sorted.end());
    for (int i = 0; i < 1024; ++i) {
      const size_t at = static_cast<size_t>(rng() % (sorted.size() - 10));
      ranges.emplace_back(sorted[at], sorted[at + 9]);
    }
  }
};

const Int64Fixture& int64_fixture() {
  static const Int64Fixture fixture;
  return fixture;
}

const StringFixture& string_fixture() {
  static const StringFixture fixture;
  return fixture;
}

bool within(const ScalarValue& v, const KeyBound& lower, const KeyBound& upper) {
  const Ordering lo = compare(v, lower.value);
  if (!(lo == Ordering::Greater || (lower.inclusive && lo == Ordering::Equal))) return false;
  const Ordering hi = compare(v, upper.value);
  return hi == Ordering::Less || (upper.inclusive && hi == Ordering::Equal);
}

// A range scan over a hash map: every key is read (8 bytes as Int64, else
// as a UTF-8 string) and compared with both bounds.
size_t hash_map_scan(const absl::flat_hash_map<std::string, std::string>& hash, const KeyBound& lower,
                     const KeyBound& upper) {
  size_t matched = 0;
  for (const auto& [key, pk] : hash) {
    const auto v = decode_scalar_key(key, key.size() == 8 ? TypeTag::Int64 : TypeTag::String);
    if (v && within(*v, lower, upper)) {
      benchmark::DoNotOptimize(pk.data());
      ++matched;
    }
  }
  return matched;
}

size_t table_scan(const IndexTable& table, std::string_view index, TypeTag declared, const KeyBound& lower,
                  const KeyBound& upper) {
  size_t matched = 0;
  table.range_scan(1, index, IndexKind::Unique, FieldType::primitive(declared), lower, upper,
                   [&matched](std::string_view pk) {
                     benchmark::DoNotOptimize(pk.data());
                     ++matched;
                   });
  return matched;
}

void Int64NarrowRange(benchmark::State& state) {
  const Int64Fixture& f = int64_fixture();
  size_t i = 0, matched = 0;
  for (auto _ : state) {
    const int64_t x = f.starts[i++ % f.starts.size()];
    matched = table_scan(f.ordered, "by_n", TypeTag::Int64, KeyBound{ScalarValue::int64(x), true},
                         KeyBound{ScalarValue::int64(x + 27), true});
  }
  state.counters["matched"] = static_cast<double>(matched);
}
BENCHMARK(Int64NarrowRange)->Unit(benchmark::kMicrosecond);

void Int64FullPassTable(benchmark::State& state) {
  const Int64Fixture& f = int64_fixture();
  size_t i = 0, matched = 0;
  for (auto _ : state) {
    const int64_t x = f.starts[i++ % f.starts.size()];
    matched = table_scan(f.bytes_ordered, "by_n", TypeTag::Int64, KeyBound{ScalarValue::int64(x), true},
                         KeyBound{ScalarValue::int64(x + 27), true});
  }
  state.counters["matched"] = static_cast<double>(matched);
}
BENCHMARK(Int64FullPassTable)->Unit(benchmark::kMillisecond);

void Int64FullPassHashMap(benchmark::State& state) {
  const Int64Fixture& f = int64_fixture();
  size_t i = 0, matched = 0;
  for (auto _ : state) {
    const int64_t x = f.starts[i++ % f.starts.size()];
    matched = hash_map_scan(f.hash, KeyBound{ScalarValue::int64(x), true},
                            KeyBound{ScalarValue::int64(x + 27), true});
  }
  state.counters["matched"] = static_cast<double>(matched);
}
BENCHMARK(Int64FullPassHashMap)->Unit(benchmark::kMillisecond);

void StringNarrowRange(benchmark::State& state) {
  const StringFixture& f = string_fixture();
  size_t i = 0, matched = 0;
  for (auto _ : state) {
    const auto& [lo, hi] = f.ranges[i++ % f.ranges.size()];
    matched = table_scan(f.ordered, "by_s", TypeTag::String, KeyBound{ScalarValue::string(lo), true},
                         KeyBound{ScalarValue::string(hi), true});
  }
  state.counters["matched"] = static_cast<double>(matched);
}
BENCHMARK(StringNarrowRange)->Unit(benchmark::kMicrosecond);

void StringFullPassHashMap(benchmark::State& state) {
  const StringFixture& f = string_fixture();
  size_t i = 0, matched = 0;
  for (auto _ : state) {
    const auto& [lo, hi] = f.ranges[i++ % f.ranges.size()];
    matched = hash_map_scan(f.hash, KeyBound{ScalarValue::string(lo), true},
                            KeyBound{ScalarValue::string(hi), true});
  }
  state.counters["matched"] = static_cast<double>(matched);
}
BENCHMARK(StringFullPassHashMap)->Unit(benchmark::kMillisecond);

constexpr size_t kRows = 100'000;

struct EntryFixture {
  std::vector<IndexEntry> entries;  // in insert order, both indexes per row
  std::string payload;              // every entry, as a checkpoint writes them
  std::vector<std::string> emails;  // the unique keys, in random order

  EntryFixture() {
    std::mt19937_64 rng(5);
    static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz";
    for (size_t i = 0; i < kRows; ++i) {
      std::string user(6 + rng() % 10, 'a');
      for (char& c : user) c = kAlphabet[rng() % 26];
      std::string email = user + "." + std::to_string(i) + "@example.org";
      const std::string pk = scalar_key(ScalarValue::int64(static_cast<int64_t>(i)));
      entries.push_back(IndexEntry{"by_email", email, pk, 1, IndexKind::Unique, IndexOp::Insert});
      entries.push_back(IndexEntry{"by_age", scalar_key(ScalarValue::int64(static_cast<int64_t>(rng() % 100))), pk,
                                   1, IndexKind::NonUnique, IndexOp::Insert});
      emails.push_back(std::move(email));
    }
    std::shuffle(emails.begin(), emails.end(), rng);
    IndexTable table;
    for (const IndexEntry& e : entries) (void)table.apply(e, order_of(e.index_name));
    payload = encode_index_delta(table.all_entries());
  }

  static KeyOrder order_of(std::string_view index_name) {
    return index_name == "by_age" ? KeyOrder::Int64 : KeyOrder::Bytes;
  }
};

const EntryFixture& entry_fixture() {
  static const EntryFixture fixture;
  return fixture;
}

size_t heap_bytes() { return mallinfo2().uordblks; }

void ApplyEntries(benchmark::State& state) {
  const EntryFixture& f = entry_fixture();
  size_t held = 0;
  for (auto _ : state) {
    const size_t before = heap_bytes();
    IndexTable table;
    for (const IndexEntry& e : f.entries)
      benchmark::DoNotOptimize(table.apply(e, EntryFixture::order_of(e.index_name)).ok());
    held = heap_bytes() - before;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * f.entries.size()));
  state.counters["heap_bytes_per_entry"] = static_cast<double>(held) / static_cast<double>(f.entries.size());
}
BENCHMARK(ApplyEntries)->Unit(benchmark::kMillisecond);

void LoadInsertsFromPayload(benchmark::State& state) {
  const EntryFixture& f = entry_fixture();
  const std::vector<std::string_view> payloads{f.payload};
  size_t held = 0;
  for (auto _ : state) {
    const size_t before = heap_bytes();
    IndexTable table;
    const bool loaded = table.load_inserts(payloads, [](uint32_t, std::string_view name) {
      return EntryFixture::order_of(name);
    });
    if (!loaded) state.SkipWithError("the payload did not load in one pass");
    held = heap_bytes() - before;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * f.entries.size()));
  state.counters["heap_bytes_per_entry"] = static_cast<double>(held) / static_cast<double>(f.entries.size());
}
BENCHMARK(LoadInsertsFromPayload)->Unit(benchmark::kMillisecond);

void UniqueLookupLongKeys(benchmark::State& state) {
  const EntryFixture& f = entry_fixture();
  IndexTable table;
  for (const IndexEntry& e : f.entries) (void)table.apply(e, EntryFixture::order_of(e.index_name));
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(table.unique_lookup(1, "by_email", f.emails[i]));
    if (++i == f.emails.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(UniqueLookupLongKeys);

}  // namespace
}  // namespace quill
