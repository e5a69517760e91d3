/*
 * Tests query execution on an in-memory database holding one "people" collection. Each fixture
 * test inserts rows, runs a QuerySpec through query, explain or open_cursor, and checks the ids
 * that come back, their order, the effect of limits, and the error text. Filters served by an
 * index are compared with reference_ids, which evaluates the same predicate row by row over the
 * database view. So a plan choice may change the order of rows but never which rows match. Later
 * tests call execute_query, open_query_cursor and fetch_by_primary_key directly on a copied
 * EngineState, and the last group checks project_row on hand-built rows.
 */
#include "core/query/execute.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/db/engine_test_support.h"
#include "core/query/planner.h"
#include "core/testing/error_text.h"

namespace quill {
namespace {

using testing_support::open_memory;
using testing_support::schema;

// "people": id (int64, primary), name (string, non-unique "by_name"), age
// (optional int64, non-unique "by_age"), email (optional string, unique
// "by_email"), score (optional float64, non-unique "by_score"), count
// (optional uint64, unique "by_count"), address (optional object of city and
// zip).
constexpr std::string_view kPeopleFields =
    R"([{"path":["id"],"type":"int64"},{"path":["name"],"type":"string"},)"
    R"({"path":["age"],"type":{"optional":"int64"}},)"
    R"({"path":["email"],"type":{"optional":"string"}},)"
    R"({"path":["score"],"type":{"optional":"float64"}},)"
    R"({"path":["count"],"type":{"optional":"uint64"}},)"
    R"({"path":["address"],"type":{"optional":{"object":[)"
    R"({"path":["city"],"type":"string"},{"path":["zip"],"type":"string"}]}}}])";
// Each index covers one top-level field. Email and count are unique, so a test row that sets
// either must use a value no other row holds, or insert fails.
constexpr std::string_view kPeopleIndexes =
    R"([{"name":"by_name","path":["name"],"kind":"non_unique"},)"
    R"({"name":"by_age","path":["age"],"kind":"non_unique"},)"
    R"({"name":"by_email","path":["email"],"kind":"unique"},)"
    R"({"name":"by_score","path":["score"],"kind":"non_unique"},)"
    R"({"name":"by_count","path":["count"],"kind":"unique"}])";

FieldPath path(std::string name) { return FieldPath::single(std::move(name)); }

// Builds a single-field comparison; for example, cmp(PredicateKind::Gt, "age",
// ScalarValue::int64(3)) means age > 3.
Predicate cmp(PredicateKind kind, const char* field, ScalarValue value) {
  return Predicate::comparison(kind, path(field), std::move(value));
}

struct Person {
  int64_t id;
  std::string name;
  std::optional<int64_t> age;
};

// An absent age leaves the field unset rather than storing any value, which is how these tests
// make rows with a missing age.
Row person(const Person& p) {
  Row row;
  row.set("id", RowValue(p.id));
  row.set("name", RowValue(p.name));
  if (p.age) row.set("age", RowValue(*p.age));
  return row;
}

class QueryExecutionTest : public ::testing::Test {
 protected:
  // Registers "people" with "id" as its primary key. The first member of the result is the
  // collection id that every insert and spec below uses. The ASSERTs stop the test before its body
  // runs against a null database or a failed registration.
  void SetUp() override {
    db_ = open_memory();
    ASSERT_NE(db_, nullptr);
    auto s = schema(kPeopleFields, kPeopleIndexes);
    auto reg = db_->register_collection("people", s.fields, "id", s.indexes);
    ASSERT_TRUE(reg.ok()) << reg.error().message();
    people_ = reg->first;
  }

  // Fails the test at once on a rejected row, such as one that repeats a primary key or a unique
  // email or count.
  void insert(Row row) {
    auto inserted = db_->insert(people_, std::move(row));
    ASSERT_TRUE(inserted.ok()) << inserted.error().message();
  }

  QuerySpec spec(std::optional<Predicate> filter = std::nullopt) const {
    QuerySpec s;
    s.collection_id = people_;
    s.filter = std::move(filter);
    return s;
  }

