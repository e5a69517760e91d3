// Queries over a collection of 1,000,000 rows: id (int64, primary), n
// (int64, non-unique index "by_n", distinct values in random order) and g
// (int64, no index, each value held by 10 rows).
//
//   EqualityLookup        n = x through the index (1 row)
//   Range10Keys           x <= n <= x + 27 through the index (10 rows)
//   RangeLimit10          n >= x with limit 10: the range stops at 10 rows
//   ScanSelectiveFilter   g = x on the unindexed field: every row read (10 rows)
//   OrderByLimit10        order by n with limit 10: a bounded selection over
//                         every row
//   OrderedCursorAll      the cursor over every row ordered by n: the external
//                         sort spills 489 runs and merges them
//   OrderedAllMaterialised  the same rows ordered in memory, for contrast
//
// The two ordered cases report peak_rss_growth_mib: how far the process's
// peak resident set rose above its resident set at the start of the case
// (the peak is reset first, so building the fixture does not hide it).
//
//   build/<dir>/bench/query_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "core/db/mod.h"
#include "core/query/execute.h"
#include "core/query/planner.h"
#include "core/schema_json.h"

namespace quill {
namespace {

constexpr int64_t kRows = 1'000'000;

struct Fixture {
  EngineState state;
  uint32_t collection_id = 0;
  std::vector<int64_t> probes;  // values of n, in random order

