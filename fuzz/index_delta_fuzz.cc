// Feeds arbitrary bytes to the index-delta reader, then applies whatever it
// accepts to an index table.
//
// What must hold: an accepted payload encodes to one that reads back the
// same entries (a version 2 payload byte for byte); every entry the table
// then holds is found by its lookups; a range scan over an index finds
// exactly the primary keys a filter over its entries finds; and the removal
// entries `collect` gives empty the table.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/index.h"

namespace {

using quill::IndexEntry;
using quill::IndexKind;
using quill::IndexOp;
using quill::IndexTable;
using quill::KeyOrder;

void check(bool ok) {
  if (!ok) std::abort();
}

// Whether `value` lies within the bounds, as the range scan decides.
bool within(const quill::ScalarValue& value, const std::optional<quill::KeyBound>& lower,
            const std::optional<quill::KeyBound>& upper) {
  using quill::Ordering;
  if (lower) {
    const Ordering o = quill::compare(value, lower->value);
    if (!(o == Ordering::Greater || (lower->inclusive && o == Ordering::Equal))) return false;
  }
  if (upper) {
    const Ordering o = quill::compare(value, upper->value);
    if (!(o == Ordering::Less || (upper->inclusive && o == Ordering::Equal))) return false;
  }
  return true;
}

// Compares range scans of one index with a filter over its entries, for a
// declared type and bounds taken from the index's own keys.
void check_scans(const IndexTable& table, const std::vector<IndexEntry>& entries,
                 const IndexEntry& index, quill::TypeTag declared) {
  std::vector<quill::ScalarValue> values;
  for (const IndexEntry& e : entries) {
    if (e.collection_id != index.collection_id || e.index_name != index.index_name || e.kind != index.kind)
      continue;
    if (auto v = quill::decode_scalar_key(e.key, declared)) values.push_back(*v);
    if (values.size() == 2) break;
  }
  std::vector<std::pair<std::optional<quill::KeyBound>, std::optional<quill::KeyBound>>> ranges = {
      {std::nullopt, std::nullopt}};
  if (!values.empty()) {
    ranges.push_back({quill::KeyBound{values.front(), true}, std::nullopt});
    ranges.push_back({std::nullopt, quill::KeyBound{values.back(), false}});
    ranges.push_back({quill::KeyBound{values.back(), false}, quill::KeyBound{values.front(), true}});
  }
  for (const auto& [lower, upper] : ranges) {
    std::vector<std::string> expected, found;
    for (const IndexEntry& e : entries) {
      if (e.collection_id != index.collection_id || e.index_name != index.index_name || e.kind != index.kind)
        continue;
      auto v = quill::decode_scalar_key(e.key, declared);
      if (v && within(*v, lower, upper)) expected.push_back(e.primary_key);
    }
    table.range_scan(index.collection_id, index.index_name, index.kind, quill::FieldType::primitive(declared),
                     lower, upper, [&found](std::string_view pk) { found.emplace_back(pk); });
    std::sort(expected.begin(), expected.end());
    std::sort(found.begin(), found.end());
    check(found == expected);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  quill::Result<std::vector<IndexEntry>> decoded = quill::decode_index_delta(payload);
  if (!decoded.ok()) return 0;
  const std::vector<IndexEntry>& entries = decoded.value();

  const std::string encoded = quill::encode_index_delta(entries);
  if (payload[0] == 2) check(encoded == payload);
  quill::Result<std::vector<IndexEntry>> again = quill::decode_index_delta(encoded);
  check(again.ok() && again.value() == entries);

  // Odd collection ids keep Int64 key order, even ones byte order. A refused
  // entry (a unique conflict) must change nothing.
  IndexTable table;
  for (const IndexEntry& e : entries) {
    const size_t before = table.entry_count();
    const quill::Status applied = table.apply(e, e.collection_id % 2 ? KeyOrder::Int64 : KeyOrder::Bytes);
    if (!applied.ok()) check(table.entry_count() == before);
  }

  const std::vector<IndexEntry> held = table.all_entries();
  check(held.size() == table.entry_count());
  for (const IndexEntry& e : held) {
    check(e.op == IndexOp::Insert);
    check(table.holds(e.collection_id, e.index_name, e.kind, e.key, e.primary_key));
    if (e.kind == IndexKind::Unique) {
      check(table.unique_lookup(e.collection_id, e.index_name, e.key) == std::string_view(e.primary_key));
    } else {
      const std::vector<std::string> pks = table.non_unique_lookup(e.collection_id, e.index_name, e.key);
      check(std::is_sorted(pks.begin(), pks.end()));
      check(std::find(pks.begin(), pks.end(), e.primary_key) != pks.end());
    }
  }

  // Scans of the first few indexes, each under the two orderable types and
  // one read by a full pass.
  std::vector<std::tuple<uint32_t, std::string, IndexKind>> seen;
  for (const IndexEntry& e : held) {
    auto id = std::make_tuple(e.collection_id, e.index_name, e.kind);
    if (std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
    seen.push_back(id);
    if (seen.size() > 4) break;
    for (quill::TypeTag declared : {quill::TypeTag::Int64, quill::TypeTag::String, quill::TypeTag::Uint64})
      check_scans(table, held, e, declared);
  }

  std::map<uint32_t, bool> collections;
  for (const IndexEntry& e : held) collections[e.collection_id] = true;
  for (const auto& [collection_id, unused] : collections) {
    for (const IndexEntry& removal : table.collect(collection_id)) {
      check(removal.op == IndexOp::Remove);
      check(table.apply(removal, KeyOrder::Bytes).ok());
    }
    check(table.collect(collection_id).empty());
  }
  check(table.entry_count() == 0);
  return 0;
}