  // Keeps the order the query returned, so ordering tests compare the result directly. A failed
  // query records a test failure and gives an empty list.
  std::vector<int64_t> ids(const QuerySpec& s) const {
    auto rows = db_->query(s);
    EXPECT_TRUE(rows.ok()) << rows.error().message();
    std::vector<int64_t> out;
    if (rows.ok())
      for (const RowPtr& row : *rows) out.push_back(std::get<int64_t>(row->unpack().find("id")->variant()));
    return out;
  }

  // The ids of every row for which `filter` holds, by a plain evaluation.
  std::vector<int64_t> reference_ids(const Predicate& filter) const {
    std::vector<int64_t> out;
    auto view = db_->view();
    view->state().rows.for_each_in(people_, [&](std::string_view, const RowPtr& row) {
      // Uses predicate_holds and no plan at all, which makes this the baseline that the index
      // tests compare against.
      if (predicate_holds(filter, *row)) out.push_back(std::get<int64_t>(row->unpack().find("id")->variant()));
      return true;
    });
    // Sorted by id, so callers sort their query results the same way before comparing.
    std::sort(out.begin(), out.end());
    return out;
  }

  std::unique_ptr<Database> db_;
  uint32_t people_ = 0;
};

// Ages are 4→10, then -2, 1 and 3 at 20, then 5 with none. Ascending gives 4 first, the three ties
// in primary key value order -2, 1, 3, and 5 last. Descending is the exact reverse, so the row
// with no age comes first.
TEST_F(QueryExecutionTest, OrderPutsMissingValuesLastAndBreaksTiesByPrimaryKeyValue) {
  for (const Person& p : std::vector<Person>{
           {3, "c", 20}, {1, "a", 20}, {-2, "m", 20}, {5, "e", std::nullopt}, {4, "d", 10}})
    insert(person(p));
  QuerySpec s = spec();
  s.order = OrderTerm{path("age"), SortDirection::Asc};
  EXPECT_EQ(ids(s), (std::vector<int64_t>{4, -2, 1, 3, 5}));
  s.order->direction = SortDirection::Desc;
  EXPECT_EQ(ids(s), (std::vector<int64_t>{5, 3, 1, -2, 4}));
  // The partial selection gives the same first rows.
  for (uint64_t limit : {1, 2, 3, 4}) {
    s.limit = limit;
    std::vector<int64_t> expected = {5, 3, 1, -2, 4};
    expected.resize(limit);
    EXPECT_EQ(ids(s), expected) << limit;
  }
}

TEST_F(QueryExecutionTest, LimitsAgreeWithTheFullSort) {
  // 1500 rows with many ties and some missing values.
  for (int64_t id = 0; id < 1500; ++id) {
    // 7919 mod 1500 is 419, which shares no factor with 1500. So ids 0..1499 map one-to-one onto
    // -700..799, and no primary key repeats. Ages are missing when id%11==0 and otherwise lie in
    // 0..16, so ties are many.
    const int64_t scrambled = (id * 7919) % 1500 - 700;
    insert(person({scrambled, "n" + std::to_string(id % 13),
                   id % 11 == 0 ? std::nullopt : std::optional<int64_t>(id % 17)}));
  }
  for (SortDirection direction : {SortDirection::Asc, SortDirection::Desc}) {
    QuerySpec s = spec();
    s.order = OrderTerm{path("age"), direction};
    const std::vector<int64_t> full = ids(s);
    ASSERT_EQ(full.size(), 1500u);
    // Limit 0 gives nothing, and 2000 is past the row count and gives all 1500. Every result must
    // be a prefix of the unlimited one.
    for (uint64_t limit : {0, 1, 1024, 1025, 1500, 2000}) {
      s.limit = limit;
      std::vector<int64_t> expected = full;
      // The clamp stops resize from padding the expected list with zeros when the limit exceeds
      // 1500.
      expected.resize(std::min<size_t>(limit, full.size()));
      EXPECT_EQ(ids(s), expected) << "limit " << limit;
    }
  }
  // Without an order, a limit keeps the first rows in production order
  // (primary-key bytes).
  const std::vector<int64_t> all = ids(spec());
  for (uint64_t limit : {0, 1, 1024, 1025}) {
    QuerySpec s = spec();
    s.limit = limit;
    // Every limit here is at most 1025, so the prefix stays inside the 1500 rows of all.
    EXPECT_EQ(ids(s), std::vector<int64_t>(all.begin(), all.begin() + static_cast<long>(limit)));
  }
}

TEST_F(QueryExecutionTest, IndexAccessesAgreeWithAPlainEvaluation) {
  // Names: empty, two bytes, or eight bytes (the length of an Int64 key; a
  // String index reads them as strings all the same).
  for (int64_t id = 0; id < 300; ++id)
    insert(person({id,
                   id % 4 == 0   ? ""
                   : id % 3 == 0 ? "eightby" + std::to_string(id % 7)
                                 : "n" + std::to_string(id % 9),
                   id % 5 == 0 ? std::nullopt : std::optional<int64_t>(id % 23 - 5)}));
  using K = PredicateKind;
  const std::vector<Predicate> filters = {
      cmp(K::Eq, "age", ScalarValue::int64(3)),
      cmp(K::Gt, "age", ScalarValue::int64(3)),
      cmp(K::Lte, "age", ScalarValue::int64(-2)),
      Predicate::all_of({cmp(K::Gte, "age", ScalarValue::int64(0)), cmp(K::Lt, "age", ScalarValue::int64(4))}),
      // The equality beside the range on the same index path must still hold.
      Predicate::all_of({cmp(K::Eq, "age", ScalarValue::int64(5)), cmp(K::Gt, "age", ScalarValue::int64(1))}),
      Predicate::all_of({cmp(K::Gt, "age", ScalarValue::int64(1)), cmp(K::Lt, "age", ScalarValue::int64(9)),
                         cmp(K::Eq, "age", ScalarValue::int64(5))}),
      // Empty strings are ordinary strings in a range.
      cmp(K::Lt, "name", ScalarValue::string("n3")),
      cmp(K::Lte, "name", ScalarValue::string("")),
      cmp(K::Gte, "name", ScalarValue::string("")),
      cmp(K::Eq, "name", ScalarValue::string("")),
      Predicate::all_of({cmp(K::Gte, "name", ScalarValue::string("eightby2")),
                         cmp(K::Lt, "name", ScalarValue::string("eightby5"))}),
      cmp(K::Gt, "name", ScalarValue::string("eightby")),
      // A bound of another kind than the field matches nothing, as in a scan.
      cmp(K::Gt, "name", ScalarValue::int64(0)),
      cmp(K::Lt, "age", ScalarValue::string("z")),
      Predicate::all_of({cmp(K::Gt, "age", ScalarValue::int64(0)), cmp(K::Gt, "age", ScalarValue::string("a"))}),
  };
  for (const Predicate& filter : filters) {
    std::string text;
    auto explained = db_->explain(spec(filter));
    ASSERT_TRUE(explained.ok());
    SCOPED_TRACE(*explained);
    // The explain text must not name a CollectionScan, so each filter here is served by an index
    // lookup or range. SCOPED_TRACE prints the plan text with any failure.
    EXPECT_EQ(explained->find("CollectionScan"), std::string::npos);
    std::vector<int64_t> got = ids(spec(filter));
    // Sorted because an index plan yields rows in key order, while reference_ids is sorted by id.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, reference_ids(filter));
  }
}

// Ages run from 100 down to 51 for ids 0..49, and age >= 60 keeps ids 0..40, which is 41 rows.
// With no order set, the range yields them by ascending age, so id 40 (age 60) comes first and id
// 0 (age 100) last. Limit 3 stops after ids 40, 39 and 38.
TEST_F(QueryExecutionTest, RangeResultsComeInKeyOrderAndStopAtTheLimit) {
  for (int64_t id = 0; id < 50; ++id) insert(person({id, "x", 100 - id}));
  QuerySpec s = spec(cmp(PredicateKind::Gte, "age", ScalarValue::int64(60)));
  const std::vector<int64_t> all = ids(s);
  ASSERT_EQ(all.size(), 41u);
  EXPECT_EQ(all.front(), 40);  // age 60 first
  EXPECT_EQ(all.back(), 0);    // age 100 last
  s.limit = 3;
  EXPECT_EQ(ids(s), (std::vector<int64_t>{40, 39, 38}));
}

TEST_F(QueryExecutionTest, OrderedRangesWithALimitAgreeWithTheFullSort) {
  // Ages and names with many ties, negative ids (whose key bytes do not
  // follow their values), rows without an age.
  // Every other row has a (unique) email.
  for (int64_t id = -400; id < 800; ++id) {
    // The C++ remainder keeps the sign, so ids -400..-1 land in -1199..-1 and ids 0..799 land in
    // 0..1199. 7919 leaves 719 modulo 1200, which shares no factor with 1200, so no two rows get
    // the same id.
    Row row = person({(id * 7919) % 1200, "n" + std::to_string((id * 31) % 17),
                      id % 13 == 0 ? std::nullopt : std::optional<int64_t>((id * 11) % 29 - 3)});
    // Only even ids get an email, so the email cases see about half the rows.
    if (id % 2 == 0) row.set("email", RowValue("e" + std::to_string((id * 7) % 1201 + 1200)));
    insert(std::move(row));
  }
  using K = PredicateKind;
  const std::vector<std::pair<Predicate, const char*>> cases = {
      {Predicate::all_of({cmp(K::Gte, "age", ScalarValue::int64(2)), cmp(K::Lt, "age", ScalarValue::int64(20))}), "age"},
      {cmp(K::Gt, "age", ScalarValue::int64(-10)), "age"},
      {Predicate::all_of({cmp(K::Gte, "age", ScalarValue::int64(0)), cmp(K::Lt, "name", ScalarValue::string("n5"))}), "age"},
      {Predicate::all_of({cmp(K::Gt, "age", ScalarValue::int64(3)), cmp(K::Lte, "age", ScalarValue::int64(11))}), "age"},
      {cmp(K::Gte, "name", ScalarValue::string("n12")), "name"},
      {Predicate::all_of({cmp(K::Gt, "email", ScalarValue::string("e1500")),
                          cmp(K::Lte, "email", ScalarValue::string("e2100"))}), "email"},
      {cmp(K::Lt, "email", ScalarValue::string("e1900")), "email"},
      // Ordered by another field than the range's.
      {cmp(K::Lt, "age", ScalarValue::int64(9)), "name"},
  };
  for (const auto& [filter, order_field] : cases) {
    for (SortDirection direction : {SortDirection::Asc, SortDirection::Desc}) {
      QuerySpec s = spec(filter);
      s.order = OrderTerm{path(order_field), direction};
      const std::vector<int64_t> full = ids(s);
      // Each case must match more than 40 rows, so that the limits below cut the result rather
      // than return all of it.
      ASSERT_GT(full.size(), 40u);
      for (uint64_t limit : {1, 2, 29, 40, 1024, 1025}) {
        s.limit = limit;
        std::vector<int64_t> expected = full;
        expected.resize(std::min<size_t>(limit, full.size()));
        EXPECT_EQ(ids(s), expected) << order_field << " limit " << limit;
      }
    }
  }
}

// Under IEEE comparison NaN equals nothing, not even itself. Row 1 is reached through by_score,
// through a conjunction that also names name "a", and through any_of, which the comment below
// marks as a scan. All three must come back empty, while 1.5 still finds row 2.
TEST_F(QueryExecutionTest, NaNEqualityMatchesNoRowWhateverThePlan) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Row row = person({1, "a", 1});
  row.set("score", RowValue(nan));
  insert(std::move(row));
  Row other = person({2, "b", 1});
  other.set("score", RowValue(1.5));
  insert(std::move(other));
  const Predicate is_nan = cmp(PredicateKind::Eq, "score", ScalarValue::float64(nan));
  EXPECT_TRUE(ids(spec(is_nan)).empty());  // through by_score
  EXPECT_TRUE(ids(spec(Predicate::all_of({is_nan, cmp(PredicateKind::Eq, "name", ScalarValue::string("a"))}))).empty());
  EXPECT_TRUE(ids(spec(Predicate::any_of({is_nan}))).empty());  // a scan
  EXPECT_EQ(ids(spec(cmp(PredicateKind::Eq, "score", ScalarValue::float64(1.5)))),
            (std::vector<int64_t>{2}));
}

TEST_F(QueryExecutionTest, LookupWithAValueOfAnotherKindMatchesNoRow) {
  // An Int64 5 has the key bytes of the Uint64 5 the row holds, but the two
  // never compare equal.
  Row row = person({1, "a", 5});
  // count is a unique uint64 index, so the Int64 probe below meets the stored key bytes but must
  // still be rejected by value kind. The same holds for a Timestamp probe on the int64 age.
  row.set("count", RowValue(uint64_t{5}));
  insert(std::move(row));
  EXPECT_TRUE(ids(spec(cmp(PredicateKind::Eq, "count", ScalarValue::int64(5)))).empty());
  EXPECT_TRUE(ids(spec(cmp(PredicateKind::Eq, "age", ScalarValue::timestamp(5)))).empty());
  EXPECT_EQ(ids(spec(cmp(PredicateKind::Eq, "count", ScalarValue::uint64(5)))),
            (std::vector<int64_t>{1}));
  EXPECT_EQ(ids(spec(cmp(PredicateKind::Eq, "age", ScalarValue::int64(5)))),
            (std::vector<int64_t>{1}));
}

TEST_F(QueryExecutionTest, ResultsShareTheStoredRows) {
  insert(person({1, "a", 1}));
  auto first = db_->query(spec());
  auto second = db_->query(spec());
  ASSERT_TRUE(first.ok() && second.ok());
  ASSERT_EQ(first->size(), 1u);
  // Both results point at the same stored row object, so a query does not make its own copy of
  // each row.
  EXPECT_EQ((*first)[0].get(), (*second)[0].get());
}

TEST_F(QueryExecutionTest, ReadsTheOpenTransactionsWorkingState) {
  insert(person({1, "a", 1}));
  ASSERT_TRUE(db_->begin().ok());
  insert(person({2, "b", 2}));
  // A row inserted after begin is visible before any commit, and rollback removes it from later
  // queries.
  EXPECT_EQ(ids(spec()), (std::vector<int64_t>{1, 2}));
  db_->rollback();
  EXPECT_EQ(ids(spec()), (std::vector<int64_t>{1}));
}

TEST_F(QueryExecutionTest, ChecksLimitThenCollection) {
  QuerySpec s = spec();
  // One past the maximum fails with the same message from query, explain and open_cursor. The
  // maximum itself, 1048576, is accepted.
  s.limit = 1048577;
  EXPECT_EQ(message_of(db_->query(s)), "query error: query limit 1048577 exceeds maximum 1048576");
  EXPECT_EQ(message_of(db_->explain(s)), "query error: query limit 1048577 exceeds maximum 1048576");
  EXPECT_EQ(message_of(db_->open_cursor(s)), "query error: query limit 1048577 exceeds maximum 1048576");
  s.limit = 1048576;
  EXPECT_EQ(message_of(db_->query(s)), "ok");
  s.collection_id = 99;
  // With a valid limit, an unknown collection id is reported by query, and by open_cursor when the
  // cursor is opened.
  EXPECT_EQ(message_of(db_->query(s)), EngineError::unknown_collection(99).message());
  EXPECT_EQ(message_of(db_->open_cursor(s)), EngineError::unknown_collection(99).message());
}

TEST_F(QueryExecutionTest, IndexEntryWithoutRowFailsTheQuery) {
  Row row = person({1, "a", 1});
  row.set("email", RowValue(std::string("a@x")));
  insert(std::move(row));
  insert(person({2, "b", 1}));
  // A state whose index still names row 1 while the table has lost it.
  auto view = db_->view();
  ASSERT_TRUE(view.ok());
  // Erasing row 1 from this local EngineState leaves its by_email and by_age entries in place, so
  // index reads find an entry with no row behind it.
  EngineState damaged = view->state();
  ASSERT_TRUE(damaged.rows.erase(people_, scalar_key(ScalarValue::int64(1))));
  const std::string missing_email =
      "index \"by_email\" on collection " + std::to_string(people_) + " references missing row";

  QuerySpec s = spec(cmp(PredicateKind::Eq, "email", ScalarValue::string("a@x")));
  // The email lookup finds row 1's entry in by_email and fails with a schema error naming that
  // index.
  EXPECT_EQ(message_of(execute_query(damaged, s)), "schema error: " + missing_email);
  s.filter = cmp(PredicateKind::Gte, "age", ScalarValue::int64(0));  // a range over by_age
  // Both rows have age 1, so the range over by_age meets the dangling entry for row 1.
  EXPECT_EQ(message_of(execute_query(damaged, s)),
            "schema error: index \"by_age\" on collection " + std::to_string(people_) +
                " references missing row");
  // Opening the cursor succeeds, and the damage only shows up on the first next().
  auto cursor = open_query_cursor(damaged, spec(cmp(PredicateKind::Eq, "age", ScalarValue::int64(1))));
  ASSERT_TRUE(cursor.ok());
  EXPECT_EQ(message_of((*cursor)->next()),
            "schema error: index \"by_age\" on collection " + std::to_string(people_) +
                " references missing row");
  // A scan does not read the index.
  EXPECT_EQ(message_of(execute_query(damaged, spec())), "ok");

  // Fetching row 1 with by_email named reports the same damage. Row 2 is still in the table and
  // fetches with "ok".
  EXPECT_EQ(message_of(fetch_by_primary_key(damaged, people_, scalar_key(ScalarValue::int64(1)), "by_email")),
            "schema error: " + missing_email);
  EXPECT_EQ(message_of(fetch_by_primary_key(damaged, people_, scalar_key(ScalarValue::int64(2)), "by_email")),
            "ok");
}

// ---- Projection ---------------------------------------------------------------

TEST(ProjectionTest, KeepsRequestedPathsAndMergesNestedObjects) {
  Row row;
  row.set("id", RowValue(int64_t{1}));
  row.set("name", RowValue(std::string("n")));
  Object address;
  address.set("city", RowValue(std::string("Oslo")));
  address.set("zip", RowValue(std::string("0150")));
  address.set("street", RowValue(std::string("Main")));
  row.set("address", RowValue(address));

  Object city_and_zip;
  city_and_zip.set("city", RowValue(std::string("Oslo")));
  city_and_zip.set("zip", RowValue(std::string("0150")));
  Row expected;
  expected.set("name", RowValue(std::string("n")));
  expected.set("address", RowValue(city_and_zip));
  // name, address.city and address.zip are kept, so the address becomes a new object of just city
  // and zip, and street is left out. The paths "missing", address.nope and name.deeper (a path
  // through a string) drop out without error.
  EXPECT_EQ(project_row(row, {FieldPath::single("name"), FieldPath({"address", "city"}),
                              FieldPath::single("missing"), FieldPath({"address", "nope"}),
                              FieldPath({"name", "deeper"}), FieldPath({"address", "zip"})}),
            expected);

  // A whole object, then one of its members: the member merges into it.
  Row whole;
  whole.set("address", RowValue(address));
  EXPECT_EQ(project_row(row, {FieldPath::single("address"), FieldPath({"address", "city"})}), whole);
  // A nested member, then the whole object at one segment: replaced.
  EXPECT_EQ(project_row(row, {FieldPath({"address", "city"}), FieldPath::single("address")}), whole);
  // When no requested path exists, the result is an empty Row, not an error.
  EXPECT_EQ(project_row(row, {FieldPath::single("missing")}), Row());
}

}  // namespace
}  // namespace quill
