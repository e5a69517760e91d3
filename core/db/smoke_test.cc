/*
 * Runs one file database through a full cycle, including a transaction and a checkpoint, then
 * checks the data after a Strict reopen and again after an in-place compaction. It registers a
 * collection, inserts ten users, removes one and commits a transaction. It then checkpoints and
 * writes one more row after the checkpoint. The reopen and compaction must keep rows 5, 100 and
 * 200 and keep row 3 gone.
 */
#include <gtest/gtest.h>

#include "core/db/mod.h"
#include "core/schema_json.h"
#include "core/testing/temp_dir.h"

namespace quill {
namespace {

std::vector<FieldDef> fields(std::string_view json) {
  auto parsed = parse_fields_json(json);
  EXPECT_TRUE(parsed.ok());
  return std::move(parsed).value();
}

Row user(int64_t id, std::string name) {
  Row r;
  r.set("id", RowValue(id));
  r.set("name", RowValue(std::move(name)));
  return r;
}

class EngineSmokeTest : public TempDirTest {};

TEST_F(EngineSmokeTest, FileRoundTrip) {
  const std::string path = this->path("a.db");
  {
    auto db = Database::open_file(path, true, RecoveryMode::AutoTruncate);
    ASSERT_TRUE(db.ok()) << db.error().message();
    auto reg = (*db)->register_collection(
        "users", fields(R"([{"path":["id"],"type":"int64"},{"path":["name"],"type":"string"}])"),
        "id", {});
    ASSERT_TRUE(reg.ok()) << reg.error().message();
    // Later calls address the collection by the id 1 that this check expects.
    EXPECT_EQ(reg->first, 1u);
    for (int i = 0; i < 10; ++i) ASSERT_TRUE((*db)->insert(1, user(i, "u" + std::to_string(i))).ok());
    ASSERT_TRUE((*db)->remove(1, ScalarValue::int64(3)).ok());
    ASSERT_TRUE((*db)->begin().ok());
    ASSERT_TRUE((*db)->insert(1, user(100, "t")).ok());
    ASSERT_TRUE((*db)->commit().ok());
    auto st = (*db)->checkpoint();
    ASSERT_TRUE(st.ok()) << st.error().message();
    // This row is written after the checkpoint, so the reopen can find it only by replaying the
    // log past the checkpoint.
    ASSERT_TRUE((*db)->insert(1, user(200, "after")).ok());
  }
  // Strict recovery on reopen means the log written above must read back whole.
  auto db = Database::open_file(path, true, RecoveryMode::Strict);
  ASSERT_TRUE(db.ok()) << db.error().message();
  auto got = (*db)->get(1, ScalarValue::int64(5));
  ASSERT_TRUE(got.ok());
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, user(5, "u5"));
  EXPECT_FALSE((*db)->get(1, ScalarValue::int64(3))->has_value());
  EXPECT_TRUE((*db)->get(1, ScalarValue::int64(100))->has_value());
  EXPECT_TRUE((*db)->get(1, ScalarValue::int64(200))->has_value());
  // Compaction must keep the post-checkpoint row and must not bring back the removed one.
  auto c = (*db)->compact_in_place();
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_TRUE((*db)->get(1, ScalarValue::int64(200))->has_value());
  EXPECT_FALSE((*db)->get(1, ScalarValue::int64(3))->has_value());
}

}  // namespace
}  // namespace quill
