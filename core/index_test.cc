/*
 * Exercises the index layer: how scalar values become key bytes and back, how
 * compute_index_entries turns a row into index entries, how IndexTable applies inserts and removes
 * under unique and non-unique rules in both key orders, how the delta payload is encoded and
 * checked, and how range_scan and load_inserts behave. Several tests apply the same random steps
 * to an IndexTable and to an IndexModel built from std::map and std::set, and compare lookups,
 * scans and all_entries against that model. apply_to_table_and_model keeps the model in step only
 * when an apply succeeds, which matches the rule that a refused apply leaves the table unchanged.
 * The Delta builder writes payload bytes field by field, so a decode test can stop or corrupt a
 * payload at one exact point. RangeScanTest fills one table per test with Int64, string and
 * non-unique indexes that its cases then scan.
 */
#include "core/index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/testing/error_text.h"
#include "core/util/bytes.h"

namespace quill {
namespace {

using Pks = std::vector<std::string>;

// Shorthand for a primitive declared type; range_scan and decode_scalar_key take it to know how
// stored key bytes should be read.
FieldType prim(TypeTag tag) { return FieldType::primitive(tag); }

// Key bytes of an Int64 value, the same form compute_index_entries stores, so tests can build
// valid keys for indexes kept in Int64 order.
std::string int_key(int64_t v) { return scalar_key(ScalarValue::int64(v)); }

// Fields go in the order IndexEntry declares them; collection 1 is the default and is also the
// collection most lookups below ask for.
IndexEntry entry(std::string name, std::string key, std::string pk, IndexKind kind, IndexOp op,
                 uint32_t collection_id = 1) {
  return IndexEntry{std::move(name), std::move(key), std::move(pk), collection_id, kind, op};
}

// A definition reaching a value through the given field path, Unique unless a kind is passed.
IndexDef index_on(std::string name, std::vector<std::string> path,
                  IndexKind kind = IndexKind::Unique) {
  return IndexDef{std::move(name), FieldPath(std::move(path)), kind};
}

// ---- Key bytes ----------------------------------------------------------------

TEST(ScalarKeyTest, BytesOfEveryKindAndTheirReading) {
  // Sixteen bytes that differ from one another, so a uuid key can be checked byte for byte against
  // the value.
  std::array<uint8_t, 16> uuid{};
  for (size_t i = 0; i < 16; ++i) uuid[i] = static_cast<uint8_t>(i * 17);
  // Each value is paired with its exact key bytes; the loop checks the encoding and then the
  // decoding by the value's own tag.
  struct Case {
    ScalarValue value;
    std::string bytes;
  };
  // Literals holding a zero byte pass their length, because the const char* constructor of
  // std::string stops at the first zero byte; the others can use the plain constructor.
  const std::vector<Case> cases = {
      {ScalarValue::boolean(true), std::string("\x00\x01", 2)},
      {ScalarValue::boolean(false), std::string("\x00\x00", 2)},
      {ScalarValue::int64(-2), "\xfe\xff\xff\xff\xff\xff\xff\xff"},
      {ScalarValue::uint64(258), std::string("\x02\x01\x00\x00\x00\x00\x00\x00", 8)},
      {ScalarValue::float64(1.0), std::string("\x00\x00\x00\x00\x00\x00\xf0\x3f", 8)},
      {ScalarValue::timestamp(-1), "\xff\xff\xff\xff\xff\xff\xff\xff"},
      {ScalarValue::string("h\xc3\xa9"), "h\xc3\xa9"},
      {ScalarValue::bytes(std::string("\x00\xff", 2)), std::string("\x00\xff", 2)},
      {ScalarValue::uuid(uuid), std::string(reinterpret_cast<const char*>(uuid.data()), 16)},
  };
  for (const Case& c : cases) {
    // The tag is traced as an int so a failure names the case that broke.
    SCOPED_TRACE(static_cast<int>(c.value.tag()));
    EXPECT_EQ(scalar_key(c.value), c.bytes);
    // Decoding by the same tag must give back an equal value, so the key form loses nothing for
    // these kinds.
    const std::optional<ScalarValue> back = decode_scalar_key(c.bytes, c.value.tag());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.value);
  }
  // -0.0 is stored as +0.0, so the two share one key.
  EXPECT_EQ(scalar_key(ScalarValue::float64(-0.0)), std::string(8, '\0'));
  // An Enum key reads back as a string value, so enum and string fields share one key form.
  EXPECT_EQ(*decode_scalar_key("ab", TypeTag::Enum), ScalarValue::string("ab"));

