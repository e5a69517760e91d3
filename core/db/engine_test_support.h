// Helpers for the engine handle's tests: schemas from JSON, rows, and a look
// at the log an operation left behind. Tests only; header-only.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/db/mod.h"
#include "core/store/file_ops.h"
#include "core/pager.h"
#include "core/record/payload.h"
#include "core/schema_json.h"
#include "core/image/segment.h"

namespace quill::testing_support {

// Parses a field list from JSON; a parse failure is recorded as a non-fatal test failure and
// yields an empty list, so the test keeps running and fails later on the empty schema instead of
// stopping here.
inline std::vector<FieldDef> fields(std::string_view json) {
  Parsed<std::vector<FieldDef>> parsed = parse_fields_json(json);
  EXPECT_TRUE(parsed.ok()) << parsed.message();
  return parsed.ok() ? std::move(parsed).value() : std::vector<FieldDef>{};
}

// Index definitions are parsed against the already parsed fields in `defs`, so fields must be
// parsed first; a failure yields an empty list, as it does for fields.
inline std::vector<IndexDef> indexes(std::string_view json, const std::vector<FieldDef>& defs) {
  Parsed<std::vector<IndexDef>> parsed = parse_indexes_json(json, defs);
  EXPECT_TRUE(parsed.ok()) << parsed.message();
  return parsed.ok() ? std::move(parsed).value() : std::vector<IndexDef>{};
}

inline Row row(std::initializer_list<std::pair<const char*, RowValue>> members) {
  // Members are set one after another in the order the list gives them.
  Row r;
  for (const auto& [name, value] : members) r.set(name, value);
  return r;
}

// A schema: fields and indexes, read from JSON.
struct Schema {
  std::vector<FieldDef> fields;
  std::vector<IndexDef> indexes;
};

// Fields are parsed before indexes because the index parser takes the parsed field list as input.
inline Schema schema(std::string_view fields_json, std::string_view indexes_json = "") {
  Schema s;
  s.fields = fields(fields_json);
  s.indexes = indexes(indexes_json, s.fields);
  return s;
}

inline std::unique_ptr<Database> open_memory() {
  auto db = Database::open_in_memory();
  EXPECT_TRUE(db.ok()) << db.error().message();
  return db.ok() ? std::move(db).value() : nullptr;
}

// Defaults to a writable open under Strict recovery; on failure it returns null after a non-fatal
// expectation, so callers check the pointer before use.
inline std::unique_ptr<Database> open_path(const std::string& path, bool writable = true,
                                           RecoveryMode mode = RecoveryMode::Strict) {
  auto db = Database::open_file(path, writable, mode);
  EXPECT_TRUE(db.ok()) << db.error().message();
  return db.ok() ? std::move(db).value() : nullptr;
}

inline std::string file_bytes(const std::string& path) {
  auto bytes = read_whole_file(path);
  EXPECT_TRUE(bytes.ok()) << bytes.error().message();
  return bytes.ok() ? std::move(bytes).value() : std::string();
}

// Lists the log's segments starting at `from`, by default the log start; a listing error gives an
// empty list plus a test failure.
inline std::vector<SegmentInfo> log_segments(const ByteStore& store, uint64_t from = kLogStart) {
  auto segments = list_segments(store, from);
  EXPECT_TRUE(segments.ok()) << segments.error().message();
  return segments.ok() ? std::move(segments).value() : std::vector<SegmentInfo>{};
}

inline std::vector<SegmentKind> kinds_of(const std::vector<SegmentInfo>& segments) {
  std::vector<SegmentKind> out;
  for (const SegmentInfo& s : segments) out.push_back(s.kind);
  return out;
}

inline std::string payload_of(const ByteStore& store, const SegmentInfo& segment) {
  auto payload = read_segment_payload(store, segment);
  EXPECT_TRUE(payload.ok()) << payload.error().message();
  return payload.ok() ? std::move(payload).value() : std::string();
}

// The schema version and operation a record payload names.
struct RecordHead {
  uint32_t collection_id = 0;
  uint32_t schema_version = 0;
  uint8_t op = 0;
};

// Reads the collection id and schema version that peek_record reports, and the op from the byte
// just after the peeked prefix, at offset kRecordPeekBytes. A payload that peek rejects, or one
// too short to hold that byte, gives a zeroed head.
inline RecordHead record_head(std::string_view payload) {
  auto peek = peek_record(payload);
  EXPECT_TRUE(peek.ok() && payload.size() > kRecordPeekBytes);
  if (!peek.ok() || payload.size() <= kRecordPeekBytes) return {};
  return RecordHead{peek->collection_id, peek->schema_version,
                    static_cast<uint8_t>(payload[kRecordPeekBytes])};
}

// Every row of the state the handle reads, as (collection id, row).
inline std::vector<std::pair<uint32_t, Row>> all_rows(const Database& db) {
  // Rows are listed in the order for_each visits them, and their primary-key bytes are dropped.
  std::vector<std::pair<uint32_t, Row>> out;
  auto view = db.view();
  EXPECT_TRUE(view.ok());
  if (!view.ok()) return out;
  view->state().rows.for_each(
      [&](uint32_t id, std::string_view, const Row& r) { out.emplace_back(id, r); });
  return out;
}

// Every index entry of the state the handle reads.
inline std::vector<IndexEntry> all_index_entries(const Database& db) {
  // Each call takes a fresh view, so the entries reflect the handle's state at that moment.
  auto view = db.view();
  EXPECT_TRUE(view.ok());
  return view.ok() ? view->state().indexes.all_entries() : std::vector<IndexEntry>{};
}

// Returns null, after a non-fatal expectation, when the handle reports no info for `id`.
inline std::shared_ptr<const CollectionInfo> info_of(const Database& db, uint32_t id) {
  auto info = db.collection_info(id);
  EXPECT_TRUE(info.ok()) << info.error().message();
  return info.ok() ? std::move(info).value() : nullptr;
}

}  // namespace quill::testing_support
