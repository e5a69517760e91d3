/*
 * Tests the transaction-marker and checkpoint codecs and the restore and load paths built on them.
 * Marker and payload bytes are built field by field, with PayloadBytes for checkpoints, and sample
 * content comes from an EngineState filled by StateBuilder the way writes fill it. Load tests
 * write one checkpoint segment at kLogStart into a VecStore image. Failing inputs are run as
 * tables whose described outcome must equal the first error in the decoder's check order. Restores
 * are checked against applying the same catalog entries, records and index entries one by one to a
 * fresh state.
 */
#include "core/checkpoint.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/image/image_layout.h"
#include "core/image/segment.h"
#include "core/storage.h"
#include "core/testing/error_text.h"
#include "core/util/bytes.h"
#include "core/util/crc32c.h"

namespace quill {
namespace {

FieldType prim(TypeTag tag) { return FieldType::primitive(tag); }
// Builds a field definition; constraints default to none, so most fields in the samples carry only
// a path and a type.
FieldDef field(std::vector<std::string> path, FieldType type, std::vector<Constraint> constraints = {}) {
  return FieldDef{FieldPath(std::move(path)), std::move(type), std::move(constraints)};
}
IndexDef index_on(std::string name, std::vector<std::string> path, IndexKind kind) {
  return IndexDef{std::move(name), FieldPath(std::move(path)), kind};
}
RowValue text(std::string s) { return RowValue(std::move(s)); }
RowValue int64(int64_t v) { return RowValue(v); }

// Most checkpoint decode failures use the InvalidCatalogPayload variant, so the tables build their
// expected text with the same describe() the outcome uses.
std::string payload_error(const std::string& message) {
  return describe(EngineError::invalid_catalog_payload(message));
}

// ---- Transaction markers ------------------------------------------------------

std::string with_crc(std::string marker) {
  // Recomputes the checksum over bytes 0..18 after a test edits a marker. This lets a case get
  // past the crc check and show which bytes are still looked at.
  auto* p = reinterpret_cast<unsigned char*>(marker.data());
  store_u32(p + 18, crc32c(p, 18));
  return marker;
}

TEST(TxnMarkerTest, LayoutAndRoundTrip) {
  // Each byte of this id is distinct, so a misplaced or byte-swapped id field would not read back
  // equal.
  const std::string marker = encode_txn_marker(0x0102030405060708);
  ASSERT_EQ(marker.size(), 24u);
  const auto* p = reinterpret_cast<const unsigned char*>(marker.data());
  EXPECT_EQ(load_u16(p), 0);
  EXPECT_EQ(load_u64(p + 2), 0x0102030405060708u);
  EXPECT_EQ(load_u64(p + 10), 0u);
  EXPECT_EQ(load_u32(p + 18), crc32c(p, 18));
  // The padding is zero because append_txn_marker starts from a value-initialised buffer and never
  // writes bytes 22..23.
  EXPECT_EQ(load_u16(p + 22), 0);
  // The all-ones id covers the largest u64 next to two small ones.
  for (uint64_t id : {uint64_t{1}, uint64_t{2}, ~uint64_t{0}}) {
    auto decoded = decode_txn_marker(encode_txn_marker(id));
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(*decoded, id);
  }
}

// decode_txn_marker checks length first, then version, then checksum. Each case damages one place,
// or two places where the order matters.
TEST(TxnMarkerTest, DecodeFailsInCheckOrder) {
  const std::string good = encode_txn_marker(7);
  auto txn_error = [](const std::string& text) { return describe(EngineError::invalid_txn_payload(text)); };
  std::string version_one = good;
  // Byte 0 is the low byte of the little-endian version, so this makes the version 1.
  version_one[0] = 1;
  std::string reserved_changed = good;
  reserved_changed[10] ^= 1;
  std::string id_changed = good;
  // Bytes 2..9 hold the id, so byte 9 is its most significant byte.
  id_changed[9] ^= 0x80;
  std::string last_covered_byte = good;
  // The checksum covers bytes 0..17, so byte 17 is the last byte whose change it must catch.
  last_covered_byte[17] ^= 1;
  std::string crc_changed = good;
  // Byte 21 is the last byte of the stored checksum at 18..21.
  crc_changed[21] ^= 1;
  std::string padding_changed = good;
  // Byte 23 lies in the padding, which the checksum does not cover.
  padding_changed[23] = 5;
  // This input is wrong in both length and version. Length is checked first, so the length error
  // is the one expected.
  std::string version_and_length = good + "x";
  version_and_length[0] = 1;

  struct Case {
    const char* name;
    std::string bytes;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"23 bytes", good.substr(0, 23), txn_error("expected 24 bytes, got 23")},
      {"25 bytes", good + "x", txn_error("expected 24 bytes, got 25")},
      {"empty", "", txn_error("expected 24 bytes, got 0")},
      {"length before version", version_and_length, txn_error("expected 24 bytes, got 25")},
      {"version 1", version_one, txn_error("unsupported txn payload version 1")},
      {"version 1 with its crc", with_crc(version_one), txn_error("unsupported txn payload version 1")},
      {"reserved byte 10", reserved_changed, txn_error("txn payload crc mismatch")},
      {"id byte 9", id_changed, txn_error("txn payload crc mismatch")},
      {"byte 17", last_covered_byte, txn_error("txn payload crc mismatch")},
      {"stored crc", crc_changed, txn_error("txn payload crc mismatch")},
      // Reserved bytes and padding are not looked at once the crc matches.
      {"reserved with its crc", with_crc(reserved_changed), "ok"},
      {"padding", padding_changed, "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A successful decode is expected as "ok" and a failure as its described error, so one table
    // holds both kinds of result.
    EXPECT_EQ(outcome(decode_txn_marker(c.bytes)), c.outcome);
  }
  // Pins the exact text describe() gives one error, so the string comparisons in these tables rest
  // on a known format.
  EXPECT_EQ(describe(EngineError::invalid_txn_payload("txn payload crc mismatch")),
            "format error: invalid transaction marker payload: txn payload crc mismatch | "
            "message=txn payload crc mismatch | variant=invalid_txn_payload");
}

// ---- Checkpoint payload bytes ---------------------------------------------------

// Builds checkpoint payload bytes field by field.
class PayloadBytes {
 public:
  // Each setter appends little-endian bytes and returns the builder, so a payload reads as one
  // chain in field order.
  PayloadBytes& u16(uint16_t v) { w_.u16(v); return *this; }
  PayloadBytes& u32(uint32_t v) { w_.u32(v); return *this; }
  PayloadBytes& u64(uint64_t v) { w_.u64(v); return *this; }
  // Writes a u32 length and then the bytes, the framing read_item expects for a catalog entry, row
  // or index payload.
  PayloadBytes& item(std::string_view b) {
    w_.u32(static_cast<uint32_t>(b.size()));
    w_.bytes(b);
    return *this;
  }
  // Writes bytes with no length prefix, which gives the short items and trailing bytes the failure
  // cases need.
  PayloadBytes& raw(std::string_view b) { w_.bytes(b); return *this; }
  // Version 0 and a replay-from offset.
  PayloadBytes& head() { return u16(0).u64(12345); }
  // Hands over everything written so far.
  std::string take() { return w_.take(); }