  // Bytes that cannot be a value of the type read as nothing.
  EXPECT_FALSE(decode_scalar_key("1234567", TypeTag::Int64));
  // The length must match exactly: seven bytes are too few for Int64 above and nine are too many
  // for Timestamp here.
  EXPECT_FALSE(decode_scalar_key("123456789", TypeTag::Timestamp));
  // A Bool key is refused when its second byte is neither of the two shown in the cases above.
  EXPECT_FALSE(decode_scalar_key(std::string("\x00\x02", 2), TypeTag::Bool));
  // A lone 0xff byte is not valid UTF-8, so it is no String value.
  EXPECT_FALSE(decode_scalar_key("\xff", TypeTag::String));
  // Fifteen bytes is one short of the sixteen a uuid key holds.
  EXPECT_FALSE(decode_scalar_key(std::string(15, 'u'), TypeTag::Uuid));
  // List has no key form, so any bytes read as nothing.
  EXPECT_FALSE(decode_scalar_key("x", TypeTag::List));
}

// ---- Computing entries ----------------------------------------------------------

TEST(ComputeIndexEntriesTest, OneEntryPerIndexThatReachesAScalarInDefinitionOrder) {
  // A nested object, so a two-step path can reach a scalar (city) or a Null (zip).
  Row address;
  address.set("city", RowValue(std::string("Oslo")));
  address.set("zip", RowValue(Null{}));
  // The row holds a case for every way a path can fail to reach a scalar, next to three that reach
  // one.
  Row row;
  row.set("id", RowValue(int64_t{7}));
  row.set("email", RowValue(std::string("a@x")));
  row.set("nick", RowValue(Null{}));
  row.set("tags", RowValue(List{{RowValue(std::string("t"))}}));
  row.set("address", RowValue(std::move(address)));
  row.set("name", RowValue(std::string("bob")));
  // Negative zero, whose expected key below is eight zero bytes, the same as positive zero.
  row.set("score", RowValue(-0.0));

  // by_score comes first although score was set last, so the expected output shows entries follow
  // the definitions, not the row.
  const std::vector<IndexDef> indexes = {
      index_on("by_score", {"score"}),
      index_on("by_email", {"email"}),
      index_on("by_nick", {"nick"}),                  // Null
      index_on("by_missing", {"missing"}),            // absent
      index_on("by_tags", {"tags"}),                  // a list
      index_on("by_address", {"address"}),            // an object
      index_on("by_city", {"address", "city"}, IndexKind::NonUnique),
      index_on("by_zip", {"address", "zip"}),         // Null inside an object
      index_on("by_name_first", {"name", "first"}),   // a string on the way
      IndexDef{"no_path", FieldPath(), IndexKind::Unique},
  };
  std::vector<IndexEntry> out;
  // The collection id 9 and the Remove op are copied into every entry produced.
  compute_index_entries(9, row, "PK", indexes, IndexOp::Remove, out);
  // Only three definitions reach a scalar; Null, absent, list, object, a string met midway and the
  // empty path all give no entry.
  const std::vector<IndexEntry> expected = {
      entry("by_score", std::string(8, '\0'), "PK", IndexKind::Unique, IndexOp::Remove, 9),
      entry("by_email", "a@x", "PK", IndexKind::Unique, IndexOp::Remove, 9),
      entry("by_city", "Oslo", "PK", IndexKind::NonUnique, IndexOp::Remove, 9),
  };
  EXPECT_EQ(out, expected);
}

// ---- Applying entries ------------------------------------------------------------

struct ApplyStep {
  IndexEntry entry;
  std::string outcome;  // "ok" or the described error
};

// Errors are compared through describe, so tests match the full text, not just the kind.
const std::string kViolation = describe(EngineError::unique_index_violation());
// Removing a unique key held by another primary key fails with this payload error rather than a
// violation.
const std::string kMismatch =
    describe(EngineError::invalid_catalog_payload("unique index delete pk_key mismatch"));

// Primary keys by index key: what an index should hold.
using IndexModel = std::map<std::string, std::set<std::string>>;

// Applies one entry of index "ix" to `table` and to `model`, and checks the
// table's outcome against the one the model gives: a unique key held by
// another primary key refuses both insert and remove.
::testing::AssertionResult apply_to_table_and_model(IndexTable& table, IndexModel& model,
                                                    const std::string& key, const std::string& pk,
                                                    IndexKind kind, IndexOp op, KeyOrder order) {
  // operator[] makes an empty set for a new key; the erase below removes it again, so the model
  // holds only keys that have primary keys.
  std::set<std::string>& held = model[key];
  // Only a unique key held by another primary key is refused; a repeated insert, or a remove of a
  // pair not held, counts as ok.
  std::string expected = "ok";
  if (kind == IndexKind::Unique && !held.empty() && !held.count(pk))
    expected = op == IndexOp::Insert ? kViolation : kMismatch;
  // outcome gives "ok" or the described error, the same form as expected.
  const std::string got = outcome(table.apply(entry("ix", key, pk, kind, op), order));
  // The model changes only when the table should accept, mirroring that a refused apply changes
  // nothing.
  if (expected == "ok") {
    if (op == IndexOp::Insert) held.insert(pk);
    else held.erase(pk);
  }
  if (held.empty()) model.erase(key);
  if (got == expected) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "outcome " << got << ", expected " << expected;
}

// Applies the steps in order; a failed step must leave the table unchanged.
void run_steps(IndexTable& table, const std::vector<ApplyStep>& steps, KeyOrder order) {
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    // A snapshot taken before each step, so a refused step can be checked to leave every entry as
    // it was.
    const std::vector<IndexEntry> before = table.all_entries();
    EXPECT_EQ(outcome(table.apply(steps[i].entry, order)), steps[i].outcome);
    if (steps[i].outcome != "ok") {
      // Only refused steps are compared, since an accepted step may or may not change the entries.
      EXPECT_EQ(table.all_entries(), before);
    }
  }
}

TEST(IndexApplyTest, UniqueInsertAndRemoveRules) {
  constexpr auto U = IndexKind::Unique;
  constexpr auto Ins = IndexOp::Insert;
  constexpr auto Rem = IndexOp::Remove;
  // The same script runs under both orders, since the unique rules must not depend on how keys are
  // kept.
  for (KeyOrder order : {KeyOrder::Bytes, KeyOrder::Int64}) {
    SCOPED_TRACE(static_cast<int>(order));
    // An Int64 key, so it is also valid in Int64 order.
    const std::string k = int_key(5);
    IndexTable table;
    run_steps(table,
              {
                  {entry("u", k, "a", U, Ins), "ok"},
                  {entry("u", k, "a", U, Ins), "ok"},  // same pk: nothing changes
                  {entry("u", k, "b", U, Ins), kViolation},
                  {entry("u", k, "b", U, Rem), kMismatch},
                  {entry("u", int_key(6), "a", U, Rem), "ok"},  // absent key
              },
              order);
    // After the refused insert and remove, the key still maps to "a".
    EXPECT_EQ(table.unique_lookup(1, "u", k), "a");
    EXPECT_TRUE(table.holds(1, "u", U, k, "a"));
    EXPECT_FALSE(table.holds(1, "u", U, k, "b"));
    // One entry, though "a" was inserted twice.
    EXPECT_EQ(table.entry_count(), 1u);

    // A remove with the matching primary key frees the key.
    run_steps(table, {{entry("u", k, "a", U, Rem), "ok"}}, order);
    EXPECT_FALSE(table.unique_lookup(1, "u", k));
    // The index exists only while it holds an entry.
    EXPECT_FALSE(table.has_index(1, "u"));  // its last entry is gone
    // The key is free for another primary key.
    run_steps(table, {{entry("u", k, "b", U, Ins), "ok"}}, order);
    EXPECT_EQ(table.unique_lookup(1, "u", k), "b");
    // Another collection's index of the same name is another index.
    EXPECT_FALSE(table.unique_lookup(2, "u", k));
    // An index name that was never used finds nothing, with no error.
    EXPECT_FALSE(table.unique_lookup(1, "v", k));
  }
}

// Non-unique inserts and removes are not refused here: a repeated insert and a remove of an absent
// pair both report ok.
TEST(IndexApplyTest, NonUniqueSetsKeepPrimaryKeysInByteOrder) {
  constexpr auto N = IndexKind::NonUnique;
  constexpr auto Ins = IndexOp::Insert;
  constexpr auto Rem = IndexOp::Remove;
  IndexTable table;
  // Primary keys go in as b, ab, a to show the lookup below sorts them.
  run_steps(table,
            {
                {entry("n", "k", "b", N, Ins), "ok"},
                {entry("n", "k", "ab", N, Ins), "ok"},
                {entry("n", "k", "a", N, Ins), "ok"},
                {entry("n", "k", "a", N, Ins), "ok"},  // already there
                {entry("n", "k2", "c", N, Ins), "ok"},
                {entry("n", "k", "zz", N, Rem), "ok"},  // not there
            },
            KeyOrder::Bytes);
  // Byte order puts "a" before "ab" before "b", whatever order they were inserted in.
  EXPECT_EQ(table.non_unique_lookup(1, "n", "k"), (Pks{"a", "ab", "b"}));
  EXPECT_EQ(table.non_unique_lookup(1, "n", "k2"), Pks{"c"});
  // A key that is absent, or empty, gives an empty list, not an error.
  EXPECT_EQ(table.non_unique_lookup(1, "n", "k3"), Pks{});
  EXPECT_EQ(table.non_unique_lookup(1, "n", ""), Pks{});
  EXPECT_TRUE(table.holds(1, "n", N, "k", "ab"));
  // The same name and pair under the Unique kind is not held; the two kinds are kept apart (see
  // also the tag scans below).
  EXPECT_FALSE(table.holds(1, "n", IndexKind::Unique, "k", "ab"));

  run_steps(table,
            {{entry("n", "k", "a", N, Rem), "ok"},
             {entry("n", "k", "ab", N, Rem), "ok"},
             {entry("n", "k", "b", N, Rem), "ok"}},
            KeyOrder::Bytes);
  // Key k has no primary keys left, so it is gone, and only k2's entry remains.
  EXPECT_EQ(table.non_unique_lookup(1, "n", "k"), Pks{});
  // The index still exists because k2 holds one entry.
  EXPECT_EQ(table.entry_count(), 1u);
  run_steps(table, {{entry("n", "k2", "c", N, Rem), "ok"}}, KeyOrder::Bytes);
  // Removing the last entry removes the index as well.
  EXPECT_FALSE(table.has_index(1, "n"));
}

