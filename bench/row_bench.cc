// Stored rows: packing a row, reading it back as a tree, walking it in
// place, and a get by primary key from a table of 100,000 rows (find, then
// visit every member as a dict conversion does), for the five-field row of
// record_bench.cc. The tree form is measured beside it where it has an
// equivalent.
//
// Rows on their way in: preparing a row tree for insert (validation, record
// payload, packed row, index entries) beside encoding the same row straight
// from its field values (FlatRowEncoder) and computing its index entries;
// and an in-memory insert_many of 10,000 rows given as trees or encoded.
//
// Counters: items_per_second is rows per second; packed_bytes is the size
// of one packed row's bytes, block_bytes its heap block as malloc reports it.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <string>

#include "core/db/flat_row_encoder.h"
#include "core/db/mod.h"
#include "core/db/row_merge.h"
#include "core/engine_state.h"
#include "core/index.h"
#include "core/record/packed_row.h"
#include "core/schema_json.h"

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


// ---- Rows on their way in ----

// An in-memory database with the collection "users" of the five fields of
// `sample_row` (email unique, age indexed).
std::unique_ptr<Database> users_database() {
  auto db = Database::open_in_memory().value();
  auto fields = parse_fields_json(
                    R"([{"path":["id"],"type":"int64"},{"path":["name"],"type":"string"},)"
                    R"({"path":["email"],"type":"string"},{"path":["age"],"type":"int64"},)"
                    R"({"path":["score"],"type":"float64"}])")
                    .value();
  auto indexes = parse_indexes_json(R"([{"name":"by_email","path":["email"],"kind":"unique"},)"
                                    R"({"name":"by_age","path":["age"],"kind":"index"}])",
                                    fields)
                     .value();
  if (!db->register_collection("users", fields, "id", indexes).ok()) std::abort();
  return db;
}

// The field values of `sample_row(id)` in schema order, as a conversion
// hands them to the encoder.
std::vector<FlatValue> sample_values(int64_t id) {
  return {ScalarRef(std::in_place_index<1>, id),
          ScalarRef(std::in_place_index<4>, std::string_view("Ada Lovelace")),
          ScalarRef(std::in_place_index<4>, std::string_view("ada@analytical.engin")),
          ScalarRef(std::in_place_index<1>, int64_t{36}), ScalarRef(std::in_place_index<3>, 97.25)};
}

void BM_PrepareRowTree(benchmark::State& state) {
  auto db = users_database();
  auto info = db->collection_info(1).value();
  const CollectionRef ref{info.get(), &info->current(), info->current().primary_def()};
  int64_t id = 0;
  for (auto _ : state) {
    auto prepared = prepare_row(ref, sample_row(++id));
    benchmark::DoNotOptimize(prepared);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PrepareRowTree);

void BM_EncodeFlatRow(benchmark::State& state) {
  auto db = users_database();
  auto info = db->collection_info(1).value();
  const FlatRowEncoder encoder = *FlatRowEncoder::make(*info);
  std::vector<FlatValue> values = sample_values(0);
  EncodedRows rows;
  std::vector<IndexEntry> entries;
  int64_t id = 0;
  for (auto _ : state) {
    values[0].emplace(std::in_place_index<1>, ++id);
    if (!encoder.encode(values, rows)) std::abort();
    entries.clear();
    compute_index_entries(1, *rows.rows.back().stored, rows.key_of(rows.rows.back()),
                          info->current().indexes, IndexOp::Insert, entries);
    benchmark::DoNotOptimize(entries.data());
    if (rows.size() == 4096) rows = EncodedRows();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeFlatRow);

// insert_many of 10,000 new rows into an in-memory database, the rows given
// as trees or encoded (their conversion not counted).
void BM_InsertMany(benchmark::State& state) {
  constexpr int64_t kRows = 10'000;
  const bool encoded = state.range(0) == 1;
  for (auto _ : state) {
    state.PauseTiming();
    auto db = users_database();
    auto info = db->collection_info(1).value();
    const FlatRowEncoder encoder = *FlatRowEncoder::make(*info);
    std::vector<Row> trees;
    EncodedRows rows;
    std::vector<FlatValue> values = sample_values(0);
    std::vector<std::string> emails;
    for (int64_t id = 0; id < kRows; ++id) emails.push_back("user" + std::to_string(id) + "@x.org");
    for (int64_t id = 0; id < kRows; ++id) {
      if (encoded) {
        values[0].emplace(std::in_place_index<1>, id);
        values[2].emplace(std::in_place_index<4>, std::string_view(emails[id]));
        if (!encoder.encode(values, rows)) std::abort();
      } else {
        Row row = sample_row(id);
        row.set("email", RowValue(emails[id]));
        trees.push_back(std::move(row));
      }
    }
    state.ResumeTiming();
    Status inserted = encoded ? db->insert_many_encoded(1, std::move(rows)) : db->insert_many(1, std::move(trees));
    if (!inserted.ok()) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_InsertMany)->ArgName("encoded")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quill