 private:
  ByteWriter w_;
};

// An empty state gives no catalog entries and no rows, but still one index payload, which checks
// the smallest layout byte by byte.
TEST(CheckpointPayloadTest, AnEmptyDatabase) {
  auto content = build_checkpoint_content(EngineState{});
  ASSERT_TRUE(content.ok());
  // The length 28 is needed because the literal holds zero bytes. It is 2 version + 8 replay-from
  // + 4 + 4 counts + 4 index length + 6 index bytes. 12345 is 0x3039, written low byte first.
  const std::string expected(
      "\x00\x00"                          // version 0
      "\x39\x30\x00\x00\x00\x00\x00\x00"  // replay-from 12345
      "\x00\x00\x00\x00"                  // no catalog entries
      "\x00\x00\x00\x00"                  // no rows
      "\x06\x00\x00\x00"                  // index payload of 6 bytes:
      "\x02\x00\x00\x00\x00\x00",         //   version 2, no entries
      28);
  const std::string bytes = encode_checkpoint(12345, *content);
  EXPECT_EQ(bytes, expected);
  auto decoded = decode_checkpoint(bytes);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->replay_from, 12345u);
  EXPECT_TRUE(decoded->catalog_entries.empty());
  EXPECT_TRUE(decoded->rows.empty());
  EXPECT_TRUE(decoded->index_entries.empty());
}

TEST(CheckpointPayloadTest, DecodeFailsWithTheFirstProblemInCheckOrder) {
  const std::string eof = payload_error("unexpected eof");
  // A valid catalog entry with no fields and no primary field; decode_checkpoint only decodes it
  // and does not apply it.
  const std::string catalog = encode_catalog_entry(CreateCollection{1, "c", 1, {}, {}, std::nullopt});
  // The empty index payload, 6 bytes long (see the test above).
  const std::string index = encode_index_delta({});
  // Bytes that decode_catalog_entry refuses. The expected result is taken from
  // decode_catalog_entry itself, so the case shows only that the checkpoint decoder passes that
  // error on.
  const std::string bad_catalog = "\x04\x00\x09\x00";
  struct Case {
    const char* name;
    std::string bytes;
    std::string outcome;
  };
  // Cases follow the reading order: head, catalog count and items, row count and items, index
  // item, index walk, trailing bytes. Each fails at its first problem. "nine bytes" is 2+4+2+1
  // bytes, one short of the 10 that version and replay-from need. "largest counts" shows that
  // 1048576 passes the count check and fails only on the missing entries. "well formed" holds an
  // empty row, which is accepted because rows are not decoded here.
  const std::vector<Case> cases = {
      {"empty", "", eof},
      {"one byte", std::string(1, '\0'), eof},
      {"version 1", PayloadBytes().u16(1).u64(0).take(), describe(EngineError::unsupported_version(0, 1))},
      {"nine bytes", PayloadBytes().u16(0).u32(0).u16(0).raw("x").take(), eof},
      {"no catalog count", PayloadBytes().head().take(), eof},
      {"catalog count 1048577", PayloadBytes().head().u32(1048577).take(),
       payload_error("decode entry count 1048577 exceeds maximum 1048576")},
      {"no catalog entry", PayloadBytes().head().u32(1).take(), eof},
      {"catalog entry too long", PayloadBytes().head().u32(1).u32(67108865).take(),
       payload_error("segment payload length 67108865 exceeds maximum 67108864")},
      {"catalog entry short", PayloadBytes().head().u32(1).u32(10).raw("abc").take(), eof},
      {"catalog entry unreadable", PayloadBytes().head().u32(1).item(bad_catalog).take(),
       outcome(decode_catalog_entry(bad_catalog))},
      {"no row count", PayloadBytes().head().u32(1).item(catalog).take(), eof},
      {"row count 1048577", PayloadBytes().head().u32(0).u32(1048577).take(),
       payload_error("decode entry count 1048577 exceeds maximum 1048576")},
      {"row too long", PayloadBytes().head().u32(0).u32(2).item("r").u32(0xffffffff).take(),
       payload_error("segment payload length 4294967295 exceeds maximum 67108864")},
      {"row short", PayloadBytes().head().u32(0).u32(1).u32(4).raw("r").take(), eof},
      {"no index length", PayloadBytes().head().u32(0).u32(1).item("any row bytes").take(), eof},
      {"index too long", PayloadBytes().head().u32(0).u32(0).u32(67108865).take(),
       payload_error("segment payload length 67108865 exceeds maximum 67108864")},
      {"index short", PayloadBytes().head().u32(0).u32(0).u32(7).raw(index).take(), eof},
      {"index unreadable", PayloadBytes().head().u32(0).u32(0).item(std::string("\x03\x00", 2)).take(),
       describe(EngineError::unsupported_version(0, 3))},
      {"trailing byte", PayloadBytes().head().u32(1).item(catalog).u32(0).item(index).raw("x").take(),
       payload_error("trailing bytes in checkpoint payload")},
      {"largest counts", PayloadBytes().head().u32(1048576).take(), eof},
      {"well formed", PayloadBytes().head().u32(1).item(catalog).u32(2).item("r1").item("").item(index).take(), "ok"},
  };
  // SCOPED_TRACE names the failing case, since the loop runs every case through one EXPECT.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(decode_checkpoint(c.bytes)), c.outcome);
  }
}