// Entries for a row in collection 1, all as inserts.
std::vector<IndexEntry> entries_of(const Row& row, std::string pk,
                                   const std::vector<IndexDef>& indexes) {
  std::vector<IndexEntry> out;
  compute_index_entries(1, row, pk, indexes, IndexOp::Insert, out);
  return out;
}

// Both zeros give one key, so a second row with the other sign is a duplicate under a unique
// index.
TEST(IndexApplyTest, NegativeAndPositiveZeroCollideUnderAUniqueIndex) {
  const std::vector<IndexDef> indexes = {index_on("by_score", {"score"})};
  Row negative, positive;
  negative.set("score", RowValue(-0.0));
  positive.set("score", RowValue(0.0));
  IndexTable table;
  for (const IndexEntry& e : entries_of(negative, "p1", indexes))
    ASSERT_TRUE(table.apply(e, KeyOrder::Bytes).ok());
  const std::vector<IndexEntry> second = entries_of(positive, "p2", indexes);
  // The positive zero still produces an entry; it is the apply that refuses it.
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(outcome(table.apply(second[0], KeyOrder::Bytes)), kViolation);
}

// Null and absent values give no entries at all, so any number of rows may lack a value under a
// unique index.
TEST(IndexApplyTest, NullAndMissingValuesCoexistUnderAUniqueIndex) {
  const std::vector<IndexDef> indexes = {index_on("by_email", {"email"})};
  Row null_email, no_email, with_email;
  null_email.set("email", RowValue(Null{}));
  with_email.set("email", RowValue(std::string("x@y")));
  IndexTable table;
  // Three primary keys each with a Null and an absent email, six rows in all.
  for (const std::string pk : {"p1", "p2", "p3"})
    for (const Row* row : {&null_email, &no_email})
      for (const IndexEntry& e : entries_of(*row, pk, indexes))
        ASSERT_TRUE(table.apply(e, KeyOrder::Bytes).ok());
  // None of those rows added an entry.
  EXPECT_EQ(table.entry_count(), 0u);
  for (const IndexEntry& e : entries_of(with_email, "p4", indexes))
    ASSERT_TRUE(table.apply(e, KeyOrder::Bytes).ok());
  // A real value is then indexed as usual.
  EXPECT_EQ(table.unique_lookup(1, "by_email", "x@y"), "p4");
}

// In Int64 order, keys that are not eight bytes, even the empty one, are still held and found by
// exact lookup.
TEST(IndexTableTest, Int64OrderedIndexKeepsRawKeysOfAnyLength) {
  IndexTable table;
  const std::vector<IndexEntry> inserts = {
      entry("u", int_key(-1), "a", IndexKind::Unique, IndexOp::Insert),
      entry("u", "odd", "b", IndexKind::Unique, IndexOp::Insert),  // not 8 bytes
      entry("u", "", "c", IndexKind::Unique, IndexOp::Insert),
      entry("n", int_key(3), "d", IndexKind::NonUnique, IndexOp::Insert),
      entry("n", "odd", "e", IndexKind::NonUnique, IndexOp::Insert),
  };
  for (const IndexEntry& e : inserts) ASSERT_TRUE(table.apply(e, KeyOrder::Int64).ok());
  EXPECT_EQ(table.unique_lookup(1, "u", int_key(-1)), "a");
  EXPECT_EQ(table.unique_lookup(1, "u", "odd"), "b");
  EXPECT_EQ(table.unique_lookup(1, "u", ""), "c");
  // A valid Int64 key that was never inserted is not found.
  EXPECT_FALSE(table.unique_lookup(1, "u", int_key(1)));
  EXPECT_EQ(table.non_unique_lookup(1, "n", "odd"), Pks{"e"});
  EXPECT_TRUE(table.holds(1, "n", IndexKind::NonUnique, int_key(3), "d"));

  // Reading the table back gives the raw keys, whatever their stored form.
  std::vector<IndexEntry> all = table.all_entries();
  // Both lists are sorted the same way, so the check does not depend on the order all_entries
  // gives.
  std::vector<IndexEntry> expected = inserts;
  auto by_fields = [](const IndexEntry& a, const IndexEntry& b) {
    return std::tie(a.index_name, a.key, a.primary_key) < std::tie(b.index_name, b.key, b.primary_key);
  };
  std::sort(all.begin(), all.end(), by_fields);
  std::sort(expected.begin(), expected.end(), by_fields);
  EXPECT_EQ(all, expected);
}

// collect turns one collection's entries into Remove entries, leaving other collections alone.
TEST(IndexTableTest, CollectGivesRemovalsForOneCollectionOnly) {
  IndexTable table;
  ASSERT_TRUE(table.apply(entry("a", "k1", "p1", IndexKind::Unique, IndexOp::Insert, 1), KeyOrder::Bytes).ok());
  ASSERT_TRUE(table.apply(entry("b", "k2", "p2", IndexKind::NonUnique, IndexOp::Insert, 1), KeyOrder::Bytes).ok());
  ASSERT_TRUE(table.apply(entry("b", "k2", "p3", IndexKind::NonUnique, IndexOp::Insert, 1), KeyOrder::Bytes).ok());
  ASSERT_TRUE(table.apply(entry("a", "k1", "p9", IndexKind::Unique, IndexOp::Insert, 2), KeyOrder::Bytes).ok());

  // Compared as an exact vector, so the order of the removals shown is checked too.
  const std::vector<IndexEntry> removals = table.collect(1);
  const std::vector<IndexEntry> expected = {
      entry("a", "k1", "p1", IndexKind::Unique, IndexOp::Remove, 1),
      entry("b", "k2", "p2", IndexKind::NonUnique, IndexOp::Remove, 1),
      entry("b", "k2", "p3", IndexKind::NonUnique, IndexOp::Remove, 1),
  };
  EXPECT_EQ(removals, expected);
  // Applying the removals empties collection 1, after which collect finds nothing more.
  for (const IndexEntry& e : removals) ASSERT_TRUE(table.apply(e, KeyOrder::Bytes).ok());
  EXPECT_TRUE(table.collect(1).empty());
  // Collection 2's entry under the same index name and key is untouched.
  EXPECT_EQ(table.all_entries(), (std::vector<IndexEntry>{entry("a", "k1", "p9", IndexKind::Unique,
                                                                IndexOp::Insert, 2)}));
}

