// Stored rows: packing a row, reading it back as a tree, walking it in
// place, and a get by primary key from a table of 100,000 rows (find, then
// visit every member as a dict conversion does), for the five-field row of
// record_bench.cc. The tree form is measured beside it where it has an
// equivalent.
//
// Counters: items_per_second is rows per second; packed_bytes is the size
// of one packed row's bytes, block_bytes its heap block as malloc reports it.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <string>

#include "core/engine_state.h"
#include "core/index.h"
#include "core/record/packed_row.h"

namespace quill {
namespace {

Row sample_row(int64_t id) {
  Row row;
  row.set("id", RowValue(id));
  row.set("name", std::string("Ada Lovelace"));
  row.set("email", std::string("ada@analytical.engin"));
  row.set("age", int64_t{36});
  row.set("score", 97.25);
  return row;
}

// Touches every member the way a conversion to a dict reads it.
size_t visit_members(const PackedRow& row) {
  size_t n = 0;
  for (const auto& member : row.members()) {
    n += member.name.size();
    if (member.value.is_scalar()) {
      const ScalarRef s = member.value.scalar();
      if (const auto* text = std::get_if<std::string_view>(&s)) n += text->size();
    }
  }
  return n;
}

void BM_PackRow(benchmark::State& state) {
  const Row row = sample_row(123456);
  for (auto _ : state) {
    RowPtr packed = pack_row(row);
    benchmark::DoNotOptimize(packed.get());
  }
  state.SetItemsProcessed(state.iterations());
  const RowPtr packed = pack_row(row);
  state.counters["packed_bytes"] = static_cast<double>(packed->bytes().size());
  state.counters["block_bytes"] =
      static_cast<double>(malloc_usable_size(const_cast<PackedRow*>(packed.get())));
}
BENCHMARK(BM_PackRow);

void BM_UnpackRow(benchmark::State& state) {
  const RowPtr packed = pack_row(sample_row(123456));
  for (auto _ : state) {
    Row row = packed->unpack();
    benchmark::DoNotOptimize(row);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UnpackRow);

// The copy a get made of the tree form.
void BM_CopyTreeRow(benchmark::State& state) {
  const Row row = sample_row(123456);
  for (auto _ : state) {
    Row copy = row;
    benchmark::DoNotOptimize(copy);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CopyTreeRow);

void BM_VisitPackedMembers(benchmark::State& state) {
  const RowPtr packed = pack_row(sample_row(123456));
  for (auto _ : state) benchmark::DoNotOptimize(visit_members(*packed));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VisitPackedMembers);

void BM_ScalarAtPath(benchmark::State& state) {
  const RowPtr packed = pack_row(sample_row(123456));
  const FieldPath path = FieldPath::single("score");
  for (auto _ : state) benchmark::DoNotOptimize(value_at_path(*packed, path).scalar());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ScalarAtPath);

void BM_GetByPrimaryKey(benchmark::State& state) {
  constexpr int64_t kRows = 100'000;
  RowTable table;
  for (int64_t id = 0; id < kRows; ++id)
    table.put(1, scalar_key(ScalarValue::int64(id)), pack_row(sample_row(id)));
  int64_t id = 0;
  for (auto _ : state) {
    id = (id + 7919) % kRows;
    RowPtr row = table.find_ptr(1, scalar_key(ScalarValue::int64(id)));
    benchmark::DoNotOptimize(visit_members(*row));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetByPrimaryKey);

}  // namespace
}  // namespace quill
