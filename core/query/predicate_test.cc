/*
 * Tests predicate evaluation against one sample row that holds an integer, a string, a zero and a
 * NaN float, a Null, a list and a nested object. It also checks that the in-place stored-value
 * readers give the same ordering and sort key as the ScalarValue functions for every value kind.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/query/query.h"
#include "core/query/value_access.h"

namespace quill {
namespace {

// Quiet NaN, used both as a stored value and as a predicate value.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

Predicate cmp(PredicateKind kind, FieldPath path, ScalarValue value) {
  return Predicate::comparison(kind, std::move(path), std::move(value));
}

// Covers each stored shape the comparisons must handle. The Null, list and object fields exist, so
// their comparisons fail from the value's kind rather than from absence.
Row sample_row() {
  Row row;
  row.set("age", RowValue(int64_t{30}));
  row.set("name", RowValue(std::string("bob")));
  row.set("ratio", RowValue(0.0));
  row.set("nan", RowValue(kNaN));
  row.set("note", RowValue(Null{}));
  row.set("tags", RowValue(List{{RowValue(std::string("x"))}}));
  Object address;
  address.set("city", RowValue(std::string("Oslo")));
  row.set("address", RowValue(std::move(address)));
  return row;
}

TEST(PredicateTest, ComparisonsFollowTheValueOrder) {
  const Row row = sample_row();
  struct Case {
    PredicateKind kind;
    FieldPath path;
    ScalarValue value;
    bool holds;
  };
  const FieldPath age = FieldPath::single("age");
  // The Int64 cases walk both sides of age 30 for each operator. The rest show that a different
  // kind, NaN, or a missing or non-scalar value makes the comparison false.
  const std::vector<Case> cases = {
      {PredicateKind::Eq, age, ScalarValue::int64(30), true},
      {PredicateKind::Eq, age, ScalarValue::int64(31), false},
      {PredicateKind::Lt, age, ScalarValue::int64(31), true},
      {PredicateKind::Lt, age, ScalarValue::int64(30), false},
      {PredicateKind::Lte, age, ScalarValue::int64(30), true},
      {PredicateKind::Gt, age, ScalarValue::int64(29), true},
      {PredicateKind::Gt, age, ScalarValue::int64(30), false},
      {PredicateKind::Gte, age, ScalarValue::int64(30), true},
      // Another kind is incomparable: every comparison is false.
      {PredicateKind::Gt, age, ScalarValue::float64(4.5), false},
      {PredicateKind::Eq, age, ScalarValue::uint64(30), false},
      {PredicateKind::Lt, age, ScalarValue::uint64(31), false},
      // Strings by bytes; nested paths.
      {PredicateKind::Gt, FieldPath::single("name"), ScalarValue::string("bo"), true},
      {PredicateKind::Eq, FieldPath({"address", "city"}), ScalarValue::string("Oslo"), true},
      // -0.0 equals +0.0; NaN equals nothing.
      {PredicateKind::Eq, FieldPath::single("ratio"), ScalarValue::float64(-0.0), true},
      {PredicateKind::Eq, FieldPath::single("nan"), ScalarValue::float64(kNaN), false},
      {PredicateKind::Lte, FieldPath::single("nan"), ScalarValue::float64(1.0), false},
      {PredicateKind::Gte, FieldPath::single("ratio"), ScalarValue::float64(kNaN), false},
      // Missing, Null, list and object values make every comparison false.
      {PredicateKind::Lt, FieldPath::single("missing"), ScalarValue::int64(1), false},
      {PredicateKind::Eq, FieldPath::single("note"), ScalarValue::string(""), false},
      {PredicateKind::Gte, FieldPath::single("tags"), ScalarValue::string(""), false},
      {PredicateKind::Gte, FieldPath::single("address"), ScalarValue::string(""), false},
      {PredicateKind::Eq, FieldPath({"tags", "x"}), ScalarValue::string("x"), false},
  };
  for (const Case& c : cases) {
    // Labels each case by joined path and numeric kind so failures can be told apart.
    SCOPED_TRACE(c.path.joined() + " kind " + std::to_string(static_cast<int>(c.kind)));
    EXPECT_EQ(predicate_holds(cmp(c.kind, c.path, c.value), row), c.holds);
  }
}

TEST(PredicateTest, AndAndOr) {
  const Row row = sample_row();
  const Predicate yes = cmp(PredicateKind::Eq, FieldPath::single("age"), ScalarValue::int64(30));
  const Predicate no = cmp(PredicateKind::Eq, FieldPath::single("age"), ScalarValue::int64(1));
  // An empty And is true and an empty Or false, following the loops in holds.
  EXPECT_TRUE(predicate_holds(Predicate::all_of({}), row));
  EXPECT_FALSE(predicate_holds(Predicate::any_of({}), row));
  EXPECT_TRUE(predicate_holds(Predicate::all_of({yes, yes}), row));
  EXPECT_FALSE(predicate_holds(Predicate::all_of({yes, no}), row));
  EXPECT_TRUE(predicate_holds(Predicate::any_of({no, yes}), row));
  // The Or fails because its nested And contains the false child.
  EXPECT_FALSE(predicate_holds(Predicate::any_of({no, Predicate::all_of({yes, no})}), row));
}

// The in-place readers agree with `compare` and `sort_key` on every kind.
TEST(ValueAccessTest, MatchesCompareAndSortKey) {
  // Two UUIDs that differ only in their last byte.
  std::array<uint8_t, 16> u1{}, u2{};
  u2[15] = 1;
  const std::vector<ScalarValue> values = {
      ScalarValue::boolean(false),     ScalarValue::boolean(true),
      ScalarValue::int64(-1),          ScalarValue::int64(7),
      ScalarValue::uint64(7),          ScalarValue::uint64(1ULL << 63),
      ScalarValue::float64(-0.0),      ScalarValue::float64(0.0),
      ScalarValue::float64(kNaN),      ScalarValue::float64(-2.5),
      ScalarValue::string(""),         ScalarValue::string("ab"),
      ScalarValue::string("abc"),      ScalarValue::bytes(std::string("\0\xff", 2)),
      ScalarValue::bytes(""),          ScalarValue::uuid(u1),
      ScalarValue::uuid(u2),           ScalarValue::timestamp(-9),
      ScalarValue::timestamp(9),
  };
  // Each value is wrapped as a stored RowValue. Its key is compared with sort_key, and its
  // ordering against every value, mixed-kind pairs included, is compared with compare.
  for (const ScalarValue& a : values) {
    const RowValue stored(a);
    std::string key;
    // The ASSERT stops the test if a scalar fails to produce a key, before the key comparison
    // runs.
    ASSERT_TRUE(append_stored_sort_key(&stored, key));
    EXPECT_EQ(key, sort_key(a));
    for (const ScalarValue& b : values) EXPECT_EQ(compare_stored(stored, b), compare(a, b));
  }
  std::string key;
  const RowValue null_value;
  const RowValue list_value(List{});
  // Absent, Null and list values produce no key and must leave the output untouched, as the empty
  // check that follows confirms.
  EXPECT_FALSE(append_stored_sort_key(nullptr, key));
  EXPECT_FALSE(append_stored_sort_key(&null_value, key));
  EXPECT_FALSE(append_stored_sort_key(&list_value, key));
  EXPECT_TRUE(key.empty());
  // A stored Null compares Incomparable with a scalar, which holds turns into false for every
  // comparison.
  EXPECT_EQ(compare_stored(null_value, ScalarValue::int64(1)), Ordering::Incomparable);
}

}  // namespace
}  // namespace quill