// Loads `payload` as the one checkpoint segment of a log, its replay-from
// offset (when it has one) set to the segment's end.
Result<std::optional<LoadedCheckpoint>> load_from_log(std::string payload) {
  // A payload of at least 10 bytes has a replay-from field at bytes 2..9. It is set to the segment
  // end so that the replay-from checks pass and the error under test is reported.
  if (payload.size() >= 10)
    store_u64(reinterpret_cast<unsigned char*>(payload.data()) + 2,
              kLogStart + kSegmentHeaderSize + payload.size());
  // The zero prefix is kLogStart bytes long, so the appended segment starts at kLogStart, where
  // load_checkpoint accepts a checkpoint.
  VecStore store(std::string(kLogStart, '\0'));
  // The helper returns a Result, and gtest's ASSERT macros only work in functions returning void,
  // so a failed append aborts instead.
  if (!append_segment(store, SegmentKind::Checkpoint, payload).ok()) std::abort();
  // load_checkpoint only tests the length for zero; the payload length it uses comes from the
  // segment header.
  return load_checkpoint(store, kLogStart, static_cast<uint32_t>(payload.size()));
}

// Loading a checkpoint from the log reads its payload in place and leaves
// the check of the index payload to the index load; whatever else is wrong
// as well, the failure reported is the first in check order.
TEST(CheckpointPayloadTest, LoadingFailsWithTheFirstProblemInCheckOrder) {
  // A collection with an Int64 primary field "k", so a row that is not a record fails in record
  // decoding rather than in the catalog.
  const std::string catalog =
      encode_catalog_entry(CreateCollection{1, "c", 1, {field({"k"}, prim(TypeTag::Int64))}, {}, "k"});
  const std::string bad_index = std::string("\x03\x00", 2);
  const std::string index_error = describe(EngineError::unsupported_version(0, 3));
  struct Case {
    const char* name;
    std::string bytes;
    std::string outcome;
  };
  // The load first reads with the index walk left to the index load and, if that fails, reads
  // again with the walk done in read_checkpoint_body. The walk there comes before the rows are
  // decoded and before the trailing-bytes check. So in the second and third cases the first read
  // fails on the row or the trailing byte, and the second read reports the index error. The fourth
  // case has a good index, so the row error stands.
  const std::vector<Case> cases = {
      {"index unreadable", PayloadBytes().head().u32(1).item(catalog).u32(0).item(bad_index).take(),
       index_error},
      {"index unreadable, then a row that is not a record",
       PayloadBytes().head().u32(1).item(catalog).u32(1).item("r1").item(bad_index).take(),
       index_error},
      {"index unreadable, then trailing bytes",
       PayloadBytes().head().u32(1).item(catalog).u32(0).item(bad_index).raw("x").take(),
       index_error},
      {"a row that is not a record",
       PayloadBytes().head().u32(1).item(catalog).u32(1).item("r1").item(encode_index_delta({})).take(),
       describe(EngineError::truncated_record_payload())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(load_from_log(c.bytes)), c.outcome);
  }

  // An unreadable index payload in a checkpoint whose replay-from offset
  // (12345) lies past the end of the log.
  std::string early = PayloadBytes().head().u32(1).item(catalog).u32(0).item(bad_index).take();
  VecStore store(std::string(kLogStart, '\0'));
  ASSERT_TRUE(append_segment(store, SegmentKind::Checkpoint, early).ok());
  EXPECT_EQ(outcome(load_checkpoint(store, kLogStart, static_cast<uint32_t>(early.size()))),
            index_error);
}

// ---- Building and restoring ---------------------------------------------------------

// Builds a state the way the write path does: stored rows hold every field
// of the current version (Null for an absent Optional, nested paths as
// objects), and each row's index entries are applied.
class StateBuilder {
 public:
  // Applies a catalog entry the way replay does; the ASSERT stops the test when it is refused.
  void catalog(CatalogEntry entry) { ASSERT_TRUE(state_.apply_catalog_entry(entry).ok()); }

  // The primary key is read from the row's primary field and turned into key bytes. Those bytes
  // key both the row table and every index entry of the row. The entries come from the current
  // version's indexes, so a row stored under an earlier version is not indexed as it would have
  // been then.
  void insert(uint32_t collection_id, Row row) {
    const CollectionInfo& info = *state_.catalog->collection(collection_id);
    const ScalarValue pk = *as_scalar(*row.find(*info.primary_field));
    const std::string pk_bytes = scalar_key(pk);
    std::vector<IndexEntry> entries;
    compute_index_entries(collection_id, row, pk_bytes, info.current().indexes, IndexOp::Insert, entries);
    // Index entries go in before the row. A unique conflict fails the assertion and leaves the row
    // unstored.
    for (const IndexEntry& e : entries) ASSERT_TRUE(state_.apply_index_entry(e).ok());
    state_.rows.put(collection_id, pk_bytes, pack_row(row));
  }

