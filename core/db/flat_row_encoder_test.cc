// Rows encoded straight from their field values against the same rows
// prepared as trees: the encoder accepts exactly the rows the tree path
// accepts, with the same record payload, stored row, primary-key bytes and
// index entries, and inserting encoded rows writes the same log.
#include "core/db/flat_row_encoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/db/db_test_support.h"
#include "core/db/row_merge.h"
#include "core/record/row_generator.h"

namespace quill {
namespace {

using namespace testing_db;

// The value of a field as the encoder takes it; a member the row lacks is
// given as Null.
FlatValue flat_value_of(const RowValue* value) {
  if (!value || value->is_null()) return std::nullopt;
  const RowVariant& v = value->variant();
  switch (value->tag()) {
    case 0: return ScalarRef(std::in_place_index<0>, std::get<0>(v));
    case 1: return ScalarRef(std::in_place_index<1>, std::get<1>(v));
    case 2: return ScalarRef(std::in_place_index<2>, std::get<2>(v));
    case 3: return ScalarRef(std::in_place_index<3>, std::get<3>(v));
    case 4: return ScalarRef(std::in_place_index<4>, std::string_view(std::get<4>(v)));
    case 5: return ScalarRef(std::in_place_index<5>, BytesRef{std::get<5>(v).data});
    case 6: return ScalarRef(std::in_place_index<6>, std::get<6>(v));
    default: return ScalarRef(std::in_place_index<7>, std::get<7>(v));
  }
}

std::unique_ptr<Database> open_memory() {
  auto db = Database::open_in_memory();
  EXPECT_TRUE(db.ok()) << db.error().message();
  return db.ok() ? std::move(db).value() : nullptr;
}

std::vector<FlatValue> values_of(const FlatRowEncoder& encoder, const Row& row) {
  std::vector<FlatValue> values;
  for (const FieldDef& def : encoder.fields()) values.push_back(flat_value_of(row.find(def.path.first())));
  return values;
}

// Random flat schemas of primitive and Optional primitive fields with
// constraints that some values break, and rows of them that are sometimes
// invalid: a Null in a required field, a value of another type, a
// non-finite float key.
class FlatSchemas {
 public:
  explicit FlatSchemas(uint64_t seed) : gen_(seed) {}

  std::vector<FieldDef> schema() {
    std::vector<FieldDef> fields;
    fields.push_back(FieldDef{FieldPath::single("pk"), primitive(), {}});
    for (FieldDef& def : gen_.schema()) {
      if (def.path.first() == "pk") continue;
      FieldType type = primitive();
      if (gen_.below(3) == 0) type = FieldType::optional(type);
      def.field_type = type;
      def.constraints = constraints_for(type.unwrap_optional().tag());
      fields.push_back(std::move(def));
    }
    return fields;
  }

  std::vector<IndexDef> indexes(const std::vector<FieldDef>& fields) {
    std::vector<IndexDef> out;
    for (size_t i = 1; i < fields.size(); ++i) {
      if (gen_.below(2) == 0) continue;
      out.push_back(IndexDef{"by_" + std::to_string(i), fields[i].path,
                             gen_.below(2) ? IndexKind::Unique : IndexKind::NonUnique});
    }
    return out;
  }

  Row row(const std::vector<FieldDef>& fields) {
    Row out;
    for (const FieldDef& def : fields) {
      const int pick = gen_.below(20);
      const TypeTag tag = def.field_type.unwrap_optional().tag();
      if (pick == 0) {
        out.set(def.path.first(), RowValue(Null{}));
      } else if (pick == 1) {
        const auto other = static_cast<TypeTag>((static_cast<int>(tag) + 1 + gen_.below(7)) % 8);
        out.set(def.path.first(), RowValue(gen_.scalar(other)));
      } else if (def.field_type.is_optional() && gen_.below(3) == 0) {
        out.set(def.path.first(), RowValue(Null{}));
      } else {
        out.set(def.path.first(), RowValue(gen_.scalar(tag)));
      }
    }
    return out;
  }

 private:
  FieldType primitive() { return FieldType::primitive(static_cast<TypeTag>(gen_.below(8))); }

