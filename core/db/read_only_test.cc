// Handles opened read-only, attached to a writer of this process or reading
// the file themselves, refuse every write with the module's read-only error
// before anything reaches the file.
#include <gtest/gtest.h>

#include <functional>

#include "core/db/db_test_support.h"
#include "core/store/file_ops.h"
#include "core/testing/temp_dir.h"

namespace quill {
namespace {

using namespace testing_db;

class ReadOnlyHandleTest : public TempDirTest {
 protected:
  std::string db_path() const { return path("ro.db"); }
  // When the read fails, the failure is recorded and an empty string comes back, so the
  // comparisons that follow fail instead of crashing.
  std::string file_bytes() {
    auto bytes = read_whole_file(db_path());
    EXPECT_TRUE(bytes.ok());
    return bytes.ok() ? *bytes : std::string();
  }
  std::unique_ptr<Database> open(bool writable) {
    // Writable opens may cut a damaged tail; read-only opens use Strict, which refuses an unclean
    // tail rather than trying to change the file.
    auto db = Database::open_file(db_path(), writable,
                                  writable ? RecoveryMode::AutoTruncate : RecoveryMode::Strict);
    EXPECT_TRUE(db.ok()) << db.error().message();
    return db.ok() ? std::move(db).value() : nullptr;
  }
};

template <class T>
Status status_of(const Result<T>& result) {
  if (result.ok()) return ok_status();
  return result.error();
}

struct WriteCase {
  const char* name;
  std::function<Status(Database&)> write;
};

const std::vector<WriteCase>& write_cases() {
  // Built once on first use. Each case reaches a different write entry point of the handle.
  static const std::vector<WriteCase> cases = {
      {"insert", [](Database& db) { return db.insert(1, user(5, "e@x", 1)); }},
      {"delete", [](Database& db) { return db.remove(1, ScalarValue::int64(1)); }},
      {"register collection",
       [](Database& db) {
         return status_of(db.register_collection("more", fields(kUserFields), "id", {}));
       }},
      {"register schema version",
       [](Database& db) {
         auto defs = fields(kUserFields);
         auto idx = indexes(kUserIndexes, defs);
         return status_of(db.register_schema_version(1, defs, idx, false));
       }},
      {"forced schema version",
       [](Database& db) {
         return status_of(db.register_schema_version(1, fields(kUserFields), {}, true));
       }},
      {"backfill", [](Database& db) {
         return db.backfill_field_at_path(1, FieldPath::single("note"), RowValue(std::string("n")));
       }},
      {"rebuild indexes", [](Database& db) { return db.rebuild_indexes(1); }},
      {"checkpoint", [](Database& db) { return db.checkpoint(); }},
      {"transaction", [](Database& db) -> Status {
         // If begin itself is refused, that error is returned at once. Otherwise the insert's
         // error is reported first and the commit's only when the insert succeeded.
         QS_TRY(db.begin());
         Status inserted = db.insert(1, user(6, "f@x", 1));
         Status committed = db.commit();
         return inserted.ok() ? committed : inserted;
       }},
  };
  return cases;
}

TEST_F(ReadOnlyHandleTest, EveryWriteIsRefusedBeforeItReachesTheFile) {
  std::unique_ptr<Database> writer = open(true);
  ASSERT_NE(writer, nullptr);
  register_users(*writer);
  ASSERT_TRUE(writer->insert(1, user(1, "a@x", 10)).ok());

  // The attached pass must run first, while the writer is still open. Resetting the writer before
  // the second pass makes that reader open the file on its own.
  for (const bool attached : {true, false}) {
    SCOPED_TRACE(attached ? "attached to the writer" : "reading the file");
    if (!attached) writer.reset();
    std::unique_ptr<Database> reader = open(false);
    ASSERT_NE(reader, nullptr);
    ASSERT_EQ(reader->is_attached(), attached);
    // The bytes and the state are captured once per reader, so every case is compared against the
    // same baseline and any change left by an earlier case shows up.
    const std::string before = file_bytes();
    const StateDump state = dump(*reader);
    for (const WriteCase& c : write_cases()) {
      SCOPED_TRACE(c.name);
      Status refused = c.write(*reader);
      ASSERT_FALSE(refused.ok());
      EXPECT_EQ(refused.error().category(), ErrorCategory::Io);
      EXPECT_EQ(refused.error().io_kind(), IoKind::PermissionDenied);
      EXPECT_EQ(refused.error().message(), "i/o error: database opened read-only");
      // A refused begin or commit must leave no transaction open on the reader.
      EXPECT_FALSE(reader->in_transaction());
      EXPECT_EQ(dump(*reader), state);
      EXPECT_TRUE(file_bytes() == before) << "the file changed";
    }
    // Reads still work.
    EXPECT_TRUE(reader->get(1, ScalarValue::int64(1))->has_value());
  }
}

// A read-only open never writes, so it cannot lay out a new image in an
// empty file: it refuses the file as too short for a header and leaves it
// empty; a writable open then makes it a database.
TEST_F(ReadOnlyHandleTest, AnEmptyFileIsRefusedAsATruncatedHeaderAndLeftEmpty) {
  // The file exists but holds zero bytes.
  ASSERT_TRUE(write_whole_file(db_path(), "").ok());
  auto refused = Database::open_file(db_path(), false, RecoveryMode::Strict);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "format error: truncated header: got 0 bytes, expected " +
                std::to_string(kFileHeaderSize));
  EXPECT_EQ(file_bytes(), "");
  // Only after the writable open has laid out an image can a read-only open succeed on the same
  // file.
  EXPECT_TRUE(open(true));
  EXPECT_TRUE(open(false));
}

}  // namespace
}  // namespace quill