TEST(IndexTableTest, ACopyDoesNotSeeLaterChanges) {
  IndexTable original;
  ASSERT_TRUE(original.apply(entry("u", "k", "a", IndexKind::Unique, IndexOp::Insert), KeyOrder::Bytes).ok());
  // The copy is then changed twice; the original must keep its own state.
  IndexTable copy = original;
  ASSERT_TRUE(copy.apply(entry("u", "k", "a", IndexKind::Unique, IndexOp::Remove), KeyOrder::Bytes).ok());
  ASSERT_TRUE(copy.apply(entry("u", "k2", "b", IndexKind::Unique, IndexOp::Insert), KeyOrder::Bytes).ok());
  EXPECT_EQ(original.unique_lookup(1, "u", "k"), "a");
  EXPECT_FALSE(original.unique_lookup(1, "u", "k2"));
  // The copy itself sees its own removal.
  EXPECT_FALSE(copy.unique_lookup(1, "u", "k"));
}

// ---- Delta payload ------------------------------------------------------------------

TEST(IndexDeltaTest, WritesVersionTwoInTheDocumentedLayout) {
  // The collection id has four different bytes, so the expected bytes show where each one goes.
  const std::vector<IndexEntry> entries = {
      entry("ix", "K", "PK", IndexKind::NonUnique, IndexOp::Remove, 0x01020304),
  };
  // The length is passed because the literal holds zero bytes: 2 + 4 + 4 + 1 + 1 + 6 + 5 + 6 gives
  // 29.
  const std::string expected(
      "\x02\x00"            // version 2
      "\x01\x00\x00\x00"    // count
      "\x04\x03\x02\x01"    // collection id
      "\x02"                // kind tag: NonUnique
      "\x02"                // op tag: Remove
      "\x02\x00\x00\x00ix"  // name
      "\x01\x00\x00\x00K"   // key
      "\x02\x00\x00\x00PK", // primary key
      29);
  EXPECT_EQ(encode_index_delta(entries), expected);
  // No entries give just the version and a zero count, six bytes.
  EXPECT_EQ(encode_index_delta({}), std::string("\x02\x00\x00\x00\x00\x00", 6));

  // Round-trip cases: an Int64 key, an empty key, a 300-byte primary key, an empty primary key, a
  // non-ASCII name and the largest collection id.
  const std::vector<IndexEntry> several = {
      entry("u", int_key(-7), "p", IndexKind::Unique, IndexOp::Insert, 3),
      entry("n", "", std::string(300, 'x'), IndexKind::NonUnique, IndexOp::Remove, 4),
      entry("\xc3\xa9", "k", "", IndexKind::Unique, IndexOp::Remove, 0xffffffff),
  };
  auto decoded = decode_index_delta(encode_index_delta(several));
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  EXPECT_EQ(*decoded, several);
}

// Builds delta payload bytes field by field.
class Delta {
 public:
  // Each writer returns *this, so a payload can be built as one chained expression.
  Delta& u8(uint8_t v) { w_.u8(v); return *this; }
  Delta& u16(uint16_t v) { w_.u16(v); return *this; }
  Delta& u32(uint32_t v) { w_.u32(v); return *this; }
  // A string is written as a u32 length and then its bytes, the form the payload uses for name,
  // key and primary key.
  Delta& str(std::string_view s) {
    w_.u32(static_cast<uint32_t>(s.size()));
    w_.bytes(s);
    return *this;
  }
  // An entry head: collection id, kind tag and (version 2) op tag.
  Delta& head(uint8_t kind = 1, uint8_t op = 1) { return u32(1).u8(kind).u8(op); }
  // Hands over the bytes written so far.
  std::string take() { return w_.take(); }

 private:
  ByteWriter w_;
};

// The text a payload check reports, as described for comparison with outcome.
std::string payload_error(const std::string& text) {
  return describe(EngineError::invalid_catalog_payload(text));
}

TEST(IndexDeltaTest, DecodeFailsWithTheFirstProblemInCheckOrder) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string outcome;
  };
  const std::string eof = payload_error("unexpected eof");
  // Each case breaks the payload at one point; the expected message is the check that trips first,
  // so later damage in the same bytes is never reported.
  const std::vector<Case> cases = {
      {"empty", "", eof},
      {"one byte", "\x02", eof},
      {"version 3", Delta().u16(3).u32(0).take(), describe(EngineError::unsupported_version(0, 3))},
      {"version 0", Delta().u16(0).take(), describe(EngineError::unsupported_version(0, 0))},
      {"no count", Delta().u16(2).u16(0).take(), eof},
      {"count 1048577", Delta().u16(2).u32(1048577).take(),
       payload_error("decode entry count 1048577 exceeds maximum 1048576")},
      {"missing entry", Delta().u16(2).u32(1).take(), eof},
      {"short head", Delta().u16(2).u32(1).u32(1).take(), eof},
      {"kind tag 0", Delta().u16(2).u32(1).head(0, 9).take(), payload_error("unknown index kind tag 0")},
      {"kind tag 3", Delta().u16(2).u32(1).head(3, 1).take(), payload_error("unknown index kind tag 3")},
      {"no op tag", Delta().u16(2).u32(1).u32(1).u8(1).take(), eof},
      {"op tag 3", Delta().u16(2).u32(1).head(2, 3).str("n").take(),
       payload_error("unknown index op tag 3")},
      {"op tag 0", Delta().u16(2).u32(1).head(2, 0).take(), payload_error("unknown index op tag 0")},
      {"no name length", Delta().u16(2).u32(1).head().take(), eof},
      {"name length 16777217", Delta().u16(2).u32(1).head().u32(16777217).take(),
       payload_error("field length 16777217 exceeds maximum 16777216")},
      {"short name", Delta().u16(2).u32(1).head().u32(5).take() + "abc", eof},
      {"empty name", Delta().u16(2).u32(1).head().str("").str("k").str("p").take(),
       payload_error("empty index name")},
      {"name not utf-8", Delta().u16(2).u32(1).head().str("\xc3(").str("k").str("p").take(),
       payload_error("invalid utf-8 in index name")},
      {"key length 16777217", Delta().u16(2).u32(1).head().str("n").u32(16777217).take(),
       payload_error("field length 16777217 exceeds maximum 16777216")},
      {"short key", Delta().u16(2).u32(1).head().str("n").u32(2).take() + "k", eof},
      {"pk length 4294967295", Delta().u16(2).u32(1).head().str("n").str("k").u32(0xffffffff).take(),
       payload_error("field length 4294967295 exceeds maximum 16777216")},
      {"no pk", Delta().u16(2).u32(1).head().str("n").str("k").take(), eof},
      {"second entry missing", Delta().u16(2).u32(2).head().str("n").str("k").str("p").take(), eof},
      {"trailing byte", Delta().u16(2).u32(1).head().str("n").str("k").str("p").u8(0).take(),
       payload_error("trailing bytes in index payload")},
      {"trailing after empty", Delta().u16(2).u32(0).u8(0).take(),
       payload_error("trailing bytes in index payload")},
  };
  // Cases run in one loop, traced by name so a failure points at its case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(decode_index_delta(c.bytes)), c.outcome);
  }
  // The largest count is accepted (and then the entries run short).
  EXPECT_EQ(outcome(decode_index_delta(Delta().u16(2).u32(1048576).take())), eof);
}

