// Shared helpers for the engine handle's tests: a small schema, rows, a
// dump of a handle's whole state for comparisons, a check that indexes agree
// with rows, and helpers that build or inspect log images.
//
// Header-only and for tests only.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <ostream>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/checkpoint.h"
#include "core/db/mod.h"
#include "core/index.h"
#include "core/pager.h"
#include "core/schema_json.h"

namespace quill::testing_db {

inline std::vector<FieldDef> fields(std::string_view json) {
  auto parsed = parse_fields_json(json);
  EXPECT_TRUE(parsed.ok()) << parsed.message();
  return parsed.ok() ? std::move(parsed).value() : std::vector<FieldDef>{};
}

inline std::vector<IndexDef> indexes(std::string_view json, const std::vector<FieldDef>& defs) {
  auto parsed = parse_indexes_json(json, defs);
  EXPECT_TRUE(parsed.ok()) << parsed.message();
  return parsed.ok() ? std::move(parsed).value() : std::vector<IndexDef>{};
}

// "users": id (int64, primary), email (string, unique index "by_email"),
// score (int64, non-unique index "by_score"), note (optional string).
inline constexpr std::string_view kUserFields =
    R"([{"path":["id"],"type":"int64"},{"path":["email"],"type":"string"},)"
    R"({"path":["score"],"type":"int64"},{"path":["note"],"type":{"optional":"string"}}])";
inline constexpr std::string_view kUserIndexes =
    R"([{"name":"by_email","path":["email"],"kind":"unique"},)"
    R"({"name":"by_score","path":["score"],"kind":"non_unique"}])";

inline Row user(int64_t id, std::string email, int64_t score, std::string note = {}) {
  Row row;
  row.set("id", RowValue(id));
  row.set("email", RowValue(std::move(email)));
  row.set("score", RowValue(score));
  if (!note.empty()) row.set("note", RowValue(std::move(note)));
  return row;
}

// Registers "users" and returns its collection id.
inline uint32_t register_users(Database& db) {
  auto defs = fields(kUserFields);
  auto idx = indexes(kUserIndexes, defs);
  auto reg = db.register_collection("users", std::move(defs), "id", std::move(idx));
  EXPECT_TRUE(reg.ok()) << reg.error().message();
  return reg.ok() ? reg->first : 0;
}

// The whole observable state of a handle: catalog (name -> id, version,
// fields, indexes), rows and index entries.
struct StateDump {
  std::map<std::string, std::tuple<uint32_t, uint32_t, std::vector<FieldDef>, std::vector<IndexDef>>>
      catalog;
  std::map<std::pair<uint32_t, std::string>, Row> rows;
  std::set<std::tuple<uint32_t, std::string, std::string, std::string>> index_entries;

  friend bool operator==(const StateDump&, const StateDump&) = default;
  // A short summary for failure messages.
  friend void PrintTo(const StateDump& d, std::ostream* os) {
    *os << "{" << d.catalog.size() << " collections, " << d.rows.size() << " rows, "
        << d.index_entries.size() << " index entries; primary keys:";
    for (const auto& [key, row] : d.rows) *os << " " << key.first << "/" << key.second.size() << "B";
    *os << "}";
  }
};

inline StateDump dump(const EngineState& state) {
  StateDump out;
  for (const auto& [id, info] : state.catalog->collections())
    out.catalog[info->name] = {id, info->current_version, info->current().fields,
                               info->current().indexes};
  state.rows.for_each([&](uint32_t cid, std::string_view pk, const Row& row) {
    out.rows.emplace(std::make_pair(cid, std::string(pk)), row);
  });
  for (const IndexEntry& e : state.indexes.all_entries())
    out.index_entries.emplace(e.collection_id, e.index_name, e.key, e.primary_key);
  return out;
}

inline StateDump dump(const Database& db) {
  auto view = db.view();
  EXPECT_TRUE(view.ok());
  return view.ok() ? dump(view->state()) : StateDump{};
}

// Whether the index entries of `state` are exactly the ones its rows give
// under their collections' current index definitions.
inline ::testing::AssertionResult indexes_agree_with_rows(const EngineState& state) {
  std::set<std::tuple<uint32_t, std::string, std::string, std::string>> expected;
  for (const auto& collection : state.catalog->collections()) {
    const uint32_t id = collection.first;
    const auto& info = collection.second;
    std::vector<IndexEntry> entries;
    state.rows.for_each_in(id, [&](std::string_view pk, const RowPtr& row) {
      compute_index_entries(id, *row, pk, info->current().indexes, IndexOp::Insert, entries);
      return true;
    });
    for (const IndexEntry& e : entries)
      expected.emplace(e.collection_id, e.index_name, e.key, e.primary_key);
  }
  std::set<std::tuple<uint32_t, std::string, std::string, std::string>> actual;
  for (const IndexEntry& e : state.indexes.all_entries())
    actual.emplace(e.collection_id, e.index_name, e.key, e.primary_key);
  if (expected == actual) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "index table holds " << actual.size()
                                       << " entries, rows give " << expected.size();
}

inline ::testing::AssertionResult indexes_agree_with_rows(const Database& db) {
  auto view = db.view();
  if (!view.ok()) return ::testing::AssertionFailure() << view.error().message();
  return indexes_agree_with_rows(view->state());
}

// Opens `image` as an in-memory handle over a store of the test's choosing.
inline Result<std::unique_ptr<Database>> open_image(std::string image,
                                                    RecoveryMode mode = RecoveryMode::AutoTruncate) {
  return Database::open_store(std::make_unique<VecStore>(std::move(image)), mode);
}

// The bytes of a handle's store.
inline std::string image_of(const Database& db) {
  auto length = db.store().length();
  EXPECT_TRUE(length.ok());
  auto bytes = db.store().read_string(0, static_cast<size_t>(length.ok() ? *length : 0));
  EXPECT_TRUE(bytes.ok());
  return bytes.ok() ? *bytes : std::string();
}

// The segments of an image, from the log start.
inline std::vector<SegmentInfo> segments_of(const std::string& image) {
  VecStore store(image);
  auto listed = list_segments(store, kLogStart);
  EXPECT_TRUE(listed.ok()) << listed.error().message();
  return listed.ok() ? *listed : std::vector<SegmentInfo>{};
}

inline std::string payload_of(const std::string& image, const SegmentInfo& s) {
  return image.substr(static_cast<size_t>(s.payload_offset()), static_cast<size_t>(s.payload_length));
}

// One framed segment.
inline std::string segment(SegmentKind kind, std::string_view payload) {
  std::string out;
  encode_segment(kind, payload, out);
  return out;
}

inline std::string begin_marker(uint64_t id) {
  return segment(SegmentKind::TxnBegin, encode_txn_marker(id));
}
inline std::string commit_marker(uint64_t id) {
  return segment(SegmentKind::TxnCommit, encode_txn_marker(id));
}

// Writes `slot`'s fields with a generation above the current slot's, into
// the slot that is not current.
inline void write_newer_slot(VecStore& store, SuperblockSlot slot) {
  auto slots = read_superblock_slots(store);
  ASSERT_TRUE(slots.ok());
  auto current = select_current_superblock(*slots);
  ASSERT_TRUE(current.ok());
  slot.generation = current->slot.generation + 1;
  ASSERT_TRUE(
      store.write_at(slot_offset(superblock_write_target(*slots)), encode_superblock(slot)).ok());
}

// The error message of a failed result, or "ok".
template <class R>
std::string message_of(const R& result) {
  return result.ok() ? std::string("ok") : result.error().message();
}

}  // namespace quill::testing_db
