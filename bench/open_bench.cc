// Opening a database from its checkpoint, the figure the open path is judged by.
//
//   OpenFile/<rows>/<checkpoint>   a read-only open of a file database of that
//                                  many rows (five fields, a unique and a
//                                  non-unique index, as bench/bench_core.py
//                                  builds it), from its checkpoint (1) or by
//                                  replaying the whole log (0)
//   RestoreCheckpoint/<rows>       the checkpoint restore alone: a decoded
//                                  checkpoint turned into an engine state
//   DecodeCheckpoint/<rows>        decoding the checkpoint payload alone
//
//   build/<dir>/bench/open_bench --benchmark_filter=OpenFile
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "core/checkpoint.h"
#include "core/db/mod.h"
#include "core/image/segment.h"
#include "core/image/superblock.h"
#include "core/schema_json.h"

namespace quill {
namespace {

constexpr const char kFields[] =
    R"([{"path":["id"],"type":"int64"},{"path":["name"],"type":"string"},)"
    R"({"path":["email"],"type":"string"},{"path":["age"],"type":"int64"},)"
    R"({"path":["score"],"type":"float64"}])";
constexpr const char kIndexes[] =
    R"([{"name":"by_email","path":["email"],"kind":"unique"},)"
    R"({"name":"by_age","path":["age"],"kind":"index"}])";

Row user(int64_t id) {
  Row row;
  row.set("id", RowValue(id));
  row.set("name", RowValue("user " + std::to_string(id)));
  row.set("email", RowValue("user" + std::to_string(id) + ".0@example.org"));
  row.set("age", RowValue(id % 90));
  row.set("score", RowValue(static_cast<double>(id) * 0.5));
  return row;
}

void fill(Database& db, int64_t rows) {
  auto fields = parse_fields_json(kFields).value();
  auto indexes = parse_indexes_json(kIndexes, fields).value();
  if (!db.register_collection("users", fields, "id", indexes).ok()) std::abort();
  for (int64_t start = 0; start < rows; start += 10000) {
    if (!db.begin().ok()) std::abort();
    for (int64_t id = start; id < std::min(rows, start + 10000); ++id)
      if (!db.insert(1, user(id)).ok()) std::abort();
    if (!db.commit().ok()) std::abort();
  }
}

// A database file of `rows` rows, with or without a checkpoint, in a fresh
// directory removed afterwards.
class BenchFile {
 public:
  BenchFile(int64_t rows, bool with_checkpoint) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/quill-open-XXXXXX";
    if (!::mkdtemp(pattern.data())) std::abort();
    dir_ = pattern;
    path_ = dir_ + "/open.db";
    auto db = Database::open_file(path_, true, RecoveryMode::AutoTruncate);
    if (!db.ok()) std::abort();
    fill(**db, rows);
    if (with_checkpoint && !(*db)->checkpoint().ok()) std::abort();
  }
  ~BenchFile() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  const std::string& path() const { return path_; }

  // The payload of the checkpoint the superblock names.
  std::string checkpoint_payload() const {
    auto db = Database::open_file(path_, false, RecoveryMode::Strict);
    if (!db.ok()) std::abort();
    const ByteStore& store = (*db)->store();
    auto slot = read_current_superblock(store);
    if (!slot.ok() || slot->checkpoint_offset == 0) std::abort();
    auto segment = read_segment_header(store, slot->checkpoint_offset);
    if (!segment.ok()) std::abort();
    auto payload = read_segment_payload(store, *segment);
    if (!payload.ok()) std::abort();
    return std::move(payload).value();
  }

 private:
  std::string dir_;
  std::string path_;
};

void OpenFile(benchmark::State& state) {
  const int64_t rows = state.range(0);
  const BenchFile file(rows, state.range(1) != 0);
  for (auto _ : state) {
    auto db = Database::open_file(file.path(), false, RecoveryMode::Strict);
    if (!db.ok()) std::abort();
    benchmark::DoNotOptimize(db);
  }
  state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(OpenFile)
    ->Args({100000, 1})
    ->Args({300000, 1})
    ->Args({300000, 0})
    ->Unit(benchmark::kMillisecond);

void DecodeCheckpoint(benchmark::State& state) {
  const int64_t rows = state.range(0);
  const std::string payload = BenchFile(rows, true).checkpoint_payload();
  for (auto _ : state) {
    auto decoded = decode_checkpoint(payload);
    if (!decoded.ok()) std::abort();
    benchmark::DoNotOptimize(decoded);
  }
  state.SetItemsProcessed(state.iterations() * rows);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(payload.size()));
}
BENCHMARK(DecodeCheckpoint)->Arg(300000)->Unit(benchmark::kMillisecond);

void RestoreCheckpoint(benchmark::State& state) {
  const int64_t rows = state.range(0);
  const std::string payload = BenchFile(rows, true).checkpoint_payload();
  auto decoded = decode_checkpoint(payload);
  if (!decoded.ok()) std::abort();
  for (auto _ : state) {
    auto restored = restore_checkpoint_state(*decoded);
    if (!restored.ok()) std::abort();
    benchmark::DoNotOptimize(restored);
  }
  state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(RestoreCheckpoint)->Arg(300000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quill
