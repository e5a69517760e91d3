// Rows per second through validate_row for a typical five-field flat row,
// with and without a Regex constraint (served from the pattern cache), and
// for a small path-addressed row.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "core/validation.h"

// Counts heap allocations so the benchmark can report them per row. (GCC
// cannot see that the replaced new and delete below pair malloc with free.)
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
// Incremented by every call to the replaced global operator new below, from any thread; run reads
// it before and after its timing loop.
static std::atomic<uint64_t> g_allocations{0};

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // A zero-byte request is rounded up to one byte because malloc(0) may return null, which
  // operator new must not; a real null from malloc becomes std::bad_alloc.
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// Both delete forms give the block back to free, matching the malloc above; the sized form ignores
// its size.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace quill {
namespace {

// A path of {"profile", "name"} addresses the "name" field inside the "profile" object; a
// one-segment path addresses a top-level field.
FieldDef field(std::vector<std::string> path, TypeTag tag, std::vector<Constraint> c = {}) {
  return FieldDef{FieldPath(std::move(path)), FieldType::primitive(tag), std::move(c)};
}

// The two flat benchmarks differ only in the extra Regex constraint on "name", so the gap between
// them is the cost of that check.
std::vector<FieldDef> user_fields(bool with_regex) {
  std::vector<Constraint> name_rules = {Constraint::min_length(1), Constraint::max_length(64)};
  if (with_regex) name_rules.push_back(Constraint::regex("^[A-Za-z ]+$"));
  return {
      field({"id"}, TypeTag::Int64),
      field({"name"}, TypeTag::String, std::move(name_rules)),
      field({"email"}, TypeTag::String, {Constraint::email()}),
      field({"age"}, TypeTag::Int64, {Constraint::min_i64(0), Constraint::max_i64(150)}),
      field({"score"}, TypeTag::Float64),
  };
}

// Values sit inside the declared constraints: "Ada Lovelace" is 12 letters and spaces, within
// 1..64 and the Regex, and age 36 lies in 0..150.
Row user_row() {
  Row row;
  row.set("id", int64_t{42});
  row.set("name", std::string("Ada Lovelace"));
  row.set("email", std::string("ada@example.org"));
  row.set("age", int64_t{36});
  row.set("score", 97.5);
  return row;
}

void run(benchmark::State& state, const std::vector<FieldDef>& fields, const Row& row) {
  const FieldType key = FieldType::primitive(TypeTag::Int64);
  // Snapshot taken after the fields and row were built, so their allocations stay out of the
  // per-row count.
  const uint64_t allocations_before = g_allocations.load();
  for (auto _ : state) {
    Status s = validate_row(fields, "id", key, row);
    if (!s.ok()) {
      // A refused row ends the run with an error instead of timing the refusal path; the benchmark
      // library requires leaving the loop after SkipWithError.
      state.SkipWithError("row refused");
      break;
    }
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(state.iterations());
  // Allocations divided by iterations, e.g. 3000 over 1000 rows gives 3.0; the divisor falls back
  // to 1 when no iteration ran.
  state.counters["allocs_per_row"] = benchmark::Counter(
      static_cast<double>(g_allocations.load() - allocations_before) /
      static_cast<double>(state.iterations() ? state.iterations() : 1));
}

void BM_ValidateFlatRow(benchmark::State& state) { run(state, user_fields(false), user_row()); }
BENCHMARK(BM_ValidateFlatRow);

void BM_ValidateFlatRowWithRegex(benchmark::State& state) {
  run(state, user_fields(true), user_row());
}
BENCHMARK(BM_ValidateFlatRowWithRegex);

void BM_ValidatePathAddressedRow(benchmark::State& state) {
  const std::vector<FieldDef> fields = {
      field({"id"}, TypeTag::Int64),
      field({"profile", "name"}, TypeTag::String, {Constraint::non_empty()}),
      field({"profile", "age"}, TypeTag::Int64, {Constraint::min_i64(0)}),
      field({"stats", "score"}, TypeTag::Float64),
  };
  // The nested objects are filled before being moved into the row, giving the two-segment paths
  // above something to resolve.
  Object profile, stats;
  profile.set("name", std::string("Ada"));
  profile.set("age", int64_t{36});
  stats.set("score", 97.5);
  Row row;
  row.set("id", int64_t{42});
  row.set("profile", std::move(profile));
  row.set("stats", std::move(stats));
  run(state, fields, row);
}
BENCHMARK(BM_ValidatePathAddressedRow);

}  // namespace
}  // namespace quill