  std::vector<Constraint> constraints_for(TypeTag tag) {
    if (gen_.below(2) == 0) return {};
    switch (tag) {
      case TypeTag::Int64: return {Constraint::min_i64(0)};
      case TypeTag::Uint64: return {Constraint::max_u64(uint64_t{1} << 62)};
      case TypeTag::Float64: return {Constraint::min_f64(-1.0), Constraint::max_f64(1.0)};
      case TypeTag::String:
        return {gen_.below(2) ? Constraint::max_length(3) : Constraint::regex("^(a|u)")};
      case TypeTag::Bytes: return {Constraint::non_empty()};
      default: return {Constraint::min_i64(0)};  // wrong kind: refuses every value
    }
  }

  testing::RowGenerator gen_;
};

std::shared_ptr<const CollectionInfo> register_schema(Database& db, const std::vector<FieldDef>& fields,
                                                      const std::vector<IndexDef>& indexes) {
  auto registered = db.register_collection("c", fields, "pk", indexes);
  EXPECT_TRUE(registered.ok()) << registered.error().message();
  if (!registered.ok()) return nullptr;
  return db.collection_info(registered->first).value();
}

TEST(FlatRowEncoderTest, AcceptsExactlyWhatTheTreePathAcceptsWithTheSameBytes) {
  size_t accepted = 0;
  size_t refused = 0;
  for (uint64_t seed = 1; seed <= 300; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    FlatSchemas gen(seed);
    const std::vector<FieldDef> fields = gen.schema();
    auto db = open_memory();
    auto info = register_schema(*db, fields, gen.indexes(fields));
    ASSERT_TRUE(info);
    auto encoder = FlatRowEncoder::make(*info);
    ASSERT_TRUE(encoder.has_value());
    const CollectionRef ref{info.get(), &info->current(), info->current().primary_def()};

    for (int n = 0; n < 20; ++n) {
      const Row row = gen.row(fields);
      EncodedRows encoded;
      const bool took = encoder->encode(values_of(*encoder, row), encoded);
      auto prepared = prepare_row(ref, row);
      ASSERT_EQ(took, prepared.ok()) << (prepared.ok() ? "" : prepared.error().message());
      if (!took) {
        ++refused;
        EXPECT_TRUE(encoded.empty() && encoded.records.empty() && encoded.keys.empty());
        continue;
      }
      ++accepted;
      ASSERT_EQ(encoded.size(), 1u);
      const EncodedRows::Item& item = encoded.rows[0];
      EXPECT_EQ(encoded.records, prepared->record);
      EXPECT_EQ(encoded.key_of(item), prepared->primary_key_bytes);
      EXPECT_EQ(item.stored->bytes(), prepared->stored->bytes());
      std::vector<IndexEntry> entries;
      compute_index_entries(info->id, *item.stored, encoded.key_of(item), info->current().indexes,
                            IndexOp::Insert, entries);
      EXPECT_EQ(entries, prepared->inserts);
    }
  }
  // Both outcomes were seen often enough to mean something.
  EXPECT_GT(accepted, 1000u);
  EXPECT_GT(refused, 1000u);
}

TEST(FlatRowEncoderTest, TakesOnlyFlatSchemasOfPrimitiveAndOptionalPrimitiveFields) {
  struct Case {
    const char* fields;
    bool taken;
  };
  const Case cases[] = {
      {R"([{"path":["pk"],"type":"int64"},{"path":["n"],"type":{"optional":"string"}}])", true},
      {R"([{"path":["pk"],"type":"int64"},{"path":["n"],"type":{"optional":{"optional":"bool"}}}])",
       false},
      {R"([{"path":["pk"],"type":"int64"},{"path":["t"],"type":{"list":"int64"}}])", false},
      {R"([{"path":["pk"],"type":"int64"},{"path":["e"],"type":{"enum":["a"]}}])", false},
      {R"([{"path":["pk"],"type":"int64"},{"path":["a","b"],"type":"int64"}])", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    auto db = open_memory();
    auto info = register_schema(*db, fields(c.fields), {});
    ASSERT_TRUE(info);
    EXPECT_EQ(FlatRowEncoder::make(*info).has_value(), c.taken);
  }
}

// ---- Inserting encoded rows ----

class EncodedInsertTest : public ::testing::Test {
 protected:
  static constexpr const char* kFields =
      R"([{"path":["id"],"type":"int64"},{"path":["email"],"type":"string"},)"
      R"({"path":["age"],"type":{"optional":"int64"}},{"path":["score"],"type":"float64"}])";
  static constexpr const char* kIndexes =
      R"([{"name":"by_email","path":["email"],"kind":"unique"},)"
      R"({"name":"by_age","path":["age"],"kind":"index"}])";

  void SetUp() override {
    for (auto* db : {&trees_, &encoded_}) {
      *db = open_memory();
      const std::vector<FieldDef> defs = fields(kFields);
      auto registered = (*db)->register_collection("users", defs, "id", indexes(kIndexes, defs));
      ASSERT_TRUE(registered.ok());
      id_ = registered->first;
    }
  }

  static Row person(int64_t id, std::string email, std::optional<int64_t> age) {
    Row row;
    row.set("id", RowValue(id));
    row.set("email", RowValue(std::move(email)));
    row.set("age", age ? RowValue(*age) : RowValue(Null{}));
    row.set("score", RowValue(id * 0.5));
    return row;
  }

  // The rows as the binding hands them over: encoded under the current
  // schema of `db` where the encoder takes them, trees otherwise.
  EncodedRows encode(Database& db, const std::vector<Row>& rows) {
    auto info = db.collection_info(id_).value();
    auto encoder = FlatRowEncoder::make(*info);
    EncodedRows out;
    for (const Row& row : rows)
      if (!encoder || !encoder->encode(values_of(*encoder, row), out)) out.add_tree(row);
    return out;
  }

  void expect_same_databases() {
    EXPECT_EQ(image_of(*encoded_), image_of(*trees_));
    EXPECT_EQ(dump(*encoded_), dump(*trees_));
    EXPECT_TRUE(indexes_agree_with_rows(*encoded_));
  }

  std::unique_ptr<Database> trees_;
  std::unique_ptr<Database> encoded_;
  uint32_t id_ = 0;
};

TEST_F(EncodedInsertTest, AGroupWritesTheBytesOfTheTreePathAndReplaysToTheSameState) {
  std::vector<Row> first = {person(1, "a@x", 30), person(2, "b@x", std::nullopt)};
  // A replace inside the batch (row 1 again, keeping its email), and a row
  // the encoder declines (a Null score) that the tree path refuses.
  std::vector<Row> second = {person(3, "c@x", 30), person(1, "a@x", 31), person(4, "d@x", 5)};
  for (const auto& batch : {first, second}) {
    ASSERT_TRUE(trees_->insert_many(id_, batch).ok());
    ASSERT_TRUE(encoded_->insert_many_encoded(id_, encode(*encoded_, batch)).ok());
  }
  EncodedRows one = encode(*encoded_, {person(2, "e@x", 7)});
  ASSERT_FALSE(one.records.empty());
  ASSERT_TRUE(trees_->insert(id_, person(2, "e@x", 7)).ok());
  ASSERT_TRUE(encoded_->insert_encoded(id_, one, 0).ok());
  expect_same_databases();

  auto reopened = open_image(image_of(*encoded_));
  ASSERT_TRUE(reopened.ok()) << reopened.error().message();
  EXPECT_EQ(dump(**reopened), dump(*encoded_));
}

TEST_F(EncodedInsertTest, ErrorsAreTheTreePathsAndChangeNothing) {
  ASSERT_TRUE(trees_->insert_many(id_, {person(1, "a@x", 1)}).ok());
  ASSERT_TRUE(encoded_->insert_many_encoded(id_, encode(*encoded_, {person(1, "a@x", 1)})).ok());
  Row null_score = person(5, "n@x", 1);
  null_score.set("score", RowValue(Null{}));
  const std::vector<std::vector<Row>> batches = {
      {person(2, "b@x", 1), person(3, "a@x", 1)},  // takes row 1's unique email
      {person(2, "b@x", 1), null_score, person(3, "a@x", 1)},  // the first error wins
  };
  for (const auto& batch : batches) {
    const StateDump before = dump(*encoded_);
    Status from_trees = trees_->insert_many(id_, batch);
    Status from_encoded = encoded_->insert_many_encoded(id_, encode(*encoded_, batch));
    ASSERT_FALSE(from_encoded.ok());
    ASSERT_FALSE(from_trees.ok());
    EXPECT_EQ(from_encoded.error().message(), from_trees.error().message());
    EXPECT_EQ(dump(*encoded_), before);
  }
  expect_same_databases();
}

// Batches of encoded rows are applied structure by structure in key order;
// the tree path applies them row by row. Random batches over few keys and
// emails make replaces of rows from before the batch and from earlier in it,
// emails that change hands within a batch (in and against key order), ages
// set and cleared, unique conflicts, and now and then a row only the tree
// path takes. Each batch must end as the tree path ends it: the same error
// or the same state and file, and a copy of the state taken before it sees
// none of it.
TEST_F(EncodedInsertTest, RandomBatchesEndAsTheTreePathEndsThem) {
  std::mt19937 rng(20261214);
  auto chance = [&rng](int percent) { return static_cast<int>(rng() % 100) < percent; };
  size_t refused = 0;
  size_t written = 0;
  for (int round = 0; round < 150; ++round) {
    std::vector<Row> batch;
    const size_t count = rng() % 40;
    for (size_t r = 0; r < count; ++r) {
      const int64_t id = static_cast<int64_t>(rng() % 40);
      // Mostly an email of the row's own, in one of two spellings so a
      // replace may change it; now and then one another row may hold.
      const int64_t owner = chance(4) ? static_cast<int64_t>(rng() % 40) : id;
      const std::string email = "e" + std::to_string(owner) + "." + std::to_string(rng() % 2);
      const std::optional<int64_t> age =
          chance(20) ? std::nullopt : std::optional<int64_t>(static_cast<int64_t>(rng() % 6));
      Row row = person(id, email, age);
      if (chance(2)) row.set("score", RowValue(Null{}));  // declined, and refused
      batch.push_back(std::move(row));
    }
    // A copy of the state shares every node with it.
    auto view = encoded_->view();
    ASSERT_TRUE(view.ok());
    const EngineState snapshot = view->state();
    const StateDump state_before = dump(snapshot);
    Status from_trees = trees_->insert_many(id_, batch);
    Status from_encoded = encoded_->insert_many_encoded(id_, encode(*encoded_, batch));
    ASSERT_EQ(from_encoded.ok(), from_trees.ok()) << "round " << round;
    if (!from_trees.ok()) {
      EXPECT_EQ(from_encoded.error().message(), from_trees.error().message()) << "round " << round;
      ++refused;
    } else {
      written += !batch.empty();
    }
    EXPECT_EQ(dump(snapshot), state_before) << "round " << round;
    expect_same_databases();
    ASSERT_FALSE(::testing::Test::HasFailure()) << "round " << round;
  }
  // Both outcomes are exercised.
  EXPECT_GT(refused, 10u);
  EXPECT_GT(written, 10u);
  auto reopened = open_image(image_of(*encoded_));
  ASSERT_TRUE(reopened.ok()) << reopened.error().message();
  EXPECT_EQ(dump(**reopened), dump(*encoded_));
}

TEST_F(EncodedInsertTest, RowsEncodedUnderAnEarlierSchemaVersionArePreparedAsTrees) {
  const std::vector<Row> refused = {person(2, "b@x", 2), person(1, "a@x", 1)};
  const std::vector<Row> taken = {person(3, "c@x", 3), person(4, "d@x", 4)};
  EncodedRows stale_refused = encode(*encoded_, refused);
  EncodedRows stale_taken = encode(*encoded_, taken);
  ASSERT_FALSE(stale_refused.records.empty());
  ASSERT_FALSE(stale_taken.records.empty());
  // Version 2 makes age required with a bound, and adds an optional field.
  const char* v2 =
      R"([{"path":["id"],"type":"int64"},{"path":["email"],"type":"string"},)"
      R"({"path":["age"],"type":"int64","constraints":[{"min_i64":2}]},)"
      R"({"path":["score"],"type":"float64"},{"path":["note"],"type":{"optional":"string"}}])";
  for (auto* db : {&trees_, &encoded_}) {
    const std::vector<FieldDef> defs = fields(v2);
    ASSERT_TRUE((*db)->register_schema_version(id_, defs, indexes(kIndexes, defs), true).ok());
  }
  // Row 1 now breaks the new bound: both paths refuse the batch alike.
  Status from_trees = trees_->insert_many(id_, refused);
  Status from_encoded = encoded_->insert_many_encoded(id_, std::move(stale_refused));
  ASSERT_FALSE(from_trees.ok());
  ASSERT_FALSE(from_encoded.ok());
  EXPECT_EQ(from_encoded.error().message(), from_trees.error().message());

  ASSERT_TRUE(trees_->insert_many(id_, taken).ok());
  ASSERT_TRUE(encoded_->insert_many_encoded(id_, std::move(stale_taken)).ok());
  expect_same_databases();
}

}  // namespace
}  // namespace quill