  const EngineState& state() const { return state_; }

 private:
  EngineState state_;
};

// Sets the members in the given order; a nested object is itself a Row wrapped in a RowValue.
Row make_row(std::vector<std::pair<std::string, RowValue>> members) {
  Row r;
  for (auto& [name, value] : members) r.set(name, std::move(value));
  return r;
}

// Several collections: several schema versions, flat and nested schemas,
// unique and non-unique indexes, Optional fields holding Null.
EngineState sample_state() {
  // Users are created with two fields and then moved to a second version with optional email and
  // age and two indexes. All four rows are inserted after that, so they hold every field of the
  // current version.
  StateBuilder b;
  const std::vector<FieldDef> users_v1 = {field({"id"}, prim(TypeTag::Int64)),
                                          field({"name"}, prim(TypeTag::String))};
  std::vector<FieldDef> users_v2 = users_v1;
  users_v2.push_back(field({"email"}, FieldType::optional(prim(TypeTag::String)), {Constraint::email()}));
  users_v2.push_back(field({"age"}, FieldType::optional(prim(TypeTag::Int64)), {Constraint::min_i64(-10)}));
  const std::vector<IndexDef> users_ix = {index_on("by_email", {"email"}, IndexKind::Unique),
                                          index_on("by_age", {"age"}, IndexKind::NonUnique)};
  b.catalog(CreateCollection{1, "users", 1, users_v1, {}, "id"});
  b.catalog(NewSchemaVersion{1, 2, users_v2, users_ix});
  b.insert(1, make_row({{"id", int64(1)}, {"name", text("ann")}, {"email", text("a@x.io")}, {"age", int64(30)}}));
  b.insert(1, make_row({{"id", int64(2)}, {"name", text("bob")}, {"email", RowValue(Null{})}, {"age", int64(30)}}));
  b.insert(1, make_row({{"id", int64(3)}, {"name", text("cy")}, {"email", RowValue(Null{})}, {"age", RowValue(Null{})}}));
  // A negative id and age exercise key order for Int64. Age -2 still meets the minimum of -10.
  b.insert(1, make_row({{"id", int64(-4)}, {"name", text("dee")}, {"email", text("d@x.io")}, {"age", int64(-2)}}));

  // Orders have a nested customer object, an optional city indexed as non-unique, and a float
  // total under a unique index; total 0.0 meets its minimum of 0.
  const std::vector<FieldDef> orders = {
      field({"id"}, prim(TypeTag::String)),
      field({"customer", "name"}, prim(TypeTag::String), {Constraint::non_empty()}),
      field({"customer", "city"}, FieldType::optional(prim(TypeTag::String))),
      field({"total"}, prim(TypeTag::Float64), {Constraint::min_f64(0)}),
  };
  b.catalog(CreateCollection{2, "orders", 1, orders,
                             {index_on("by_city", {"customer", "city"}, IndexKind::NonUnique),
                              index_on("by_total", {"total"}, IndexKind::Unique)},
                             "id"});
  b.insert(2, make_row({{"id", text("o1")},
                        {"customer", RowValue(make_row({{"name", text("ann")}, {"city", text("Oslo")}}))},
                        {"total", RowValue(10.5)}}));
  b.insert(2, make_row({{"id", text("o2")},
                        {"customer", RowValue(make_row({{"name", text("bob")}, {"city", RowValue(Null{})}}))},
                        {"total", RowValue(0.0)}}));

  // Two UUIDs that differ in their first and last bytes.
  std::array<uint8_t, 16> u1{}, u2{};
  u1[0] = 1;
  u2[15] = 2;
  const std::vector<FieldDef> events = {
      field({"id"}, prim(TypeTag::Uuid)),
      field({"at"}, prim(TypeTag::Timestamp)),
      field({"tags"}, FieldType::list(prim(TypeTag::String))),
      field({"kind"}, FieldType::enumeration({"a", "b"})),
      field({"blob"}, FieldType::optional(prim(TypeTag::Bytes))),
  };
  const std::vector<IndexDef> events_ix = {index_on("by_at", {"at"}, IndexKind::Unique),
                                           index_on("by_kind", {"kind"}, IndexKind::NonUnique)};
  // Events go through three versions and gain their indexes only in the third. Rows are inserted
  // afterwards and so carry every field, including a list, an enum and optional bytes.
  b.catalog(CreateCollection{3, "events", 1, {events[0], events[1]}, {}, "id"});
  b.catalog(NewSchemaVersion{3, 2, {events[0], events[1], events[2]}, {}});
  b.catalog(NewSchemaVersion{3, 3, events, events_ix});
  b.insert(3, make_row({{"id", RowValue(Uuid{u1})}, {"at", RowValue(Timestamp{-5})},
                        {"tags", RowValue(List{{text("x"), text("y")}})}, {"kind", text("a")},
                        {"blob", RowValue(Bytes{std::string("\x00\x01", 2)})}}));
  b.insert(3, make_row({{"id", RowValue(Uuid{u2})}, {"at", RowValue(Timestamp{7})}, {"tags", RowValue(List{})},
                        {"kind", text("a")}, {"blob", RowValue(Null{})}}));

  // A collection with a primary field and no rows, so a checkpoint also carries catalog entries
  // for empty collections.
  b.catalog(CreateCollection{4, "empty", 1, {field({"k"}, prim(TypeTag::Bool))}, {}, "k"});
  return b.state();
}

