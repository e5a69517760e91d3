// Checkpoint and compaction times for databases of 100,000 and 1,000,000
// rows, and the open time of a database with and without a checkpoint.
//
// Each size's databases are built once, in a temporary directory, through
// the engine's own insert path (transactions of 10,000 rows):
//   plain.db         the rows, no checkpoint
//   checkpointed.db  the same rows, then a checkpoint
// Rows have an int64 key, a short string and an int64; no secondary index,
// so a checkpoint of a million rows stays within its 64 MiB payload.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "core/db/image_builder.h"
#include "core/db/mod.h"
#include "core/store/file_ops.h"
#include "core/schema_json.h"

namespace quill {
namespace {

// Rows per transaction when a fixture builds its database, e.g. 1,000,000 rows commit in 100
// transactions.
constexpr int64_t kBatch = 10000;

// Prints the failing step's name and the status message to stderr before aborting, so a broken
// setup shows which call failed.
void check(const Status& status, const char* what) {
  if (status.ok()) return;
  std::fprintf(stderr, "%s: %s\n", what, status.error().message().c_str());
  std::abort();
}

// Opens with the create flag and Strict recovery; a failed open's error is wrapped in a Status so
// check can print it.
std::unique_ptr<Database> open_or_die(const std::string& path) {
  auto db = Database::open_file(path, true, RecoveryMode::Strict);
  check(db.ok() ? ok_status() : Status(db.error()), "open");
  return std::move(db).value();
}

// Each instance owns a temporary directory holding plain.db and checkpointed.db for one row count,
// and removes the whole directory when destroyed.
class Fixture {
 public:
  explicit Fixture(int64_t rows) {
    char pattern[] = "/tmp/quill-bench-XXXXXX";
    if (!::mkdtemp(pattern)) std::abort();
    dir_ = pattern;
    {
      std::unique_ptr<Database> db = open_or_die(plain());
      auto fields = parse_fields_json(
          R"([{"path":["id"],"type":"int64"},{"path":["name"],"type":"string"},
              {"path":["score"],"type":"int64"}])");
      if (!fields.ok()) std::abort();
      // The empty list registers no secondary index.
      auto reg = db->register_collection("items", fields.value(), "id", {});
      check(reg.ok() ? ok_status() : Status(reg.error()), "register");
      for (int64_t start = 0; start < rows; start += kBatch) {
        check(db->begin(), "begin");
        // The `i < rows` test ends the last transaction early when rows is not a multiple of
        // kBatch.
        for (int64_t i = start; i < start + kBatch && i < rows; ++i) {
          Row row;
          row.set("id", RowValue(i));
          // Names repeat every 1,000 rows, e.g. row 1,234 gets "item-234".
          row.set("name", RowValue("item-" + std::to_string(i % 1000)));
          row.set("score", RowValue(i * 7));
          check(db->insert(1, std::move(row)), "insert");
        }
        check(db->commit(), "commit");
      }
    }
    check(copy_file(plain(), checkpointed()), "copy");
    std::unique_ptr<Database> db = open_or_die(checkpointed());
    check(db->checkpoint(), "checkpoint");
  }
  ~Fixture() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::string plain() const { return dir_ + "/plain.db"; }
  std::string checkpointed() const { return dir_ + "/checkpointed.db"; }
  std::string scratch(const std::string& name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
};

// Caches one Fixture per row count in a static map for the rest of the program, so all benchmarks
// of a size share one build; the first request builds it before its benchmark's timed loop starts.
Fixture& fixture(int64_t rows) {
  static std::map<int64_t, std::unique_ptr<Fixture>> fixtures;
  auto& slot = fixtures[rows];
  if (!slot) slot = std::make_unique<Fixture>(rows);
  return *slot;
}

uint64_t file_size_of(const std::string& path) {
  std::error_code ignored;
  // The error_code overload reports failure through `ignored` instead of throwing.
  return std::filesystem::file_size(path, ignored);
}

// Works on a scratch copy so plain.db stays unchanged for the other benchmarks; each iteration
// checkpoints the same open database again, and the counter is the file's growth divided by the
// iteration count.
void BM_Checkpoint(benchmark::State& state) {
  Fixture& f = fixture(state.range(0));
  const std::string path = f.scratch("checkpoint.db");
  check(copy_file(f.plain(), path), "copy");
  std::unique_ptr<Database> db = open_or_die(path);
  const uint64_t before = file_size_of(path);
  for (auto _ : state) check(db->checkpoint(), "checkpoint");
  state.counters["checkpoint_bytes"] =
      static_cast<double>(file_size_of(path) - before) / static_cast<double>(state.iterations());
  state.counters["rows"] = static_cast<double>(state.range(0));
}

// Builds an image from the open database's state in memory only; the counter is the size of the
// last image built.
void BM_BuildFreshImage(benchmark::State& state) {
  std::unique_ptr<Database> db = open_or_die(fixture(state.range(0)).plain());
  auto view = db->view();
  uint64_t bytes = 0;
  for (auto _ : state) {
    auto image = build_fresh_image(view->state());
    check(image.ok() ? ok_status() : Status(image.error()), "build");
    bytes = image->size();
    benchmark::DoNotOptimize(image->data());
  }
  state.counters["image_bytes"] = static_cast<double>(bytes);
}

void BM_CompactTo(benchmark::State& state) {
  Fixture& f = fixture(state.range(0));
  std::unique_ptr<Database> db = open_or_die(f.plain());
  const std::string dest = f.scratch("compacted.db");
  // Every iteration writes to the same destination path.
  for (auto _ : state) check(db->compact_to(dest), "compact_to");
  state.counters["source_bytes"] = static_cast<double>(file_size_of(f.plain()));
  state.counters["image_bytes"] = static_cast<double>(file_size_of(dest));
}

// Compacts a scratch copy, since compaction rewrites the file it runs on; later iterations compact
// an already compacted file.
void BM_CompactInPlace(benchmark::State& state) {
  Fixture& f = fixture(state.range(0));
  const std::string path = f.scratch("in-place.db");
  check(copy_file(f.plain(), path), "copy");
  std::unique_ptr<Database> db = open_or_die(path);
  for (auto _ : state) check(db->compact_in_place(), "compact_in_place");
  state.counters["image_bytes"] = static_cast<double>(file_size_of(path));
}

// Each iteration opens and then destroys a handle, so the time includes both the open and the
// teardown.
void open_and_drop(benchmark::State& state, const std::string& path) {
  for (auto _ : state) {
    std::unique_ptr<Database> db = open_or_die(path);
    benchmark::DoNotOptimize(db.get());
  }
  state.counters["file_bytes"] = static_cast<double>(file_size_of(path));
}

void BM_OpenWithoutCheckpoint(benchmark::State& state) {
  open_and_drop(state, fixture(state.range(0)).plain());
}

void BM_OpenAfterCheckpoint(benchmark::State& state) {
  open_and_drop(state, fixture(state.range(0)).checkpointed());
}

// A fixed 3 iterations per size keeps the costly maintenance runs short.
#define QS_SIZES Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(3)
BENCHMARK(BM_Checkpoint)->QS_SIZES;
BENCHMARK(BM_BuildFreshImage)->QS_SIZES;
BENCHMARK(BM_CompactTo)->QS_SIZES;
BENCHMARK(BM_CompactInPlace)->QS_SIZES;
BENCHMARK(BM_OpenWithoutCheckpoint)->QS_SIZES;
BENCHMARK(BM_OpenAfterCheckpoint)->QS_SIZES;

}  // namespace
}  // namespace quill