TEST(IndexDeltaTest, VersionOneHasNoOpByteAndReadsEveryEntryAsInsert) {
  // Version 1 entries hold a collection id, a kind tag and then the three strings, with no op tag
  // between.
  const std::string bytes = Delta()
                                .u16(1)
                                .u32(2)
                                .u32(5).u8(1).str("u").str("k1").str("p1")
                                .u32(6).u8(2).str("n").str("k2").str("p2")
                                .take();
  auto decoded = decode_index_delta(bytes);
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  // Both entries come back as inserts, whatever their kind.
  EXPECT_EQ(*decoded, (std::vector<IndexEntry>{
                          entry("u", "k1", "p1", IndexKind::Unique, IndexOp::Insert, 5),
                          entry("n", "k2", "p2", IndexKind::NonUnique, IndexOp::Insert, 6),
                      }));
  // In version 1 the byte after the kind tag is already the name length.
  EXPECT_EQ(outcome(decode_index_delta(Delta().u16(1).u32(1).u32(5).u8(1).u32(0).str("k").str("p").take())),
            payload_error("empty index name"));
}

// ---- Range scans ---------------------------------------------------------------------

std::optional<KeyBound> at_least(ScalarValue v) { return KeyBound{std::move(v), true}; }
// The same struct serves for lower and upper bounds; which side it limits depends on the argument
// slot it is passed in.
std::optional<KeyBound> above(ScalarValue v) { return KeyBound{std::move(v), false}; }
// The flag marks whether the bound value itself is within the range.
std::optional<KeyBound> at_most(ScalarValue v) { return KeyBound{std::move(v), true}; }
std::optional<KeyBound> below(ScalarValue v) { return KeyBound{std::move(v), false}; }
ScalarValue i(int64_t v) { return ScalarValue::int64(v); }
ScalarValue s(std::string v) { return ScalarValue::string(std::move(v)); }
// No bound on that side.
constexpr std::nullopt_t kOpen = std::nullopt;
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Primary keys in the order range_scan passes them to the callback.
Pks scan(const IndexTable& table, std::string_view index, IndexKind kind, const FieldType& declared,
         const std::optional<KeyBound>& lower, const std::optional<KeyBound>& upper) {
  Pks out;
  table.range_scan(1, index, kind, declared, lower, upper,
                   [&out](std::string_view pk) { out.emplace_back(pk); });
  return out;
}

class RangeScanTest : public ::testing::Test {
 protected:
  // The same values go into an Int64-ordered and a byte-ordered index, so the two kinds of scan
  // can be compared on equal contents.
  void SetUp() override {
    // Int64 keys; the primary key names the value.
    for (int64_t v : {int64_t{42}, int64_t{-5}, int64_t{0}, kMax, int64_t{1}, int64_t{-300}, kMin,
                      int64_t{7}, int64_t{-1}}) {
      add("age", int_key(v), "p" + std::to_string(v), IndexKind::Unique, KeyOrder::Int64);
      add("age_bytes", int_key(v), "p" + std::to_string(v), IndexKind::Unique, KeyOrder::Bytes);
    }
    // A three-byte key in an Int64 index, which the cases below must leave out of every scan.
    add("age", "odd", "odd", IndexKind::Unique, KeyOrder::Int64);  // never an Int64
    // String keys, among them 8-byte ones and one that is not UTF-8.
    for (const char* k : {"b", "abcdefgh", "", "\xc3\xa9", "a", "zzzzzzzz", "abd", "\xff", "abc"})
      add("name", k, std::string("s:") + k, IndexKind::Unique, KeyOrder::Bytes);
    // A non-unique Int64 index: several primary keys per key.
    for (auto [k, pk] : std::vector<std::pair<int64_t, std::string>>{
             {1, "c"}, {3, "f"}, {1, "a"}, {2, "d"}, {3, "e"}, {1, "b"}})
      add("tag", int_key(k), pk, IndexKind::NonUnique, KeyOrder::Int64);
  }

  // ASSERT in a helper returning void leaves only this helper on failure, as gtest's fatal
  // assertions do, not the whole SetUp.
  void add(const std::string& index, const std::string& key, const std::string& pk, IndexKind kind,
           KeyOrder order) {
    ASSERT_TRUE(table_.apply(entry(index, key, pk, kind, IndexOp::Insert), order).ok());
  }

  IndexTable table_;
};

TEST_F(RangeScanTest, Int64BoundsOnAnInt64Index) {
  struct Case {
    std::optional<KeyBound> lower, upper;
    Pks expected;
  };
  const FieldType int64 = prim(TypeTag::Int64);
  // The open range lists values in numeric order, negatives first, and leaves out "odd".
  const std::vector<Case> cases = {
      {kOpen, kOpen, {"p" + std::to_string(kMin), "p-300", "p-5", "p-1", "p0", "p1", "p7", "p42",
                      "p" + std::to_string(kMax)}},
      {at_least(i(-5)), at_most(i(7)), {"p-5", "p-1", "p0", "p1", "p7"}},
      {above(i(-5)), below(i(7)), {"p-1", "p0", "p1"}},
      {above(i(-4)), below(i(6)), {"p-1", "p0", "p1"}},
      {at_least(i(0)), kOpen, {"p0", "p1", "p7", "p42", "p" + std::to_string(kMax)}},
      {kOpen, below(i(0)), {"p" + std::to_string(kMin), "p-300", "p-5", "p-1"}},
      {above(i(kMax)), kOpen, {}},
      {kOpen, below(i(kMin)), {}},
      {at_least(i(kMax)), kOpen, {"p" + std::to_string(kMax)}},
      {at_least(i(7)), at_most(i(-5)), {}},
      {at_least(i(7)), below(i(7)), {}},
      // Bounds of another kind compare with no key.
      {at_least(s("a")), kOpen, {}},
      {at_least(i(0)), at_most(s("z")), {}},
      {kOpen, at_most(ScalarValue::uint64(10)), {}},
  };
  for (size_t n = 0; n < cases.size(); ++n) {
    SCOPED_TRACE("case " + std::to_string(n));
    const Case& c = cases[n];
    // The same cases are checked three ways: directly, through Optional, and on the byte-ordered
    // copy.
    EXPECT_EQ(scan(table_, "age", IndexKind::Unique, int64, c.lower, c.upper), c.expected);
    // An Optional field is scanned as its inner type.
    EXPECT_EQ(scan(table_, "age", IndexKind::Unique, FieldType::optional(int64), c.lower, c.upper),
              c.expected);
    // Keys kept in byte order give the same primary keys, found by a full
    // pass in stored order.
    Pks sorted = c.expected, full = scan(table_, "age_bytes", IndexKind::Unique, int64, c.lower, c.upper);
    // Both sides are sorted, because a pass in stored byte order returns the primary keys in
    // another order.
    std::sort(sorted.begin(), sorted.end());
    std::sort(full.begin(), full.end());
    EXPECT_EQ(full, sorted);
  }
}