// Copies the rows in table order, so comparing two results also compares their order.
std::vector<std::tuple<uint32_t, std::string, Row>> rows_of(const EngineState& state) {
  std::vector<std::tuple<uint32_t, std::string, Row>> out;
  state.rows.for_each([&](uint32_t c, std::string_view pk, const Row& row) { out.emplace_back(c, pk, row); });
  return out;
}

// An unbounded range scan lists every primary key of one index in that index's key order.
std::vector<std::string> scan(const EngineState& state, uint32_t collection_id, const char* index,
                              IndexKind kind, TypeTag declared) {
  std::vector<std::string> out;
  state.indexes.range_scan(collection_id, index, kind, prim(declared), std::nullopt, std::nullopt,
                           [&out](std::string_view pk) { out.emplace_back(pk); });
  return out;
}

TEST(CheckpointContentTest, RoundTripRestoresCatalogRowsAndIndexes) {
  const EngineState original = sample_state();
  auto content = build_checkpoint_content(original);
  ASSERT_TRUE(content.ok()) << content.error().message();
  // Two users entries (a create and version 2), one for orders, three for events and one for
  // empty: a create plus one entry per later version.
  EXPECT_EQ(content->catalog_entries.size(), 2u + 1u + 3u + 1u);
  // Four users, two orders and two events.
  EXPECT_EQ(content->rows.size(), 8u);

  auto decoded = decode_checkpoint(encode_checkpoint(4242, *content));
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  EXPECT_EQ(decoded->replay_from, 4242u);
  auto restored = restore_checkpoint_state(*decoded);
  ASSERT_TRUE(restored.ok()) << restored.error().message();

  // Catalog: same ids, names, primary fields and version numbers; every
  // version number holds the current definitions, which is all the rows
  // (all written under the current version) need.
  const Catalog& a = *original.catalog;
  const Catalog& b = *restored->catalog;
  EXPECT_EQ(b.next_collection_id(), a.next_collection_id());
  EXPECT_EQ(b.names(), a.names());
  ASSERT_EQ(b.size(), a.size());
  for (const auto& [id, info] : a.collections()) {
    SCOPED_TRACE(info->name);
    const CollectionInfo* got = b.collection(id);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->name, info->name);
    EXPECT_EQ(b.id_by_name(info->name), id);
    EXPECT_EQ(got->primary_field, info->primary_field);
    EXPECT_EQ(got->current_version, info->current_version);
    ASSERT_EQ(got->versions.size(), info->versions.size());
    for (const auto& [number, version] : got->versions) {
      // build_checkpoint_content writes every version with the current fields and indexes, so each
      // restored version equals the original's current one, not its own.
      EXPECT_EQ(version->fields, info->current().fields) << "version " << number;
      EXPECT_EQ(version->indexes, info->current().indexes) << "version " << number;
      EXPECT_EQ(version->index_orders, info->current().index_orders) << "version " << number;
    }
  }

  EXPECT_EQ(rows_of(*restored), rows_of(original));
  EXPECT_EQ(restored->indexes.all_entries(), original.indexes.all_entries());
  // In index order: by_email 2, by_age 3, by_city 1, by_total 2, by_at 2, by_kind 2. The counts
  // expect no entry for a Null value, which is why bob and cy add nothing to by_email and o2
  // nothing to by_city.
  EXPECT_EQ(restored->indexes.entry_count(), 2u + 3u + 1u + 2u + 2u + 2u);
  // Key orders are chosen again from the catalog: Int64 keys in numeric order.
  EXPECT_EQ(scan(*restored, 1, "by_age", IndexKind::NonUnique, TypeTag::Int64),
            scan(original, 1, "by_age", IndexKind::NonUnique, TypeTag::Int64));
  // The lowest age, -2, belongs to id -4. It comes first only if the restored index orders keys
  // numerically, which it must take from the catalog since the payload does not carry orders.
  EXPECT_EQ(scan(*restored, 1, "by_age", IndexKind::NonUnique, TypeTag::Int64).front(),
            scalar_key(ScalarValue::int64(-4)));

  // A checkpoint of the restored state has the same content.
  auto again = build_checkpoint_content(*restored);
  ASSERT_TRUE(again.ok());
  // Byte-equal payloads mean the restore gave the same catalog, row order and index entries.
  EXPECT_EQ(encode_checkpoint(1, *again), encode_checkpoint(1, *content));
}

