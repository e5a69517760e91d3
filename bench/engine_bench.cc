// The engine handle's costs as the database grows.
//
//   Insert/<memory|file>/<rows>     one autocommit insert into a database of
//                                   1,000 or 100,000 rows (the second should
//                                   cost about the same as the first; on a
//                                   file the sync dominates)
//   BeginCommit/<rows>              begin, one insert, commit on an in-memory
//                                   database of 1,000 or 1,000,000 rows
//   Open/<rows>/<checkpoint>        opening a file database of that many rows,
//                                   with or without a checkpoint; counters
//                                   give the log size and the time per MB and
//                                   per 100,000 rows
//
//   build/<dir>/bench/engine_bench --benchmark_filter=Insert
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "core/db/mod.h"
#include "core/schema_json.h"

namespace quill {
namespace {

std::vector<FieldDef> item_fields() {
  return parse_fields_json(
             R"([{"path":["id"],"type":"int64"},{"path":["name"],"type":"string"},)"
             R"({"path":["score"],"type":"int64"}])")
      .value();
}

std::vector<IndexDef> item_indexes(const std::vector<FieldDef>& fields) {
  return parse_indexes_json(R"([{"name":"by_name","path":["name"],"kind":"unique"},)"
                            R"({"name":"by_score","path":["score"],"kind":"non_unique"}])",
                            fields)
      .value();
}

Row item(int64_t id) {
  Row row;
  row.set("id", RowValue(id));
  row.set("name", RowValue("item-" + std::to_string(id)));
  row.set("score", RowValue(id % 97));
  return row;
}

// Registers "items" and fills it with `rows` rows, 10,000 to a transaction.
void fill(Database& db, int64_t rows) {
  auto fields = item_fields();
  auto indexes = item_indexes(fields);
  if (!db.register_collection("items", fields, "id", indexes).ok()) std::abort();
  for (int64_t start = 0; start < rows; start += 10000) {
    if (!db.begin().ok()) std::abort();
    for (int64_t id = start; id < std::min(rows, start + 10000); ++id)
      if (!db.insert(1, item(id)).ok()) std::abort();
    if (!db.commit().ok()) std::abort();
  }
}

// A fresh directory for one benchmark's files, removed afterwards.
class BenchDir {
 public:
  BenchDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/quill-bench-XXXXXX";
    if (!::mkdtemp(pattern.data())) std::abort();
    dir_ = pattern;
  }
  ~BenchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
};

void Insert(benchmark::State& state, bool on_file) {
  const int64_t rows = state.range(0);
  BenchDir dir;
  auto db = on_file ? Database::open_file(dir.path("insert.db"), true, RecoveryMode::AutoTruncate)
                    : Database::open_in_memory();
  if (!db.ok()) std::abort();
  fill(**db, rows);
  int64_t next = rows;
  for (auto _ : state) {
    if (!(*db)->insert(1, item(next++)).ok()) std::abort();
  }
  state.SetItemsProcessed(state.iterations());
}
// Each iteration adds a row, so the iteration count is fixed: the figure is the
// cost of inserting into a database of about `rows` rows (at most twice as
// many by the last iteration), not an average over a database that grew
// during the run.
BENCHMARK_CAPTURE(Insert, memory, false)
    ->Arg(1000)
    ->Arg(100000)
    ->Iterations(1000)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Insert, file, true)
    ->Arg(1000)
    ->Arg(100000)
    ->Iterations(200)
    ->Unit(benchmark::kMicrosecond);

void BeginCommit(benchmark::State& state) {
  auto db = Database::open_in_memory();
  if (!db.ok()) std::abort();
  fill(**db, state.range(0));
  int64_t next = state.range(0);
  for (auto _ : state) {
    if (!(*db)->begin().ok() || !(*db)->insert(1, item(next++)).ok() || !(*db)->commit().ok())
      std::abort();
  }
}
BENCHMARK(BeginCommit)->Arg(1000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

void Open(benchmark::State& state) {
  const int64_t rows = state.range(0);
  const bool with_checkpoint = state.range(1) != 0;
  BenchDir dir;
  const std::string file = dir.path("open.db");
  uint64_t log_bytes = 0;
  {
    auto db = Database::open_file(file, true, RecoveryMode::AutoTruncate);
    if (!db.ok()) std::abort();
    fill(**db, rows);
    if (with_checkpoint && !(*db)->checkpoint().ok()) std::abort();
    log_bytes = *(*db)->store().length();
  }
  for (auto _ : state) {
    auto db = Database::open_file(file, true, RecoveryMode::Strict);
    if (!db.ok()) std::abort();
    benchmark::DoNotOptimize(db);
  }
  const double mb = static_cast<double>(log_bytes) / (1 << 20);
  state.counters["log_MB"] = mb;
  state.counters["s_per_MB"] =
      benchmark::Counter(mb, benchmark::Counter::kIsIterationInvariantRate |
                                 benchmark::Counter::kInvert);
  state.counters["s_per_100k_rows"] =
      benchmark::Counter(static_cast<double>(rows) / 100000,
                         benchmark::Counter::kIsIterationInvariantRate |
                             benchmark::Counter::kInvert);
}
BENCHMARK(Open)
    ->Args({100000, 0})
    ->Args({100000, 1})
    ->Args({300000, 0})
    ->Args({300000, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quill