TEST_F(RangeScanTest, StringBoundsFindEveryStringKeyIncludingEightByteOnes) {
  struct Case {
    std::optional<KeyBound> lower, upper;
    Pks expected;
  };
  // The open range lists keys in byte order, so the multi-byte key comes last; the lone 0xff key
  // is not UTF-8 and is never returned.
  const std::vector<Case> cases = {
      {kOpen, kOpen, {"s:", "s:a", "s:abc", "s:abcdefgh", "s:abd", "s:b", "s:zzzzzzzz", "s:\xc3\xa9"}},
      {at_least(s("a")), below(s("b")), {"s:a", "s:abc", "s:abcdefgh", "s:abd"}},
      {above(s("abc")), kOpen, {"s:abcdefgh", "s:abd", "s:b", "s:zzzzzzzz", "s:\xc3\xa9"}},
      {kOpen, at_most(s("a")), {"s:", "s:a"}},
      {kOpen, below(s("")), {}},
      {at_least(s("abcdefgh")), at_most(s("abcdefgh")), {"s:abcdefgh"}},
      {above(s("abcdefgh")), below(s("zzzzzzzz")), {"s:abd", "s:b"}},
      {at_least(s("zzzzzzzz")), kOpen, {"s:zzzzzzzz", "s:\xc3\xa9"}},
      {at_least(i(0)), kOpen, {}},
      {at_least(s("a")), below(i(5)), {}},
  };
  const FieldType string = prim(TypeTag::String);
  // An enumeration field is scanned like a string field, giving the same results.
  const FieldType enumeration = FieldType::enumeration({"a", "b"});
  for (size_t n = 0; n < cases.size(); ++n) {
    SCOPED_TRACE("case " + std::to_string(n));
    const Case& c = cases[n];
    EXPECT_EQ(scan(table_, "name", IndexKind::Unique, string, c.lower, c.upper), c.expected);
    EXPECT_EQ(scan(table_, "name", IndexKind::Unique, enumeration, c.lower, c.upper), c.expected);
  }
}

TEST_F(RangeScanTest, NonUniqueSetsComeInKeyThenPrimaryKeyOrder) {
  const FieldType int64 = prim(TypeTag::Int64);
  // Key 1 holds a, b and c (inserted as c, a, b), then key 2 holds d, so keys come first and
  // primary keys within a key.
  EXPECT_EQ(scan(table_, "tag", IndexKind::NonUnique, int64, at_least(i(1)), at_most(i(2))),
            (Pks{"a", "b", "c", "d"}));
  // An exclusive lower bound of 1 skips all of key 1.
  EXPECT_EQ(scan(table_, "tag", IndexKind::NonUnique, int64, above(i(1)), kOpen), (Pks{"d", "e", "f"}));
  EXPECT_EQ(scan(table_, "tag", IndexKind::NonUnique, int64, kOpen, below(i(3))),
            (Pks{"a", "b", "c", "d"}));
  // The unique side of the same index name holds nothing.
  EXPECT_EQ(scan(table_, "tag", IndexKind::Unique, int64, kOpen, kOpen), Pks{});
  // An index that was never filled scans as empty.
  EXPECT_EQ(scan(table_, "nothing", IndexKind::NonUnique, int64, kOpen, kOpen), Pks{});
}

TEST_F(RangeScanTest, KeysAreReadByTheDeclaredType) {
  // 8-byte keys of a Timestamp or Uint64 field are not Int64 values, so an
  // Int64 bound matches none of them, as it matches no such value in a row.
  for (TypeTag other : {TypeTag::Timestamp, TypeTag::Uint64, TypeTag::Float64}) {
    SCOPED_TRACE(static_cast<int>(other));
    // Every age key is eight bytes, yet none is read as matching an Int64 bound under these
    // declared types.
    EXPECT_EQ(scan(table_, "age", IndexKind::Unique, prim(other), at_least(i(0)), kOpen), Pks{});
  }
  // A field retyped from Int64 to String after its index was filled: the
  // keys kept in Int64 order are read as strings by a full pass.
  add("retyped", "abcdefgh", "eight", IndexKind::Unique, KeyOrder::Int64);
  // Keys kept in Int64 order although they are strings, as a retyped field would leave them.
  add("retyped", "xy", "two", IndexKind::Unique, KeyOrder::Int64);
  // The stored bytes of -1 do not read as a string, so this key drops out of the string scans
  // below.
  add("retyped", int_key(-1), "not utf-8", IndexKind::Unique, KeyOrder::Int64);
  // Sorted before comparing, since the order of this full pass is not what is checked here.
  Pks found = scan(table_, "retyped", IndexKind::Unique, prim(TypeTag::String), at_least(s("a")),
                   at_most(s("z")));
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (Pks{"eight", "two"}));
  // "abcdefgh" sorts before "b" and "xy" does not, so one primary key remains.
  EXPECT_EQ(scan(table_, "retyped", IndexKind::Unique, prim(TypeTag::String), kOpen, below(s("b"))),
            Pks{"eight"});
}

