/*
 * Tests the cursor executor over an "items" collection whose rank field has a non-unique index,
 * mostly by comparing a cursor's ids with a prefix of its own unlimited result or with the
 * materialising query's ids. The cases cover tie-breaking and missing ranks, limits on both sides
 * of one run's entries, unordered production order, an unusable spill directory, state captured
 * when the cursor opens, and a very long text sort key. Each test has its own temporary directory,
 * which `cursor_ids` passes as the spill directory unless a case names another.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/db/engine_test_support.h"
#include "core/query/execute.h"
#include "core/testing/error_text.h"
#include "core/testing/temp_dir.h"

namespace quill {
namespace {

using testing_support::open_memory;
using testing_support::schema;

// "items": id (int64, primary), rank (optional int64, non-unique "by_rank"),
// label (optional string).
constexpr std::string_view kItemFields =
    R"([{"path":["id"],"type":"int64"},{"path":["rank"],"type":{"optional":"int64"}},)"
    R"({"path":["label"],"type":{"optional":"string"}}])";
constexpr std::string_view kItemIndexes = R"([{"name":"by_rank","path":["rank"],"kind":"non_unique"}])";

class QueryCursorTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    db_ = open_memory();
    ASSERT_NE(db_, nullptr);
    auto s = schema(kItemFields, kItemIndexes);
    auto reg = db_->register_collection("items", s.fields, "id", s.indexes);
    ASSERT_TRUE(reg.ok()) << reg.error().message();
    // The registration result's first member is the collection id that every insert and QuerySpec
    // below uses.
    items_ = reg->first;
  }

  // A rank of nullopt or an empty label leaves that field out of the row, which is how the tests
  // make a row's order value missing.
  void insert(int64_t id, std::optional<int64_t> rank, std::string label = {}) {
    Row row;
    row.set("id", RowValue(id));
    if (rank) row.set("rank", RowValue(*rank));
    if (!label.empty()) row.set("label", RowValue(std::move(label)));
    auto inserted = db_->insert(items_, std::move(row));
    ASSERT_TRUE(inserted.ok()) << inserted.error().message();
  }

  QuerySpec ordered(SortDirection direction, std::optional<uint64_t> limit = std::nullopt) const {
    QuerySpec s;
    s.collection_id = items_;
    s.order = OrderTerm{FieldPath::single("rank"), direction};
    s.limit = limit;
    return s;
  }

  // The ids the cursor yields, or the error's description.
  Result<std::vector<int64_t>> cursor_ids(const QuerySpec& s, SpillOptions spill = {}) const {
    // Defaulting to the test's own folder keeps the spill file out of the platform's temporary
    // directory, so the emptiness checks below look at the right place.
    if (spill.directory.empty()) spill.directory = dir();
    QS_ASSIGN_OR_RETURN(std::unique_ptr<QueryCursor> cursor, db_->open_cursor(s, spill));
    std::vector<int64_t> out;
    while (true) {
      QS_ASSIGN_OR_RETURN(std::optional<RowPtr> row, cursor->next());
      if (!row) return out;
      out.push_back(std::get<int64_t>((*row)->unpack().find("id")->variant()));
    }
  }

  // Runs the same spec through the materialising query as the reference; a failed query records a
  // test failure and yields no ids.
  std::vector<int64_t> materialised_ids(const QuerySpec& s) const {
    auto rows = db_->query(s);
    EXPECT_TRUE(rows.ok());
    std::vector<int64_t> out;
    if (rows.ok())
      for (const RowPtr& row : *rows) out.push_back(std::get<int64_t>(row->unpack().find("id")->variant()));
    return out;
  }

  std::unique_ptr<Database> db_;
  uint32_t items_ = 0;
};

TEST_F(QueryCursorTest, TiesBreakByPrimaryKeyBytesAndMissingValuesGoLast) {
  // Little-endian key bytes: 1 (01 00 ..) < 3 (03 00 ..) < -2 (FE FF ..).
  insert(3, 20);
  insert(1, 20);
  insert(-2, 20);
  insert(5, std::nullopt);
  insert(4, 10);
  auto asc = cursor_ids(ordered(SortDirection::Asc));
  ASSERT_TRUE(asc.ok()) << asc.error().message();
  // Ascending: id 4 (rank 10) first, then the three rank-20 rows by key bytes, and id 5, which has
  // no rank, last.
  EXPECT_EQ(*asc, (std::vector<int64_t>{4, 1, 3, -2, 5}));
  auto desc = cursor_ids(ordered(SortDirection::Desc));
  ASSERT_TRUE(desc.ok());
  // Descending negates the whole comparison, so the missing rank comes first and the rank-20 ties
  // reverse as well.
  EXPECT_EQ(*desc, (std::vector<int64_t>{5, -2, 3, 1, 4}));
  // The materialising executor breaks the same ties by primary-key value.
  EXPECT_EQ(materialised_ids(ordered(SortDirection::Asc)), (std::vector<int64_t>{4, -2, 1, 3, 5}));

  // These limits are within one run's entries, so they go through the in-memory selection; each
  // must equal that prefix of the full descending order, and limit 9, above the five rows, keeps
  // all five.
  for (uint64_t limit : {0, 1, 4, 5, 9}) {
    auto limited = cursor_ids(ordered(SortDirection::Desc, limit));
    ASSERT_TRUE(limited.ok());
    std::vector<int64_t> expected = *desc;
    expected.resize(std::min<size_t>(limit, expected.size()));
    EXPECT_EQ(*limited, expected) << limit;
  }
}

TEST_F(QueryCursorTest, OrderedOverManyRunsMatchesTheMaterialisedOrder) {
  // Distinct ranks, so both executors give one order; 2048 rows make one run
  // and 2049 two, 5000 three.
  for (int64_t id = 0; id < 5000; ++id) insert(id, (id * 7919) % 5000);
  // Because 7919 shares no factor with 5000, the ranks are a permutation of 0 to 4999 (id 1 gets
  // 2919, id 2 gets 838); limit 2048 takes the in-memory selection, while 2049 and 5000 take the
  // external sort.
  for (uint64_t limit : {2048, 2049, 5000}) {
    for (SortDirection direction : {SortDirection::Asc, SortDirection::Desc}) {
      QuerySpec s = ordered(direction, limit);
      auto got = cursor_ids(s);
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, materialised_ids(s)) << limit;
    }
  }
  // Through the index, with a residual filter.
  QuerySpec s = ordered(SortDirection::Desc);
  s.filter = Predicate::all_of(
      {Predicate::comparison(PredicateKind::Gte, FieldPath::single("rank"), ScalarValue::int64(100)),
       Predicate::comparison(PredicateKind::Lt, FieldPath::single("id"), ScalarValue::int64(3000))});
  auto got = cursor_ids(s);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, materialised_ids(s));
  // The external sorts' runs lived in an unlinked file, so the spill directory is still empty
  // afterwards.
  EXPECT_TRUE(std::filesystem::is_empty(dir()));
}

TEST_F(QueryCursorTest, UnorderedCursorYieldsProductionOrderUpToTheLimit) {
  for (int64_t id = 0; id < 10; ++id) insert(id, id % 3);
  QuerySpec s;
  s.collection_id = items_;
  s.filter = Predicate::comparison(PredicateKind::Eq, FieldPath::single("rank"), ScalarValue::int64(1));
  auto all = cursor_ids(s);
  ASSERT_TRUE(all.ok());
  // Ranks cycle 0, 1, 2, so rank 1 matches ids 1, 4 and 7, yielded in the order they were
  // produced.
  EXPECT_EQ(*all, (std::vector<int64_t>{1, 4, 7}));
  // With limit 2 the production callback stops after the second row.
  s.limit = 2;
  auto two = cursor_ids(s);
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(*two, (std::vector<int64_t>{1, 4}));
}

TEST_F(QueryCursorTest, WithoutATemporaryDirectoryOnlyOrderedCursorsOverRowsFail) {
  const SpillOptions nowhere{path("absent")};
  QuerySpec none = ordered(SortDirection::Asc);
  none.filter = Predicate::comparison(PredicateKind::Eq, FieldPath::single("rank"), ScalarValue::int64(1));
  // An ordered query without a limit uses the external sort; with no matching row it succeeds even
  // though its spill store is unavailable.
  auto empty = cursor_ids(none, nowhere);
  ASSERT_TRUE(empty.ok()) << empty.error().message();
  EXPECT_TRUE(empty->empty());

  insert(1, 1);
  // With one matching row, the external sort needs its file and fails.
  EXPECT_EQ(message_of(cursor_ids(ordered(SortDirection::Asc), nowhere)),
            "query error: spill store unavailable");
  QuerySpec unordered;
  unordered.collection_id = items_;
  // Unordered cursors and the materialising query never create a spill store, so they still return
  // the row.
  auto rows = cursor_ids(unordered, nowhere);
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(*rows, (std::vector<int64_t>{1}));
  EXPECT_EQ(materialised_ids(ordered(SortDirection::Asc)), (std::vector<int64_t>{1}));

  // A failed cursor keeps failing.
  auto cursor = db_->open_cursor(ordered(SortDirection::Asc), nowhere);
  ASSERT_TRUE(cursor.ok());
  // Opening succeeds because the spill store is created only on the first `next`; that error is
  // then kept and returned again.
  EXPECT_EQ(message_of((*cursor)->next()), "query error: spill store unavailable");
  EXPECT_EQ(message_of((*cursor)->next()), "query error: spill store unavailable");
}

TEST_F(QueryCursorTest, CursorKeepsItsStateAndLeavesNoFileBehind) {
  for (int64_t id = 0; id < 3000; ++id) insert(id, 3000 - id);
  auto cursor = db_->open_cursor(ordered(SortDirection::Asc), SpillOptions{dir()});
  ASSERT_TRUE(cursor.ok());
  auto first = (*cursor)->next();
  ASSERT_TRUE(first.ok() && first->has_value());
  // Rank is 3000 - id, so id 2999 has the lowest rank, 1; 3000 rows with no limit take the
  // external sort.
  EXPECT_EQ(std::get<int64_t>((**first)->unpack().find("id")->variant()), 2999);
  EXPECT_TRUE(std::filesystem::is_empty(dir()));  // the spill file is already unlinked
  // Later changes to the handle do not reach the open cursor.
  ASSERT_TRUE(db_->remove(items_, ScalarValue::int64(2998)).ok());
  auto second = (*cursor)->next();
  ASSERT_TRUE(second.ok() && second->has_value());
  EXPECT_EQ(std::get<int64_t>((**second)->unpack().find("id")->variant()), 2998);
}

TEST_F(QueryCursorTest, ALimitWithinOneRunGivesTheSpilledOrdersFirstRows) {
  // Many ties, rows without a rank and negative keys: the in-memory
  // selection must agree with the head of the external sort's full order.
  for (int64_t id = -300; id < 2700; ++id)
    insert(id, id % 11 == 0 ? std::nullopt : std::optional<int64_t>((id * 37) % 23));
  // The loop above gives ranks from -22 to 22, since a negative id leaves a negative remainder (id
  // -1 gets -14), and ids divisible by 11, 0 included, have no rank; the through_index cases add
  // this filter for ranks 4 to 8.
  const Predicate rank_range = Predicate::all_of(
      {Predicate::comparison(PredicateKind::Gte, FieldPath::single("rank"), ScalarValue::int64(4)),
       Predicate::comparison(PredicateKind::Lt, FieldPath::single("rank"), ScalarValue::int64(9))});
  for (bool through_index : {false, true}) {
    for (SortDirection direction : {SortDirection::Asc, SortDirection::Desc}) {
      QuerySpec all = ordered(direction);
      if (through_index) all.filter = rank_range;
      // The unlimited query uses the external sort, and the head of its order is the reference for
      // every limit below.
      auto full = cursor_ids(all);
      ASSERT_TRUE(full.ok()) << full.error().message();
      // All of these limits are within one run's entries, so they go through the in-memory
      // selection or, when the plan allows, the in-order index walk.
      for (uint64_t limit : {1, 2, 130, 131, 2047, 2048}) {
        QuerySpec s = all;
        s.limit = limit;
        auto got = cursor_ids(s);
        ASSERT_TRUE(got.ok()) << got.error().message();
        std::vector<int64_t> expected = *full;
        expected.resize(std::min<size_t>(limit, expected.size()));
        EXPECT_EQ(*got, expected) << limit << " " << through_index;
      }
    }
  }
}

TEST_F(QueryCursorTest, ALimitWithinOneRunNeedsNoSpillFile) {
  for (int64_t id = 0; id < 50; ++id) insert(id, 50 - id);
  const SpillOptions nowhere{path("absent")};
  auto got = cursor_ids(ordered(SortDirection::Asc, 3), nowhere);
  ASSERT_TRUE(got.ok()) << got.error().message();
  // Rank is 50 - id, so ascending starts at id 49; three rows are kept in memory and the absent
  // directory is never touched.
  EXPECT_EQ(*got, (std::vector<int64_t>{49, 48, 47}));
  // Past one run's entries the external sort still needs its file.
  EXPECT_EQ(message_of(cursor_ids(ordered(SortDirection::Asc, 2049), nowhere)),
            "query error: spill store unavailable");
}

TEST_F(QueryCursorTest, OrdersByTheLargestStorableText) {
  // A label of 16777216 bytes; label has no index, so the cursor sorts by the stored sort key of
  // this value.
  insert(1, 1, std::string(16777216, 'z'));
  insert(2, 2, "a");
  insert(3, 3);
  QuerySpec s;
  s.collection_id = items_;
  s.order = OrderTerm{FieldPath::single("label"), SortDirection::Desc};
  auto got = cursor_ids(s);
  ASSERT_TRUE(got.ok()) << got.error().message();
  // Descending puts the row without a label first, then the long run of 'z' before "a".
  EXPECT_EQ(*got, (std::vector<int64_t>{3, 1, 2}));
}

}  // namespace
}  // namespace quill
