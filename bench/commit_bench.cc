// The commit path, side by side with the file format's floor.
//
//   Floor                 what one durable insert cannot go below: an append
//                         of the bytes one insert adds, a rewrite of one
//                         4 KiB superblock slot and one fsync (pwrite, pwrite,
//                         fsync on a scratch file)
//   DurableInsert/<rows>  one autocommit insert into a file database of 1,000
//                         or 300,000 rows; should cost about the floor
//   DurableUpdate         one autocommit replace of an existing row
//   OneRowTxn/<rows>      begin, one insert, commit on an in-memory database
//                         of 1,000 or 300,000 rows (no sync, so the cost of
//                         the state's copy and path copying shows)
//   InsertMany/<rows>     that many rows written as one group in memory;
//                         items per second
//
//   build/<dir>/bench/commit_bench --benchmark_filter=Floor\|Durable
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/db/mod.h"
#include "core/schema_json.h"

namespace quill {
namespace {

std::vector<FieldDef> user_fields() {
  return parse_fields_json(
             R"([{"path":["id"],"type":"int64"},{"path":["name"],"type":"string"},)"
             R"({"path":["email"],"type":"string"},{"path":["age"],"type":"int64"},)"
             R"({"path":["score"],"type":"float64"}])")
      .value();
}

std::vector<IndexDef> user_indexes(const std::vector<FieldDef>& fields) {
  return parse_indexes_json(R"([{"name":"by_email","path":["email"],"kind":"unique"},)"
                            R"({"name":"by_age","path":["age"],"kind":"index"}])",
                            fields)
      .value();
}

Row user(int64_t id, int64_t version = 0) {
  Row row;
  row.set("id", RowValue(id));
  row.set("name", RowValue("user " + std::to_string(id)));
  row.set("email", RowValue("user" + std::to_string(id) + "." + std::to_string(version) +
                            "@example.org"));
  row.set("age", RowValue(20 + (id + version) % 50));
  row.set("score", RowValue(static_cast<double>(id) * 0.5 + static_cast<double>(version)));
  return row;
}

void check(const Status& status) {
  if (!status.ok()) std::abort();
}

// Registers "users" and fills it with `rows` rows, 10,000 to a group.
void fill(Database& db, int64_t rows) {
  auto fields = user_fields();
  auto indexes = user_indexes(fields);
  if (!db.register_collection("users", fields, "id", indexes).ok()) std::abort();
  for (int64_t start = 0; start < rows; start += 10000) {
    std::vector<Row> batch;
    for (int64_t id = start; id < std::min(rows, start + 10000); ++id) batch.push_back(user(id));
    check(db.insert_many(1, std::move(batch)));
  }
}

// A fresh directory for one benchmark's files, removed afterwards.
class BenchDir {
 public:
  BenchDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/quill-commit-XXXXXX";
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

std::unique_ptr<Database> open_file(const std::string& path) {
  auto db = Database::open_file(path, true, RecoveryMode::AutoTruncate);
  if (!db.ok()) std::abort();
  return std::move(db).value();
}

// Bytes one autocommit insert adds to the file.
uint64_t bytes_per_insert() {
  BenchDir dir;
  auto db = open_file(dir.path("probe.db"));
  fill(*db, 1);
  const uint64_t before = *db->store().length();
  for (int64_t id = 1; id <= 100; ++id) check(db->insert(1, user(id)));
  return (*db->store().length() - before) / 100;
}

void Floor(benchmark::State& state) {
  BenchDir dir;
  const std::string group(bytes_per_insert(), 'g');
  const std::string slot(4096, 's');
  const int fd = ::open(dir.path("floor.bin").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) std::abort();
  off_t end = 8224;
  int64_t i = 0;
  for (auto _ : state) {
    if (::pwrite(fd, group.data(), group.size(), end) != static_cast<ssize_t>(group.size()) ||
        ::pwrite(fd, slot.data(), slot.size(), 32 + (i++ % 2) * 4096) != 4096 || ::fsync(fd) != 0)
      std::abort();
    end += static_cast<off_t>(group.size());
  }
  ::close(fd);
  state.counters["bytes"] = static_cast<double>(group.size());
}
BENCHMARK(Floor)->Iterations(300)->Unit(benchmark::kMicrosecond);

void DurableInsert(benchmark::State& state) {
  BenchDir dir;
  auto db = open_file(dir.path("insert.db"));
  fill(*db, state.range(0));
  int64_t next = state.range(0);
  for (auto _ : state) check(db->insert(1, user(next++)));
}
BENCHMARK(DurableInsert)->Arg(1000)->Arg(300000)->Iterations(300)->Unit(benchmark::kMicrosecond);

void DurableUpdate(benchmark::State& state) {
  BenchDir dir;
  auto db = open_file(dir.path("update.db"));
  fill(*db, 1000);
  int64_t i = 0;
  for (auto _ : state) {
    check(db->insert(1, user(i % 1000, 1 + i / 1000)));
    ++i;
  }
}
BENCHMARK(DurableUpdate)->Iterations(300)->Unit(benchmark::kMicrosecond);

void OneRowTxn(benchmark::State& state) {
  auto db = Database::open_in_memory();
  if (!db.ok()) std::abort();
  fill(**db, state.range(0));
  int64_t next = state.range(0);
  for (auto _ : state) {
    check((*db)->begin());
    check((*db)->insert(1, user(next++)));
    check((*db)->commit());
  }
}
// A fixed iteration count, so both sizes measure the same number of rows added.
BENCHMARK(OneRowTxn)->Arg(1000)->Arg(300000)->Iterations(20000)->Unit(benchmark::kMicrosecond);

void InsertMany(benchmark::State& state) {
  const int64_t rows = state.range(0);
  int64_t next = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto db = Database::open_in_memory();
    if (!db.ok()) std::abort();
    fill(**db, 0);
    std::vector<Row> batch;
    batch.reserve(static_cast<size_t>(rows));
    for (int64_t i = 0; i < rows; ++i) batch.push_back(user(next++));
    state.ResumeTiming();
    check((*db)->insert_many(1, std::move(batch)));
    state.PauseTiming();
    db->reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(InsertMany)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quill
