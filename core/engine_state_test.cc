/*
 * Tests the in-memory engine state through its public calls: the row table's key layout, walk
 * order, lookup, erase and sorted build; how state copies share the catalog; how an index picks
 * its key order when it is filled again; and encoding, preparing and applying record payloads.
 * Small helpers build field definitions, rows and packed rows. The RecordApplyTest fixture
 * registers four collections whose schema versions reach each check that apply_record_payload
 * makes. Its record helper encodes payloads under any schema and payload version, so tests can
 * feed records that encode_row_record, which always writes the current version, would never
 * produce.
 */
#include "core/engine_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/testing/error_text.h"

namespace quill {
namespace {

FieldType prim(TypeTag tag) { return FieldType::primitive(tag); }
FieldDef field(std::vector<std::string> path, FieldType type, std::vector<Constraint> constraints = {}) {
  return FieldDef{FieldPath(std::move(path)), std::move(type), std::move(constraints)};
}

// Packs a tree row into the block form the table stores; tests later compare a stored PackedRow
// straight against the Row it came from.
RowPtr row_ptr(const Row& row) { return pack_row(row); }

// The id field is not read by the table: put takes its key only from its collection and
// primary-key arguments, so tests store the collection id or the key length here as a marker.
Row named(int64_t id, std::string name) {
  Row r;
  r.set("id", RowValue(id));
  r.set("name", RowValue(std::move(name)));
  return r;
}

// ---- RowTable -----------------------------------------------------------------

TEST(RowTableTest, KeysKeepEachCollectionContiguous) {
  // make_key writes the id most significant byte first, so 0x01020304 gives bytes 01 02 03 04
  // ahead of the primary key, and collection_of reads those four bytes back.
  EXPECT_EQ(RowTable::make_key(0x01020304, "pk"), "\x01\x02\x03\x04pk");
  EXPECT_EQ(RowTable::collection_of("\x01\x02\x03\x04pk"), 0x01020304u);

  // Ids 1, 2 and 256 interleave when the id is stored little-endian.
  RowTable rows;
  // Big-endian ids sort 1 and 2 before 256; little-endian, 256 would begin with a 00 byte and sort
  // first.
  for (uint32_t collection : {256u, 1u, 2u})
    for (const char* pk : {"b", "a", "c"})
      rows.put(collection, pk, row_ptr(named(collection, pk)));
  EXPECT_EQ(rows.size(), 9u);
  // count walks for_each_in from the collection's first possible key and stops at the first key of
  // another collection, so an id with no rows gives 0.
  EXPECT_EQ(rows.count(256), 3u);
  EXPECT_EQ(rows.count(3), 0u);

  std::vector<std::string> seen;
  // Only collection 1's rows are visited, in primary-key byte order a, b, c, though they were put
  // as b, a, c.
  rows.for_each_in(1, [&](std::string_view pk, const RowPtr& row) {
    seen.emplace_back(pk);
    EXPECT_EQ(std::get<int64_t>(row->unpack().find("id")->variant()), 1);
    return true;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c"}));

  seen.clear();
  rows.for_each_in(2, [&](std::string_view pk, const RowPtr&) {
    seen.emplace_back(pk);
    // The row for which visit returns false is still recorded here; the walk stops before c.
    return pk != "b";  // stop after "b"
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));

  std::vector<std::pair<uint32_t, std::string>> all;
  // for_each unpacks every row and visits the whole table in key order, so collection 1's smallest
  // key leads and collection 256's largest key ends.
  rows.for_each([&](uint32_t collection, std::string_view pk, const Row&) { all.emplace_back(collection, pk); });
  ASSERT_EQ(all.size(), 9u);
  EXPECT_EQ(all.front(), std::make_pair(1u, std::string("a")));
  EXPECT_EQ(all.back(), std::make_pair(256u, std::string("c")));

  // erase reports whether the key was present, so erasing the same key a second time returns
  // false.
  EXPECT_TRUE(rows.erase(2, "a"));
  EXPECT_FALSE(rows.erase(2, "a"));
  EXPECT_EQ(rows.find(2, "a"), nullptr);
  ASSERT_NE(rows.find(2, "b"), nullptr);
  // find_ptr returns a shared pointer to the stored block, which compares equal to the row it was
  // packed from.
  EXPECT_EQ(*rows.find_ptr(2, "b"), named(2, "b"));
}

// Primary keys of every length around the 11 bytes whose table key (4 + 11)
// is held inline and the 60 bytes a key is built on the stack for: a table
// filled by puts and one built by `build_sorted` hold the same rows, in
// byte order of the keys.
TEST(RowTableTest, PrimaryKeysOfAnyLengthAreFoundAndOrderedByTheirBytes) {
  std::vector<std::string> pks;
  // Both fillers of length 0 give the same empty string, so it is added once. std::sort compares
  // string bytes as unsigned char, the same order as the table's key bytes, so every 0xff key
  // sorts after every 'a' key.
  for (size_t len : {0, 1, 8, 10, 11, 12, 13, 59, 60, 61, 200})
    for (char c : {'a', '\xff'})
      if (len > 0 || c == 'a') pks.push_back(std::string(len, c));
  std::vector<std::string> sorted = pks;
  std::sort(sorted.begin(), sorted.end());

  RowTable by_put;
  for (const std::string& pk : pks) by_put.put(7, pk, row_ptr(named(static_cast<int64_t>(pk.size()), pk)));
  // Collection 8's row lies just past collection 7's keys, so the walk of 7 must stop before it,
  // and lookups in 8 must miss every key of 7.
  by_put.put(8, "other", row_ptr(named(0, "other")));
  std::vector<MapEntry<std::string, RowPtr>> entries;
  // All these keys share collection 7's prefix, so sorting the primary keys sorts the full table
  // keys; collection 8's entry goes last to keep the order strictly ascending.
  for (const std::string& pk : sorted)
    entries.push_back({RowTable::make_key(7, pk), row_ptr(named(static_cast<int64_t>(pk.size()), pk))});
  entries.push_back({RowTable::make_key(8, "other"), row_ptr(named(0, "other"))});
  RowTable by_sort = RowTable::build_sorted(
      entries.size(), [&entries](size_t i) { return std::move(entries[i]); });

  for (const RowTable* rows : {&by_put, &by_sort}) {
    std::vector<std::string> seen;
    rows->for_each_in(7, [&](std::string_view pk, const RowPtr& row) {
      seen.emplace_back(pk);
      EXPECT_EQ(*row, named(static_cast<int64_t>(pk.size()), std::string(pk)));
      return true;
    });
    // Both tables list collection 7's keys in exactly the order std::sort gave.
    EXPECT_EQ(seen, sorted);
    for (const std::string& pk : pks) {
      ASSERT_NE(rows->find(7, pk), nullptr) << pk.size();
      EXPECT_EQ(rows->find(8, pk), nullptr);
    }
  }
  // Each erase must find its key, at inline, stack-built and heap-built lengths alike; only
  // collection 8's row stays in by_put, while by_sort, a separate table, keeps every row.
  for (const std::string& pk : pks) EXPECT_TRUE(by_put.erase(7, pk)) << pk.size();
  EXPECT_EQ(by_put.size(), 1u);
  EXPECT_EQ(by_sort.size(), pks.size() + 1);
}

// ---- EngineState ----------------------------------------------------------------

std::vector<FieldDef> user_fields() {
  return {field({"id"}, prim(TypeTag::Int64)), field({"name"}, prim(TypeTag::String))};
}

// Collection 1 named users at schema version 1 with primary field id and no indexes.
CatalogEntry users_v1() { return CreateCollection{1, "users", 1, user_fields(), {}, "id"}; }

TEST(EngineStateTest, ACopyIsUnaffectedByChangesToTheOriginal) {
  EngineState original;
  ASSERT_TRUE(original.apply_catalog_entry(users_v1()).ok());
  original.rows.put(1, "k1", row_ptr(named(1, "a")));
  ASSERT_TRUE(original.apply_index_entry({"ix", "a", "k1", 1, IndexKind::Unique, IndexOp::Insert}).ok());

  // The copy shares the catalog pointer, so its use count is now 2, and the original's next
  // catalog change goes to a fresh copy instead of changing the shared one.
  EngineState copy = original;
  const CollectionInfo* shared_info = copy.catalog->collection(1);
  ASSERT_TRUE(original.apply_catalog_entry(NewSchemaVersion{1, 2, user_fields(), {}}).ok());
  ASSERT_TRUE(original.apply_catalog_entry(CreateCollection{2, "more", 1, {}, {}, std::nullopt}).ok());
  original.rows.put(1, "k2", row_ptr(named(2, "b")));
  original.rows.erase(1, "k1");
  ASSERT_TRUE(original.apply_index_entry({"ix", "a", "k1", 1, IndexKind::Unique, IndexOp::Remove}).ok());

  // The copy still holds the very same CollectionInfo object, untouched by the original's two
  // catalog changes.
  EXPECT_EQ(copy.catalog->collection(1), shared_info);
  EXPECT_EQ(shared_info->current_version, 1u);
  EXPECT_EQ(copy.catalog->size(), 1u);
  EXPECT_EQ(copy.rows.size(), 1u);
  EXPECT_NE(copy.rows.find(1, "k1"), nullptr);
  EXPECT_EQ(copy.indexes.unique_lookup(1, "ix", "a"), "k1");
  EXPECT_EQ(original.catalog->collection(1)->current_version, 2u);
  EXPECT_FALSE(original.indexes.unique_lookup(1, "ix", "a"));

  // A refused catalog entry leaves the state's catalog object untouched.
  const Catalog* before = original.catalog.get();
  // By now the original owns its catalog alone (its first change after the copy made a fresh one),
  // so this entry takes the in-place path. The catalog holds collections 1 and 2 and expects id 3,
  // so id 9 is refused and the object stays the same.
  EXPECT_EQ(outcome(original.apply_catalog_entry(CreateCollection{9, "x", 1, {}, {}, std::nullopt})),
            describe(EngineError::unexpected_collection_id(3, 9)));
  EXPECT_EQ(original.catalog.get(), before);
}

TEST(EngineStateTest, ACatalogOwnedByOneStateIsChangedInPlace) {
  EngineState state;
  ASSERT_TRUE(state.apply_catalog_entry(users_v1()).ok());
  // With one owner the catalog is changed in place, so the Catalog and its CollectionInfo keep
  // their addresses across the new version.
  const Catalog* catalog = state.catalog.get();
  const CollectionInfo* users = state.catalog->collection(1);
  ASSERT_TRUE(state.apply_catalog_entry(NewSchemaVersion{1, 2, user_fields(), {}}).ok());
  EXPECT_EQ(state.catalog.get(), catalog);
  EXPECT_EQ(state.catalog->collection(1), users);
  EXPECT_EQ(users->current_version, 2u);
  ASSERT_NE(users->version(1), nullptr);

  // Once another state shares it, a change goes to a copy.
  const EngineState reader = state;
  // reader raises the use count to 2, so version 3 goes to a copy; reader keeps the old catalog,
  // whose users entry stays at version 2.
  ASSERT_TRUE(state.apply_catalog_entry(NewSchemaVersion{1, 3, user_fields(), {}}).ok());
  EXPECT_NE(state.catalog.get(), catalog);
  EXPECT_EQ(reader.catalog.get(), catalog);
  EXPECT_EQ(reader.catalog->collection(1), users);
  EXPECT_EQ(users->current_version, 2u);
  EXPECT_EQ(state.catalog->collection(1)->current_version, 3u);
}

// Lists the primary keys of one NonUnique index of collection 1 in scan order, with no lower or
// upper bound.
std::vector<std::string> scan_all(const EngineState& state, const char* index, TypeTag declared) {
  std::vector<std::string> out;
  state.indexes.range_scan(1, index, IndexKind::NonUnique, prim(declared), std::nullopt, std::nullopt,
                           [&out](std::string_view pk) { out.emplace_back(pk); });
  return out;
}

TEST(EngineStateTest, AnIndexTakesItsKeyOrderFromTheCatalogWhenItIsFilledAgain) {
  EngineState state;
  const IndexDef by_score{"by_score", FieldPath::single("score"), IndexKind::NonUnique};
  ASSERT_TRUE(state
                  .apply_catalog_entry(CreateCollection{
                      1, "c", 1, {field({"id"}, prim(TypeTag::Int64)), field({"score"}, prim(TypeTag::Int64))},
                      {by_score}, "id"})
                  .ok());
  auto apply = [&](std::string key, std::string pk, IndexOp op) {
    ASSERT_TRUE(state.apply_index_entry({"by_score", std::move(key), std::move(pk), 1, IndexKind::NonUnique, op}).ok());
  };
  // The index holds no entry yet, so this first insert reads the key order from the catalog, where
  // score is Int64.
  apply(scalar_key(ScalarValue::int64(1)), "one", IndexOp::Insert);
  apply(scalar_key(ScalarValue::int64(-1)), "minus", IndexOp::Insert);
  // Kept in numeric order (byte order of the little-endian keys would put 1 first).
  EXPECT_EQ(scan_all(state, "by_score", TypeTag::Int64), (std::vector<std::string>{"minus", "one"}));

  // The field becomes a string; a rebuild removes every entry, then fills
  // the index with string keys, which are then kept in byte order.
  ASSERT_TRUE(state
                  .apply_catalog_entry(NewSchemaVersion{
                      1, 2, {field({"id"}, prim(TypeTag::Int64)), field({"score"}, prim(TypeTag::String))},
                      {by_score}})
                  .ok());
  // Applying every collected entry leaves by_score empty again, so the next insert reads the key
  // order from the catalog once more, now at version 2.
  for (IndexEntry& e : state.indexes.collect(1)) ASSERT_TRUE(state.apply_index_entry(e).ok());
  apply("zzzzzzza", "z", IndexOp::Insert);
  apply("azzzzzzz", "a", IndexOp::Insert);
  // Had the Int64 order stayed, these 8-byte keys would come in the order of
  // their little-endian numbers: "zzzzzzza" first.
  EXPECT_EQ(scan_all(state, "by_score", TypeTag::String), (std::vector<std::string>{"a", "z"}));
}

// ---- Record payloads --------------------------------------------------------------

class RecordApplyTest : public ::testing::Test {
 protected:
  // Collection ids are given in order 1 to 4, because the catalog expects each new collection to
  // take the next id.
  void SetUp() override {
    // users: v1 {id, name (non-empty), nick?}; v2 adds a required age.
    std::vector<FieldDef> v1 = {field({"id"}, prim(TypeTag::Int64)),
                                field({"name"}, prim(TypeTag::String), {Constraint::non_empty()}),
                                field({"nick"}, FieldType::optional(prim(TypeTag::String)))};
    std::vector<FieldDef> v2 = v1;
    v2.push_back(field({"age"}, prim(TypeTag::Int64)));
    apply(CreateCollection{1, "users", 1, v1, {}, "id"});
    apply(NewSchemaVersion{1, 2, v2, {}});
    // log: no primary field.
    apply(CreateCollection{2, "log", 1, {field({"id"}, prim(TypeTag::Int64))}, {}, std::nullopt});
    // wide: v1 {id, a, b}, v2 {id, a}: fewer positional fields.
    apply(CreateCollection{3, "wide", 1,
                           {field({"id"}, prim(TypeTag::Int64)), field({"a"}, prim(TypeTag::Int64)),
                            field({"b"}, prim(TypeTag::Int64))},
                           {}, "id"});
    apply(NewSchemaVersion{3, 2, {field({"id"}, prim(TypeTag::Int64)), field({"a"}, prim(TypeTag::Int64))}, {}});
    // nested: {id, address.city}
    apply(CreateCollection{4, "nested", 1,
                           {field({"id"}, prim(TypeTag::String)), field({"address", "city"}, prim(TypeTag::String))},
                           {}, "id"});
  }

  // A failed ASSERT returns only from this helper; gtest still marks the test as failed.
  void apply(CatalogEntry entry) { ASSERT_TRUE(state_.apply_catalog_entry(entry).ok()); }

  // The payload of `row` under one schema version of a collection.
  std::string record(uint32_t collection_id, uint32_t schema_version, const Row& row,
                     uint16_t payload_version = 2, RecordOp op = RecordOp::Insert) {
    // Builds a body as encode_row_record does but without the missing-field check: any absent
    // field, required or not, is written as Null.
    const CollectionInfo& info = *state_.catalog->collection(collection_id);
    const SchemaVersion& v = *info.version(schema_version);
    const std::string& pk_name = *info.primary_field;
    std::vector<RecordEntry> entries;
    static const RowValue kNull;
    for (const FieldDef* def : body_fields(payload_version, v.fields, pk_name)) {
      const RowValue* value = value_at_path(row, def->path);
      entries.emplace_back(def, value ? value : &kNull);
    }
    // Both dereferences are unchecked, so every row passed in must hold a scalar primary field.
    auto pk = as_scalar(*row.find(pk_name));
    auto bytes = encode_record(payload_version, collection_id, schema_version, op, *pk,
                               v.primary_def()->field_type, entries);
    EXPECT_TRUE(bytes.ok()) << bytes.error().message();
    return bytes.ok() ? *bytes : std::string();
  }

  EngineState state_;
};

TEST_F(RecordApplyTest, EncodesUnderTheCurrentVersionAndReadsBack) {
  Row full = named(7, "ann");
  full.set("age", RowValue(int64_t{30}));
  const CollectionInfo& users = *state_.catalog->collection(1);
  auto payload = encode_row_record(users, full, RecordOp::Insert);
  ASSERT_TRUE(payload.ok()) << payload.error().message();
  EXPECT_EQ(payload->substr(0, 2), std::string("\x02\x00", 2));  // flat schema: positional body
  ASSERT_TRUE(apply_record_payload(state_, *payload, RecordSource::Replay).ok());
  // The absent Optional field is written, and so stored, as Null.
  Row stored = full;
  stored.set("nick", RowValue(Null{}));
  // Integer primary keys are stored under their scalar_key bytes, so a lookup must use the same
  // encoding.
  const std::string pk = scalar_key(ScalarValue::int64(7));
  ASSERT_NE(state_.rows.find(1, pk), nullptr);
  EXPECT_EQ(*state_.rows.find(1, pk), stored);

  Row nested;
  nested.set("id", RowValue(std::string("n1")));
  Row address;
  address.set("city", RowValue(std::string("Oslo")));
  nested.set("address", RowValue(address));
  auto nested_payload = encode_row_record(*state_.catalog->collection(4), nested, RecordOp::Insert);
  ASSERT_TRUE(nested_payload.ok());
  EXPECT_EQ(nested_payload->substr(0, 2), std::string("\x03\x00", 2));  // by path
  ASSERT_TRUE(apply_record_payload(state_, *nested_payload, RecordSource::Replay).ok());
  // The test relies on the string key "n1" being stored under the same bytes it is looked up with.
  EXPECT_EQ(*state_.rows.find(4, "n1"), nested);

  // A delete removes the row; deleting an absent row changes nothing.
  const std::string removal = record(1, 2, full, 2, RecordOp::Delete);
  ASSERT_TRUE(apply_record_payload(state_, removal, RecordSource::Replay).ok());
  EXPECT_EQ(state_.rows.find(1, pk), nullptr);
  // The second delete erases a missing key; apply_record_payload ignores erase's result, so it
  // still succeeds.
  EXPECT_TRUE(apply_record_payload(state_, removal, RecordSource::Replay).ok());

  // named sets no age, which version 2 requires and does not make Optional, so encoding fails
  // before any bytes are written.
  EXPECT_EQ(outcome(encode_row_record(users, named(8, "bo"), RecordOp::Insert)),
            describe(EngineError::row_missing_field("age")));
  Row no_pk;
  no_pk.set("name", RowValue(std::string("x")));
  EXPECT_EQ(outcome(encode_row_record(users, no_pk, RecordOp::Insert)),
            describe(EngineError::row_missing_primary("id")));
  EXPECT_EQ(outcome(encode_row_record(*state_.catalog->collection(2), named(1, "x"), RecordOp::Insert)),
            describe(EngineError::no_primary_key(2)));
}

TEST_F(RecordApplyTest, RefusesRecordsTheCatalogCannotPlace) {
  Row wide;
  wide.set("id", RowValue(int64_t{1}));
  wide.set("a", RowValue(int64_t{2}));
  wide.set("b", RowValue(int64_t{3}));
  // Each payload starts as a valid version-1 users record; one header byte is then overwritten so
  // that it fails a single check.
  std::string unknown = record(1, 1, named(1, "x"));
  unknown[2] = 9;  // collection id 9
  std::string too_new = record(1, 1, named(1, "x"));
  too_new[6] = 3;  // schema version 3
  std::string version_zero = record(1, 1, named(1, "x"));
  version_zero[6] = 0;
  std::string no_primary = record(1, 1, named(1, "x"));
  no_primary[2] = 2;  // collection 2 has no primary field

  struct Case {
    const char* name;
    std::string payload;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"five bytes", std::string("\x02\x00\x01\x00\x00", 5), describe(EngineError::truncated_record_payload())},
      {"unknown collection", unknown, describe(EngineError::unknown_collection(9))},
      // The collection is checked before the rest of the header is read.
      {"unknown collection, header cut short", unknown.substr(0, 7),
       describe(EngineError::unknown_collection(9))},
      {"unknown collection, unknown payload version", "\x07" + unknown.substr(1),
       describe(EngineError::unknown_collection(9))},
      {"no primary field, header cut short", no_primary.substr(0, 7),
       describe(EngineError::no_primary_key(2))},
      {"no primary field", no_primary, describe(EngineError::no_primary_key(2))},
      {"version above current", too_new, describe(EngineError::invalid_schema_version(2, 3))},
      {"version 0", version_zero, describe(EngineError::invalid_schema_version(2, 0))},
      {"older positional layout too wide", record(3, 1, wide),
       describe(EngineError::invalid_catalog_payload(
           "stale record schema_version 1 layout incompatible with catalog version 2"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(apply_record_payload(state_, c.payload, RecordSource::Replay)), c.outcome);
    // Every case must be refused before any put, so the table stays empty throughout.
    EXPECT_EQ(state_.rows.size(), 0u);
  }
  EXPECT_EQ(outcome(apply_record_payload(state_, record(3, 1, wide), RecordSource::Checkpoint)),
            describe(EngineError::invalid_catalog_payload(
                "checkpoint record schema_version 1 layout incompatible with catalog version 2")));
  // A by-path body is read by its paths, so the width test does not apply.
  ASSERT_TRUE(apply_record_payload(state_, record(3, 1, wide, 3), RecordSource::Replay).ok());
  // The row keeps version 1's field b, since it is decoded and validated against version 1, which
  // has b.
  EXPECT_EQ(*state_.rows.find(3, scalar_key(ScalarValue::int64(1))), wide);
}

TEST_F(RecordApplyTest, ARowIsValidatedAgainstTheVersionItWasWrittenUnder) {
  // Version 2 made `age` required; a row written under version 1 lacks it
  // and must still load.
  ASSERT_TRUE(apply_record_payload(state_, record(1, 1, named(1, "ann")), RecordSource::Replay).ok());
  // What the table holds: version 1's Optional nick filled with Null, and no age.
  Row stored = named(1, "ann");
  stored.set("nick", RowValue(Null{}));
  EXPECT_EQ(*state_.rows.find(1, scalar_key(ScalarValue::int64(1))), stored);

  // A row its own version refuses (an empty name) fails the replay.
  Status refused = apply_record_payload(state_, record(1, 1, named(2, "")), RecordSource::Replay);
  // The empty name breaks version 1's non-empty constraint, so validate_row fails after the decode
  // and the row is never put.
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().category(), ErrorCategory::Validation);
  EXPECT_EQ(refused.error().validation_path(), std::vector<std::string>{"name"});
  EXPECT_EQ(state_.rows.find(1, scalar_key(ScalarValue::int64(2))), nullptr);
}

}  // namespace
}  // namespace quill