// Each case stores a row under version 1 and then forces a version 2 it no longer fits. The check
// in build_checkpoint_content must refuse the row with the validation error a restore would give.
TEST(CheckpointContentTest, RefusesRowsTheCurrentVersionWouldNotReadBack) {
  // Forced versions do not rewrite rows, so a stored row may no longer fit
  // its collection's current version. Writing it under that version would
  // give a checkpoint whose restore fails, or that silently drops a field.
  const std::vector<FieldDef> v1 = {field({"id"}, prim(TypeTag::Int64)), field({"n"}, prim(TypeTag::Int64))};
  struct Case {
    const char* name;
    std::vector<FieldDef> v2;
    std::string refused;  // the validation error's path and message
  };
  const std::vector<Case> cases = {
      {"field made required", {v1[0], v1[1], field({"extra"}, prim(TypeTag::String))}, "extra: missing field"},
      {"field removed", {v1[0]}, "n: unknown field"},
      {"constraint tightened", {v1[0], field({"n"}, prim(TypeTag::Int64), {Constraint::min_i64(10)})},
       "n: value 5 is below minimum 10"},
      {"field retyped", {v1[0], field({"n"}, prim(TypeTag::String))}, "n: expected string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StateBuilder b;
    b.catalog(CreateCollection{1, "c", 1, v1, {}, "id"});
    // The row is inserted before version 2 exists, so it holds only id and n.
    b.insert(1, make_row({{"id", int64(1)}, {"n", int64(5)}}));
    b.catalog(NewSchemaVersion{1, 2, c.v2, {}});
    auto content = build_checkpoint_content(b.state());
    ASSERT_FALSE(content.ok());
    EXPECT_EQ(content.error().category(), ErrorCategory::Validation) << content.error().message();
    // The expected text joins the first validation path element and the message.
    const std::string got = content.error().validation_path().at(0) + ": " + content.error().text();
    EXPECT_EQ(got, c.refused);
  }

  StateBuilder b;
  b.catalog(CreateCollection{1, "c", 1, v1, {}, "id"});
  // A collection without a primary field fails the whole content even though it holds no rows.
  b.catalog(CreateCollection{2, "log", 1, {}, {}, std::nullopt});
  EXPECT_EQ(outcome(build_checkpoint_content(b.state())), describe(EngineError::no_primary_key(2)));
}

TEST(CheckpointContentTest, RestoreAppliesEachPartWithTheReplayChecks) {
  const std::string users = encode_catalog_entry(
      CreateCollection{1, "users", 1, {field({"id"}, prim(TypeTag::Int64))}, {}, "id"});
  // Decodes and then restores, prefixing a decode failure, so each expectation shows which stage
  // produced the error.
  auto restore = [](const std::string& bytes) -> std::string {
    auto decoded = decode_checkpoint(bytes);
    if (!decoded.ok()) return "decode: " + describe(decoded.error());
    return outcome(restore_checkpoint_state(*decoded));
  };
  // An insert record for the given collection with an Int64 primary key and no other fields. The
  // collection is set freely to test an unknown one.
  auto row_of = [](uint32_t collection_id, int64_t id) {
    FieldType t = prim(TypeTag::Int64);
    auto r = encode_record(2, collection_id, 1, RecordOp::Insert, ScalarValue::int64(id), t, {});
    return r.ok() ? *r : std::string();
  };
  const std::string conflict = encode_index_delta(std::vector<IndexEntry>{
      {"u", "k", "p1", 1, IndexKind::Unique, IndexOp::Insert},
      {"u", "k", "p2", 1, IndexKind::Unique, IndexOp::Insert},
  });
  // A second create for the same collection is refused as replaying it would be.
  EXPECT_EQ(restore(PayloadBytes().head().u32(2).item(users).item(users).u32(0).item(encode_index_delta({})).take()),
            describe(EngineError::unexpected_collection_id(2, 1)));
  // A row naming collection 5, which no catalog entry creates, fails the restore.
  EXPECT_EQ(restore(PayloadBytes().head().u32(1).item(users).u32(1).item(row_of(5, 1)).item(encode_index_delta({})).take()),
            describe(EngineError::unknown_collection(5)));
  // Two unique entries for one key with different primary keys. The sorted load cannot take them,
  // and the one-by-one fallback reports the violation.
  EXPECT_EQ(restore(PayloadBytes().head().u32(1).item(users).u32(0).item(conflict).take()),
            describe(EngineError::unique_index_violation()));
  EXPECT_EQ(restore(PayloadBytes().head().u32(1).item(users).u32(1).item(row_of(1, 9)).item(encode_index_delta({})).take()),
            "ok");
}

// The checkpoint's lists as a reader may find them in a checkpoint it did not
// write: rows out of order, a row repeated with another value, a delete; index
// entries out of order, repeated, and removed. A restore must give what
// applying each item in order gives, whether it builds the maps in one pass
// or falls back to applying them.
TEST(CheckpointContentTest, RestoreOfItemsInAnyOrderEqualsApplyingThemInOrder) {
  auto content = build_checkpoint_content(sample_state());
  ASSERT_TRUE(content.ok());
  const FieldType id_type = prim(TypeTag::Int64);
  // A users record under version 2. Insert carries name plus Null for every other non-id field.
  // Delete carries only the key.
  auto user_record = [&](RecordOp op, int64_t id, const char* name) {
    std::vector<RecordEntry> entries;
    const RowValue name_value = text(name);
    const RowValue null;
    const EngineState& state = sample_state();
    const std::vector<FieldDef>& fields = state.catalog->collection(1)->current().fields;
    if (op != RecordOp::Delete)
      for (const FieldDef& def : fields)
        if (def.path.first() != "id")
          entries.emplace_back(&def, def.path.first() == "name" ? &name_value : &null);
    auto r = encode_record(2, 1, 2, op, ScalarValue::int64(id), id_type, entries);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : std::string();
  };
  const IndexEntry unique_1{"by_email", "a@x.io", scalar_key(ScalarValue::int64(1)), 1,
                            IndexKind::Unique, IndexOp::Insert};
  const IndexEntry multi_30{"by_age", scalar_key(ScalarValue::int64(30)),
                            scalar_key(ScalarValue::int64(2)), 1, IndexKind::NonUnique,
                            IndexOp::Insert};
  IndexEntry removed = multi_30;
  removed.op = IndexOp::Remove;

  struct Case {
    const char* name;
    std::vector<std::string> rows;
    std::vector<IndexEntry> entries;
  };
  // Reversed rows fail the ascending-key test in restore_rows, so the restore falls back to
  // applying them one by one.
  std::vector<std::string> reversed_rows(content->rows.rbegin(), content->rows.rend());
  std::vector<IndexEntry> reversed_entries(content->index_entries.rbegin(),
                                           content->index_entries.rend());
  std::vector<std::string> repeated = content->rows;
  // Id 2 is inserted again with another name, and a later put replaces the first. Id 7 is new.
  repeated.push_back(user_record(RecordOp::Insert, 2, "bob again"));
  repeated.push_back(user_record(RecordOp::Insert, 7, "new"));
  std::vector<std::string> deleted = content->rows;
  // A delete has no row, which also forces the fallback. The early delete of id 1 comes before or
  // after its insert depending on table order, and the result must match the order of the list.
  deleted.insert(deleted.begin() + 1, user_record(RecordOp::Delete, 1, ""));
  deleted.push_back(user_record(RecordOp::Delete, 3, ""));
  // Entries repeated exactly, and a remove of one existing non-unique entry.
  std::vector<IndexEntry> doubled = content->index_entries;
  doubled.push_back(unique_1);
  doubled.push_back(multi_30);
  std::vector<IndexEntry> with_remove = content->index_entries;
  with_remove.push_back(removed);
  const std::vector<Case> cases = {
      {"as written", content->rows, content->index_entries},
      {"reversed", reversed_rows, reversed_entries},
      {"a key written twice", repeated, doubled},
      {"deletes and a removed entry", deleted, with_remove},
      {"nothing", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The reference state: every item applied in list order through the same calls replay uses.
    EngineState want;
    for (const std::string& entry : content->catalog_entries) {
      auto decoded = decode_catalog_entry(entry);
      ASSERT_TRUE(decoded.ok());
      ASSERT_TRUE(want.apply_catalog_entry(*decoded).ok());
    }
    for (const std::string& row : c.rows)
      ASSERT_TRUE(apply_record_payload(want, row, RecordSource::Checkpoint).ok());
    for (const IndexEntry& e : c.entries) ASSERT_TRUE(want.apply_index_entry(e).ok());

    // The shuffled lists go through encode and decode, so the restore sees them exactly as a
    // stored payload would give them.
    CheckpointContent shuffled{content->catalog_entries, c.rows, c.entries};
    const std::string payload = encode_checkpoint(1, shuffled);
    auto decoded = decode_checkpoint(payload);
    ASSERT_TRUE(decoded.ok()) << decoded.error().message();
    auto restored = restore_checkpoint_state(*decoded);
    ASSERT_TRUE(restored.ok()) << restored.error().message();
    EXPECT_EQ(rows_of(*restored), rows_of(want));
    EXPECT_EQ(restored->indexes.all_entries(), want.indexes.all_entries());
    EXPECT_EQ(scan(*restored, 1, "by_age", IndexKind::NonUnique, TypeTag::Int64),
              scan(want, 1, "by_age", IndexKind::NonUnique, TypeTag::Int64));

    // The same through a load from a store, which reads the payload in place.
    std::string image(kLogStart, '\0');
    // The replay-from field has a fixed width, so a payload encoded with replay-from 1 has the
    // same size as the one with the real end. That makes its size enough to compute the end.
    const uint64_t end = kLogStart + kSegmentHeaderSize + payload.size();
    encode_segment(SegmentKind::Checkpoint, encode_checkpoint(end, shuffled), image);
    const VecStore store(std::move(image));
    // This reads the payload in place, with the index walk left to the index load, which is a
    // second path to the same result.
    auto loaded = load_checkpoint(store, kLogStart, static_cast<uint32_t>(payload.size()));
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    ASSERT_TRUE(loaded->has_value());
    EXPECT_EQ(rows_of((*loaded)->state), rows_of(want));
    EXPECT_EQ((*loaded)->state.indexes.all_entries(), want.indexes.all_entries());
  }

  // A unique key given to two primary keys fails as applying the entries
  // one by one fails, wherever the two entries are.
  std::vector<IndexEntry> conflict = content->index_entries;
  IndexEntry taken = unique_1;
  taken.primary_key = scalar_key(ScalarValue::int64(3));
  conflict.insert(conflict.begin(), taken);
  auto decoded = decode_checkpoint(
      encode_checkpoint(1, CheckpointContent{content->catalog_entries, content->rows, conflict}));
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(outcome(restore_checkpoint_state(*decoded)),
            describe(EngineError::unique_index_violation()));
}

// ---- Loading from a store -----------------------------------------------------------

class LoadCheckpointTest : public ::testing::Test {
 protected:
  // An image whose log holds one checkpoint segment at kLogStart (its
  // replay-from offset is the segment end plus `replay_delta`).
  void build(int64_t replay_delta = 0, SegmentKind kind = SegmentKind::Checkpoint) {
    // Payload size does not depend on the replay-from value, so encoding with 0 measures it. A
    // negative delta wraps in unsigned arithmetic and so subtracts from end_.
    auto content = build_checkpoint_content(sample_state());
    ASSERT_TRUE(content.ok());
    const uint64_t length = encode_checkpoint(0, *content).size();
    end_ = kLogStart + kSegmentHeaderSize + length;
    payload_ = encode_checkpoint(end_ + static_cast<uint64_t>(replay_delta), *content);
    std::string image(kLogStart, '\0');
    encode_segment(kind, payload_, image);
    // The segment is written after kLogStart zero bytes, so it starts at kLogStart and ends at
    // end_.
    store_ = VecStore(std::move(image));
  }

  // Turns each outcome into one comparable string: an error, "none", or the replay offset and row
  // count.
  std::string load(uint64_t offset, uint32_t length) {
    auto loaded = load_checkpoint(store_, offset, length);
    if (!loaded.ok()) return describe(loaded.error());
    if (!loaded->has_value()) return "none";
    return "loaded, replay from " + std::to_string((*loaded)->replay_from) + ", rows " +
           std::to_string((*loaded)->state.rows.size());
  }

  uint32_t length() const { return static_cast<uint32_t>(payload_.size()); }

  VecStore store_;
  std::string payload_;
  uint64_t end_ = 0;
};

TEST_F(LoadCheckpointTest, FindsNoCheckpointWhereTheSuperblockPointsAtNone) {
  build();
  // Offset 0 and length 0 each mean the superblock names no checkpoint.
  EXPECT_EQ(load(0, length()), "none");
  EXPECT_EQ(load(kLogStart, 0), "none");
  // An offset below kLogStart is outside the log.
  EXPECT_EQ(load(kLogStart - 1, length()), "none");
  EXPECT_EQ(load(end_, length()), "none");  // at the end of the store
  // A valid segment of another kind is not a checkpoint, so nothing is loaded and no error is
  // raised.
  build(0, SegmentKind::Anchor);
  EXPECT_EQ(load(kLogStart, length()), "none");
}

TEST_F(LoadCheckpointTest, LoadsUpToItsOwnEndAndRefusesAnEarlierReplayOffset) {
  build();
  const std::string loaded = "loaded, replay from " + std::to_string(end_) + ", rows 8";
  EXPECT_EQ(load(kLogStart, length()), loaded);
  // The payload length comes from the segment header, not the superblock.
  EXPECT_EQ(load(kLogStart, 1), loaded);
  // An offset past the end of the store would leave later appends unreplayed.
  build(100);
  EXPECT_EQ(load(kLogStart, length()),
            describe(EngineError::invalid_checkpoint_payload(
                "replay_from_offset " + std::to_string(end_ + 100) + " is past the end of the log " +
                std::to_string(end_))));
  build(-1);
  EXPECT_EQ(load(kLogStart, length()),
            describe(EngineError::invalid_checkpoint_payload(
                "replay_from_offset " + std::to_string(end_ - 1) + " is before checkpoint segment end " +
                std::to_string(end_))));
}

TEST_F(LoadCheckpointTest, ReturnsDamageErrors) {
  build();
  std::string bytes = store_.bytes();
  // Byte 40 of the payload is changed, so the payload checksum no longer matches.
  bytes[kLogStart + kSegmentHeaderSize + 40] ^= 1;
  store_ = VecStore(bytes);
  EXPECT_EQ(load(kLogStart, length()), describe(EngineError::bad_segment_payload_checksum()));

  build();
  bytes = store_.bytes();
  bytes[kLogStart + 12] ^= 1;  // payload length in the header
  store_ = VecStore(bytes);
  EXPECT_EQ(load(kLogStart, length()), describe(EngineError::bad_segment_header_checksum()));

  build();
  // Cutting the store one byte short of the segment end must keep it from loading; the test does
  // not pin which error results.
  ASSERT_TRUE(store_.set_length(end_ - 1).ok());
  EXPECT_NE(load(kLogStart, length()).substr(0, 6), "loaded");

  // A payload that decodes but cannot be restored.
  build();
  // Keeps only the zero prefix and writes a new segment whose content has no catalog and two
  // unique entries that clash.
  bytes = store_.bytes().substr(0, kLogStart);
  CheckpointContent conflicting;
  conflicting.index_entries = {{"u", "k", "p1", 1, IndexKind::Unique, IndexOp::Insert},
                               {"u", "k", "p2", 1, IndexKind::Unique, IndexOp::Insert}};
  // Measured with replay-from 0 and then encoded with the real end, which fixed-width fields make
  // the same size.
  const uint64_t segment_end = kLogStart + kSegmentHeaderSize + encode_checkpoint(0, conflicting).size();
  const std::string payload = encode_checkpoint(segment_end, conflicting);
  encode_segment(SegmentKind::Checkpoint, payload, bytes);
  store_ = VecStore(bytes);
  EXPECT_EQ(load(kLogStart, static_cast<uint32_t>(payload.size())),
            describe(EngineError::unique_index_violation()));
}

// ---- Fuzz seeds ------------------------------------------------------------------------

// The seed inputs of checkpoint_fuzz: a selector byte (0 checkpoint, 1
// marker, 2 marker whose checksum the target recomputes), then the payload.
std::vector<std::pair<std::string, std::string>> checkpoint_fuzz_seeds() {
  // If either content cannot be built, the test below fails on the seed count.
  auto content = build_checkpoint_content(sample_state());
  auto empty = build_checkpoint_content(EngineState{});
  if (!content.ok() || !empty.ok()) return {};
  std::string marker_v1 = encode_txn_marker(3);
  marker_v1[0] = 1;
  return {
      {"sample_state", std::string(1, '\0') + encode_checkpoint(9000, *content)},
      {"empty_state", std::string(1, '\0') + encode_checkpoint(8274, *empty)},
      {"marker", std::string(1, '\1') + encode_txn_marker(42)},
      {"marker_fixed_crc", std::string(1, '\2') + marker_v1},
  };
}

// Every seed is an input the target accepts as far as it goes. With
// QS_FUZZ_SEED_DIR set, the seeds are also written to <dir>/checkpoint_fuzz/.
TEST(FuzzSeedsTest, CheckpointSeedsDecodeAndRestore) {
  const auto seeds = checkpoint_fuzz_seeds();
  ASSERT_EQ(seeds.size(), 4u);
  for (const auto& [name, bytes] : seeds) {
    SCOPED_TRACE(name);
    const std::string_view payload = std::string_view(bytes).substr(1);
    // Selector 0 must decode and restore, and selector 1 must decode. Selector 2 is not run here,
    // since its version 1 is refused whatever its checksum.
    if (bytes[0] == 0) {
      auto decoded = decode_checkpoint(payload);
      ASSERT_TRUE(decoded.ok());
      EXPECT_TRUE(restore_checkpoint_state(*decoded).ok());
    } else if (bytes[0] == 1) {
      EXPECT_TRUE(decode_txn_marker(payload).ok());
    }
  }
  // Each seed is written as a binary file named after it, the selector byte included.
  if (const char* dir = std::getenv("QS_FUZZ_SEED_DIR")) {
    const std::filesystem::path out = std::filesystem::path(dir) / "checkpoint_fuzz";
    std::filesystem::create_directories(out);
    for (const auto& [name, bytes] : seeds) std::ofstream(out / name, std::ios::binary) << bytes;
  }
}

}  // namespace
}  // namespace quill