// Compares range scans with a brute-force filter over a model of the index,
// for random contents and bounds.
TEST(RangeScanRandomTest, MatchesABruteForceFilter) {
  for (uint32_t seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
    // Even seeds use string keys in byte order, odd seeds Int64 keys in Int64 order.
    const bool strings = seed % 2 == 0;
    const FieldType declared = prim(strings ? TypeTag::String : TypeTag::Int64);
    const KeyOrder order = strings ? KeyOrder::Bytes : KeyOrder::Int64;

    // Int64 values mostly lie in -50..50, with one chance in ten of a value at or next to either
    // extreme.
    auto random_value = [&]() -> ScalarValue {
      if (!strings) {
        static const int64_t extremes[] = {kMin, kMin + 1, -1, 0, 1, kMax - 1, kMax};
        if (pick(10) == 0) return i(extremes[pick(7)]);
        return i(pick(101) - 50);
      }
      // Pieces include a multi-byte character and an eight-byte run, so keys of those shapes and
      // lengths come up.
      static const char* pieces[] = {"a", "b", "c", "\xc3\xa9", "aaaaaaaa"};
      std::string out;
      // Zero to five pieces, so the empty string is a possible value.
      for (int n = pick(6); n > 0; --n) out += pieces[pick(5)];
      return s(out);
    };
    auto random_key = [&]() -> std::string {
      // One key in 25 cannot be read as the declared type; scans must skip it, as the brute force
      // does.
      if (pick(25) == 0) return strings ? std::string("\xff\xfe") : std::string("odd");
      return scalar_key(random_value());
    };

    for (IndexKind kind : {IndexKind::Unique, IndexKind::NonUnique}) {
      IndexTable table;
      IndexModel model;
      for (int step = 0; step < 3000; ++step) {
        const std::string key = random_key();
        // Fewer primary keys in the non-unique case, so keys gather several each.
        const std::string pk = "pk" + std::to_string(pick(kind == IndexKind::Unique ? 400 : 40));
        // One step in three is a remove.
        const IndexOp op = pick(3) == 0 ? IndexOp::Remove : IndexOp::Insert;
        ASSERT_TRUE(apply_to_table_and_model(table, model, key, pk, kind, op, order));

        // The scan is compared every 50 steps, after that step's apply.
        if (step % 50 != 0) continue;
        std::optional<KeyBound> lower, upper;
        // Each bound is present three times in four and inclusive half of those times.
        if (pick(4) != 0) lower = KeyBound{random_value(), pick(2) == 0};
        if (pick(4) != 0) upper = KeyBound{random_value(), pick(2) == 0};
        // Brute force: every (value, pk) within the bounds, sorted by value
        // order then primary key.
        std::vector<std::pair<ScalarValue, std::string>> hits;
        for (const auto& [k, pks] : model) {
          // Keys the declared type cannot read are left out, like the scan does.
          std::optional<ScalarValue> v = decode_scalar_key(k, declared.tag());
          if (!v) continue;
          if (lower) {
            Ordering o = compare(*v, lower->value);
            // A value is kept when above the lower bound, or equal to it if the bound is
            // inclusive.
            if (!(o == Ordering::Greater || (lower->inclusive && o == Ordering::Equal))) continue;
          }
          if (upper) {
            Ordering o = compare(*v, upper->value);
            if (!(o == Ordering::Less || (upper->inclusive && o == Ordering::Equal))) continue;
          }
          for (const std::string& pk : pks) hits.emplace_back(*v, pk);
        }
        // Sorted by value order, then primary key bytes, the order range_scan must give.
        std::sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) {
          const Ordering o = compare(a.first, b.first);
          return o == Ordering::Less || (o == Ordering::Equal && a.second < b.second);
        });
        Pks expected_pks;
        for (const auto& hit : hits) expected_pks.push_back(hit.second);
        ASSERT_EQ(scan(table, "ix", kind, declared, lower, upper), expected_pks) << "step " << step;
      }
    }
  }
}

// Keys and primary keys of every length around the 15 bytes the table holds
// inline (the empty key, 8-byte Int64 keys, 14 to 17 bytes, long ones),
// applied at random and checked against a model over std::string: outcomes,
// lookups, every entry, a copy taken midway, and a table loaded from the
// entries' payload.
TEST(IndexTableRandomTest, KeysAroundTheInlineLimitMatchAStringModel) {
  // Eight appears three times so eight-byte keys come up more often; 14 to 17 straddle the 15-byte
  // inline limit.
  static const size_t kLengths[] = {0, 1, 8, 8, 8, 14, 15, 16, 17, 40};
  for (uint32_t seed : {21u, 22u}) {
    // Seed 22 uses byte order and seed 21 Int64 order.
    const KeyOrder order = seed % 2 == 0 ? KeyOrder::Bytes : KeyOrder::Int64;
    std::mt19937 rng(seed);
    auto pick = [&rng](size_t n) { return static_cast<size_t>(rng() % n); };
    auto random_bytes = [&](size_t len) {
      std::string out(len, 'a');
      // The literal has four bytes before its terminator, so pick(4) stays within them; zero and
      // high bytes test keys that are not text.
      for (char& c : out) c = "a\x00\x80\xff"[pick(4)];
      return out;
    };
    auto random_key = [&] { return random_bytes(kLengths[pick(10)]); };
    std::vector<std::string> pks;
    // Thirty fixed primary keys whose lengths cycle through the same list.
    for (size_t n = 0; n < 30; ++n) pks.push_back(random_bytes(kLengths[n % 10]));

    for (IndexKind kind : {IndexKind::Unique, IndexKind::NonUnique}) {
      SCOPED_TRACE("seed " + std::to_string(seed) + (kind == IndexKind::Unique ? " unique" : " non-unique"));
      using Model = IndexModel;
      IndexTable table;
      Model model;
      IndexTable copy;
      Model copy_model;
      auto check = [&](const IndexTable& t, const Model& m) {
        for (int probe = 0; probe < 20; ++probe) {
          // Half the probes use a random key, the rest a key the model holds, so both found and
          // missing lookups are tested.
          const std::string key = probe % 2 == 0 || m.empty() ? random_key()
                                                             : std::next(m.begin(), pick(m.size()))->first;
          const auto held = m.find(key);
          const Pks expected = held == m.end() ? Pks{} : Pks(held->second.begin(), held->second.end());
          if (kind == IndexKind::Unique) {
            const auto pk = t.unique_lookup(1, "ix", key);
            // The optional result becomes a zero- or one-element list to compare with the model's
            // set.
            ASSERT_EQ(pk ? Pks{std::string(*pk)} : Pks{}, expected);
          } else {
            ASSERT_EQ(t.non_unique_lookup(1, "ix", key), expected);
          }
          const std::string& pk = pks[pick(pks.size())];
          // holds is checked for a random primary key, which may or may not be held under the key.
          ASSERT_EQ(t.holds(1, "ix", kind, key, pk), held != m.end() && held->second.count(pk) == 1);
        }
        std::set<std::pair<std::string, std::string>> entries, expected;
        for (const IndexEntry& e : t.all_entries()) entries.emplace(e.key, e.primary_key);
        for (const auto& [key, held] : m)
          for (const std::string& pk : held) expected.emplace(key, pk);
        ASSERT_EQ(entries, expected);
        // The set above would hide a repeated entry, so the count is checked as well.
        ASSERT_EQ(t.entry_count(), expected.size());
      };

      for (int step = 0; step < 2000; ++step) {
        const std::string key = random_key();
        // The non-unique case draws from only the first six primary keys.
        const std::string& pk = pks[pick(kind == IndexKind::Unique ? pks.size() : 6)];
        const IndexOp op = pick(3) == 0 ? IndexOp::Remove : IndexOp::Insert;
        ASSERT_TRUE(apply_to_table_and_model(table, model, key, pk, kind, op, order));
        // The copy taken here must still match its model after the remaining 1000 steps change the
        // table.
        if (step == 1000) {
          copy = table;
          copy_model = model;
        }
        if (step % 100 == 0) check(table, model);
      }
      check(table, model);
      check(copy, copy_model);

      IndexTable loaded;
      const std::string payload = encode_index_delta(table.all_entries());
      // The order function gives the same order for every index, matching the one the table was
      // filled with.
      ASSERT_TRUE(loaded.load_inserts(std::vector<std::string_view>{payload},
                                      [order](uint32_t, std::string_view) { return order; }));
      check(loaded, model);
      // The loaded table lists its entries exactly as the applied one does.
      EXPECT_EQ(loaded.all_entries(), table.all_entries());
    }
  }
}