  Fixture() {
    auto db = Database::open_in_memory().value();
    auto fields = parse_fields_json(R"([{"path":["id"],"type":"int64"},)"
                                    R"({"path":["n"],"type":"int64"},)"
                                    R"({"path":["g"],"type":"int64"}])")
                      .value();
    auto indexes =
        parse_indexes_json(R"([{"name":"by_n","path":["n"],"kind":"non_unique"}])", fields).value();
    collection_id = db->register_collection("items", fields, "id", indexes).value().first;
    state = db->view().value().state();

    // Rows go straight into the state: the log is not what is measured here.
    std::vector<int64_t> values(kRows);
    for (int64_t i = 0; i < kRows; ++i) values[static_cast<size_t>(i)] = (i - kRows / 2) * 3;
    std::mt19937_64 rng(5);
    std::shuffle(values.begin(), values.end(), rng);
    std::vector<IndexEntry> entries;
    for (int64_t id = 0; id < kRows; ++id) {
      auto row = std::make_shared<Row>();
      row->set("id", RowValue(id));
      row->set("n", RowValue(values[static_cast<size_t>(id)]));
      row->set("g", RowValue(id % (kRows / 10)));
      const std::string pk = scalar_key(ScalarValue::int64(id));
      entries.clear();
      compute_index_entries(collection_id, *row, pk, indexes, IndexOp::Insert, entries);
      for (const IndexEntry& e : entries) (void)state.apply_index_entry(e);
      state.rows.put(collection_id, pk, *row);
    }
    probes.assign(values.begin(), values.begin() + 4096);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

Predicate compare_n(PredicateKind kind, int64_t v) {
  return Predicate::comparison(kind, FieldPath::single("n"), ScalarValue::int64(v));
}

void run_materialising(benchmark::State& bench, const std::function<QuerySpec(int64_t)>& make) {
  Fixture& f = fixture();
  size_t i = 0;
  size_t rows = 0;
  for (auto _ : bench) {
    auto result = execute_query(f.state, make(f.probes[i++ % f.probes.size()]));
    if (!result.ok()) {
      bench.SkipWithError(result.error().message().c_str());
      return;
    }
    rows = result->size();
    benchmark::DoNotOptimize(result->data());
  }
  bench.counters["rows"] = static_cast<double>(rows);
}

void BM_EqualityLookup(benchmark::State& bench) {
  run_materialising(bench, [](int64_t x) {
    QuerySpec s;
    s.collection_id = fixture().collection_id;
    s.filter = compare_n(PredicateKind::Eq, x);
    return s;
  });
}
BENCHMARK(BM_EqualityLookup);

void BM_Range10Keys(benchmark::State& bench) {
  run_materialising(bench, [](int64_t x) {
    QuerySpec s;
    s.collection_id = fixture().collection_id;
    s.filter = Predicate::all_of({compare_n(PredicateKind::Gte, x), compare_n(PredicateKind::Lte, x + 27)});
    return s;
  });
}
BENCHMARK(BM_Range10Keys);

void BM_RangeLimit10(benchmark::State& bench) {
  run_materialising(bench, [](int64_t) {
    QuerySpec s;
    s.collection_id = fixture().collection_id;
    s.filter = compare_n(PredicateKind::Gte, -kRows * 3);
    s.limit = 10;
    return s;
  });
}
BENCHMARK(BM_RangeLimit10);

void BM_ScanSelectiveFilter(benchmark::State& bench) {
  run_materialising(bench, [](int64_t x) {
    QuerySpec s;
    s.collection_id = fixture().collection_id;
    s.filter = Predicate::comparison(PredicateKind::Eq, FieldPath::single("g"),
                                     ScalarValue::int64((x < 0 ? -x : x) % (kRows / 10)));
    return s;
  });
}
BENCHMARK(BM_ScanSelectiveFilter)->Unit(benchmark::kMillisecond);

void BM_OrderByLimit10(benchmark::State& bench) {
  run_materialising(bench, [](int64_t) {
    QuerySpec s;
    s.collection_id = fixture().collection_id;
    s.order = OrderTerm{FieldPath::single("n"), SortDirection::Desc};
    s.limit = 10;
    return s;
  });
}
BENCHMARK(BM_OrderByLimit10)->Unit(benchmark::kMillisecond);

// A "VmRSS:"/"VmHWM:" figure of /proc/self/status, in KiB (0 if absent).
long status_kib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
  return 0;
}

// Resets the peak resident set to the current one (Linux: "5" to clear_refs)
// and returns the current resident set in KiB.
long reset_peak_rss() {
  std::ofstream("/proc/self/clear_refs") << "5";
  return status_kib("VmRSS:");
}

double peak_growth_mib(long rss_at_start_kib) {
  return static_cast<double>(status_kib("VmHWM:") - rss_at_start_kib) / 1024.0;
}

void BM_OrderedCursorAll(benchmark::State& bench) {
  Fixture& f = fixture();
  const long rss_at_start = reset_peak_rss();
  uint64_t rows = 0;
  for (auto _ : bench) {
    QuerySpec s;
    s.collection_id = f.collection_id;
    s.order = OrderTerm{FieldPath::single("n"), SortDirection::Asc};
    auto cursor = open_query_cursor(f.state, s);
    if (!cursor.ok()) {
      bench.SkipWithError(cursor.error().message().c_str());
      return;
    }
    rows = 0;
    while (true) {
      auto row = (*cursor)->next();
      if (!row.ok()) {
        bench.SkipWithError(row.error().message().c_str());
        return;
      }
      if (!*row) break;
      ++rows;
    }
  }
  bench.counters["rows"] = static_cast<double>(rows);
  bench.counters["peak_rss_growth_mib"] = peak_growth_mib(rss_at_start);
}
BENCHMARK(BM_OrderedCursorAll)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_OrderedAllMaterialised(benchmark::State& bench) {
  Fixture& f = fixture();
  const long rss_at_start = reset_peak_rss();
  size_t rows = 0;
  for (auto _ : bench) {
    QuerySpec s;
    s.collection_id = f.collection_id;
    s.order = OrderTerm{FieldPath::single("n"), SortDirection::Asc};
    auto result = execute_query(f.state, s);
    if (!result.ok()) {
      bench.SkipWithError(result.error().message().c_str());
      return;
    }
    rows = result->size();
  }
  bench.counters["rows"] = static_cast<double>(rows);
  bench.counters["peak_rss_growth_mib"] = peak_growth_mib(rss_at_start);
}
BENCHMARK(BM_OrderedAllMaterialised)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace quill
