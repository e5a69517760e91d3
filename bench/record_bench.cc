// Record payload speed and the memory of a decoded row, for a typical
// five-field row (int64 id as primary key, a 12-character name, a
// 20-character email, an int64 age and a float64 score), version 2.
//
// Counters: items_per_second is rows per second; payload_bytes is the size
// of one encoded row; row_bytes is what one decoded Row occupies (its own
// size plus every heap block it owns, as malloc reports the block sizes).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <string>
#include <vector>

#include "core/record/payload.h"

namespace quill {
namespace {

struct Fixture {
  FieldType key_type = FieldType::primitive(TypeTag::Int64);
  std::vector<FieldDef> fields = {
      {FieldPath::single("id"), FieldType::primitive(TypeTag::Int64), {}},
      {FieldPath::single("name"), FieldType::primitive(TypeTag::String), {}},
      {FieldPath::single("email"), FieldType::primitive(TypeTag::String), {}},
      {FieldPath::single("age"), FieldType::primitive(TypeTag::Int64), {}},
      {FieldPath::single("score"), FieldType::primitive(TypeTag::Float64), {}},
  };
  Row row;
  std::vector<RecordEntry> entries;
  std::string payload;

  Fixture() {
    row.set("name", std::string("Ada Lovelace"));
    row.set("email", std::string("ada@analytical.engin"));
    row.set("age", int64_t{36});
    row.set("score", 97.25);
    for (const FieldDef* def : body_fields(2, fields, "id"))
      entries.emplace_back(def, row.find(def->path.first()));
    payload = *encode_record(2, 1, 1, RecordOp::Insert, ScalarValue::int64(123456), key_type,
                             entries);
  }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

// Heap bytes owned by a string: none while its text fits inside the object.
size_t heap_bytes(const std::string& s) {
  const char* text = s.data();
  const char* self = reinterpret_cast<const char*>(&s);
  if (text >= self && text < self + sizeof(s)) return 0;
  return malloc_usable_size(const_cast<char*>(text));
}

size_t heap_bytes(const RowValue& value);

size_t heap_bytes(const Object& object) {
  size_t n = object.members().capacity()
                 ? malloc_usable_size(const_cast<Object::Member*>(object.members().data()))
                 : 0;
  for (const auto& [name, value] : object) n += heap_bytes(name) + heap_bytes(value);
  return n;
}

size_t heap_bytes(const RowValue& value) {
  if (const auto* s = std::get_if<std::string>(&value.variant())) return heap_bytes(*s);
  if (const auto* b = std::get_if<Bytes>(&value.variant())) return heap_bytes(b->data);
  if (value.is_object()) return heap_bytes(value.object());
  if (value.is_list()) {
    const auto& items = value.list().items;
    size_t n = items.capacity() ? malloc_usable_size(const_cast<RowValue*>(items.data())) : 0;
    for (const RowValue& item : items) n += heap_bytes(item);
    return n;
  }
  return 0;
}

void BM_EncodeRecordV2(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    auto payload = encode_record(2, 1, 1, RecordOp::Insert, ScalarValue::int64(123456),
                                 f.key_type, f.entries);
    benchmark::DoNotOptimize(payload);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["payload_bytes"] = static_cast<double>(f.payload.size());
}
BENCHMARK(BM_EncodeRecordV2);

// A writer that keeps one buffer and appends each payload to it.
void BM_AppendRecordV2(benchmark::State& state) {
  const Fixture& f = fixture();
  std::string buffer;
  for (auto _ : state) {
    buffer.clear();
    Status s = append_record(buffer, 2, 1, 1, RecordOp::Insert, ScalarValue::int64(123456),
                             f.key_type, f.entries);
    benchmark::DoNotOptimize(s);
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["payload_bytes"] = static_cast<double>(f.payload.size());
}
BENCHMARK(BM_AppendRecordV2);

void BM_DecodeRecordV2(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    auto record = decode_record(f.payload, f.key_type, "id", f.fields);
    benchmark::DoNotOptimize(record);
  }
  state.SetItemsProcessed(state.iterations());
  auto record = decode_record(f.payload, f.key_type, "id", f.fields);
  state.counters["payload_bytes"] = static_cast<double>(f.payload.size());
  state.counters["row_bytes"] = static_cast<double>(sizeof(Row) + heap_bytes(record->fields));
  state.counters["row_heap_bytes"] = static_cast<double>(heap_bytes(record->fields));
}
BENCHMARK(BM_DecodeRecordV2);

// The same row with its primary key, built member by member as a caller
// converting a dict would: five members, so without a reserve the member
// vector grows to room for eight.
Row build_row_by_set(bool reserve) {
  Row row;
  if (reserve) row.reserve(5);
  row.set("id", int64_t{123456});
  row.set("name", std::string("Ada Lovelace"));
  row.set("email", std::string("ada@analytical.engin"));
  row.set("age", int64_t{36});
  row.set("score", 97.25);
  return row;
}

void BM_RowBuiltBySet(benchmark::State& state) {
  const bool reserve = state.range(0) != 0;
  for (auto _ : state) {
    Row row = build_row_by_set(reserve);
    benchmark::DoNotOptimize(row);
  }
  state.SetItemsProcessed(state.iterations());
  const Row row = build_row_by_set(reserve);
  state.counters["row_bytes"] = static_cast<double>(sizeof(Row) + heap_bytes(row));
  state.counters["row_heap_bytes"] = static_cast<double>(heap_bytes(row));
  state.counters["sizeof_member"] = static_cast<double>(sizeof(Object::Member));
  state.counters["sizeof_row_value"] = static_cast<double>(sizeof(RowValue));
}
// Argument 0: members added one by one; 1: the member vector reserved first.
BENCHMARK(BM_RowBuiltBySet)->Arg(0)->Arg(1);

}  // namespace
}  // namespace quill