// Loading insert entries from payloads gives what applying them one by one
// gives, whether the payloads hold them as a checkpoint writes them (each
// index together, in key order) or otherwise; a remove or a unique conflict
// refuses the load and leaves the table empty.
TEST(IndexLoadTest, PayloadsInAnyArrangementLoadAsAppliedOneByOne) {
  // Index "n" is kept in Int64 order, every other index in byte order.
  auto order_of = [](uint32_t, std::string_view name) {
    return name == "n" ? KeyOrder::Int64 : KeyOrder::Bytes;
  };
  std::vector<IndexEntry> entries;
  for (int64_t v : {5, -1, 300, 0, -70000, 42}) {
    // A primary key of (v & 15) + 1 copies of 'p' and then v: v = 5 gives "pppppp5", v = 42 gives
    // 11 p's and "42".
    const std::string pk = std::string(static_cast<size_t>(v & 15) + 1, 'p') + std::to_string(v);
    // v % 3 is 0 for 0, 42 and 300, so those three share key 0 of "n".
    entries.push_back(entry("n", int_key(v % 3), pk, IndexKind::NonUnique, IndexOp::Insert));
    // 10 + (v & 7) copies of 'm' and then v: v = 5 gives 15 m's and "5", the key looked up below.
    entries.push_back(entry("mail", std::string(static_cast<size_t>(10 + (v & 7)), 'm') +
                                        std::to_string(v),
                            pk, IndexKind::Unique, IndexOp::Insert));
    // An index of the same name in collection 2, with keys of its own.
    entries.push_back(entry("mail", "k" + std::to_string(v), pk, IndexKind::Unique,
                            IndexOp::Insert, 2));
  }
  IndexTable expected;
  for (const IndexEntry& e : entries) ASSERT_TRUE(expected.apply(e, order_of(1, e.index_name)).ok());
  // The order all_entries gives after applying is the one every load below must reproduce.
  const std::vector<IndexEntry> in_table_order = expected.all_entries();

  // Each part becomes its own payload; the views point into payloads, which lives until
  // load_inserts returns.
  auto load = [&](const std::vector<std::vector<IndexEntry>>& parts, IndexTable& table) {
    std::vector<std::string> payloads;
    for (const auto& part : parts) payloads.push_back(encode_index_delta(part));
    const std::vector<std::string_view> views(payloads.begin(), payloads.end());
    return table.load_inserts(views, order_of);
  };
  std::vector<IndexEntry> with_repeat = in_table_order;
  // Entry 3 appears twice in a row; the repeat loads as no change.
  with_repeat.insert(with_repeat.begin() + 3, in_table_order[3]);
  // The first seven entries and the rest go into separate payloads with an empty one between.
  const std::vector<IndexEntry> first(in_table_order.begin(), in_table_order.begin() + 7);
  const std::vector<IndexEntry> rest(in_table_order.begin() + 7, in_table_order.end());
  const std::vector<std::pair<std::string, std::vector<std::vector<IndexEntry>>>> loadable = {
      {"table order", {in_table_order}},
      {"insert order", {entries}},
      {"an index split over two payloads", {first, {}, rest}},
      {"a repeated entry", {with_repeat}},
  };
  for (const auto& [name, parts] : loadable) {
    SCOPED_TRACE(name);
    IndexTable table;
    ASSERT_TRUE(load(parts, table));
    EXPECT_EQ(table.all_entries(), in_table_order);
    // The 15 m's and the six p's follow the worked lengths above for v = 5.
    EXPECT_EQ(table.unique_lookup(1, "mail", std::string(15, 'm') + "5"), std::optional<std::string_view>("pppppp5"));
    // The three primary keys sharing key 0, in byte order.
    EXPECT_EQ(table.non_unique_lookup(1, "n", int_key(0)), (Pks{"p0", "ppppppppppp42", "ppppppppppppp300"}));
  }

  std::vector<IndexEntry> conflict = in_table_order;
  // Key k5 of collection 2 is already held by the primary key for v = 5, so this is a unique
  // conflict.
  conflict.push_back(entry("mail", "k5", "another", IndexKind::Unique, IndexOp::Insert, 2));
  std::vector<IndexEntry> removal = in_table_order;
  // The last entry becomes a remove, which a load does not accept.
  removal.back().op = IndexOp::Remove;
  for (const auto& parts : {std::vector<std::vector<IndexEntry>>{conflict}, {removal}}) {
    IndexTable table;
    EXPECT_FALSE(load(parts, table));
    // A refused load leaves nothing behind, not the entries read before the problem.
    EXPECT_EQ(table.entry_count(), 0u);
  }
}

// ---- Fuzz seeds ------------------------------------------------------------------------

// Every seed of index_delta_fuzz decodes. With QS_FUZZ_SEED_DIR set, the
// seeds are also written to <dir>/index_delta_fuzz/.
TEST(FuzzSeedsTest, IndexDeltaSeedsDecode) {
  std::vector<IndexEntry> mixed;
  // The value 9 comes twice, so the seed holds repeated inserts.
  for (int64_t v : {-3, 0, 9, 9}) {
    mixed.push_back(entry("by_n", int_key(v), "p" + std::to_string(v), IndexKind::NonUnique, IndexOp::Insert, 1));
    mixed.push_back(entry("by_u", int_key(v), "q" + std::to_string(v), IndexKind::Unique, IndexOp::Insert, 1));
  }
  // A remove after the inserts, so the seed holds both op tags.
  mixed.push_back(entry("by_u", int_key(9), "q9", IndexKind::Unique, IndexOp::Remove, 1));
  // String keys in collection 2, among them an eight-byte one and an empty one.
  for (const char* k : {"abcdefgh", "a", "", "\xc3\xa9"})
    mixed.push_back(entry("by_name", k, std::string("s") + k, IndexKind::Unique, IndexOp::Insert, 2));
  // A mixed version 2 payload, an empty one, and a hand-built version 1 payload with two primary
  // keys under one key.
  const std::vector<std::pair<std::string, std::string>> seeds = {
      {"mixed_v2", encode_index_delta(mixed)},
      {"empty_v2", encode_index_delta({})},
      {"inserts_v1", Delta().u16(1).u32(2).u32(3).u8(2).str("t").str(int_key(1)).str("a")
                         .u32(3).u8(2).str("t").str(int_key(1)).str("b").take()},
  };
  for (const auto& [name, bytes] : seeds) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(decode_index_delta(bytes).ok());
  }
  // Seeds are written only when the variable is set; otherwise the test just checks that they
  // decode.
  if (const char* dir = std::getenv("QS_FUZZ_SEED_DIR")) {
    const std::filesystem::path out = std::filesystem::path(dir) / "index_delta_fuzz";
    std::filesystem::create_directories(out);
    // A temporary stream opened in binary mode, so bytes are written unchanged and the file is
    // closed at the end of the statement.
    for (const auto& [name, bytes] : seeds) std::ofstream(out / name, std::ios::binary) << bytes;
  }
}

}  // namespace
}  // namespace quill
