/*
 * Checks that each EngineError factory in the table produces an exact message and an exact details
 * map, and that the Result and Status macros pass errors up unchanged. A table of cases drives the
 * main test, pairing each constructed error with its expected text and details. Smaller tests then
 * pin down the order of details, how render_quoted escapes text, OS errors, copy behaviour, and
 * early return through QS_ASSIGN_OR_RETURN and QS_TRY.
 */
#include "core/error.h"

#include <gtest/gtest.h>

#include "core/result.h"

namespace quill {
namespace {

// One table row: an error built by a factory, the full text message() must return, and the
// details() it must equal.
struct Case {
  EngineError error;
  std::string message;
  // Most format and schema rows expect a "variant" key naming the factory. Validation and query
  // rows carry only message and path, and the not_implemented and io rows expect no details at
  // all.
  Details details;
};

// Numbers in details are decimal strings, while magic bytes appear as two-digit lowercase hex in a
// bracketed list. For example, the bad_segment_magic row built from {0, 1, 0xab, 0xff} expects
// "[00, 01, ab, ff]".
std::vector<Case> cases() {
  using A = std::array<uint8_t, 4>;
  // The two unclean_log_tail factories share one variant name. The not_cut form adds a
  // damage_offset key to the details and the refusal clause to the message, so the variant alone
  // does not tell them apart.
  return {
      {EngineError::bad_magic(A{0x54, 0x44, 0x42, 0x31}),
       "format error: bad magic bytes: expected \"TDB0\", got [54, 44, 42, 31]",
       {{"got", "[54, 44, 42, 31]"}, {"variant", "bad_magic"}}},
      {EngineError::truncated_header(5, 32), "format error: truncated header: got 5 bytes, expected 32",
       {{"expected", "32"}, {"got", "5"}, {"variant", "truncated_header"}}},
      {EngineError::unsupported_version(0, 9), "format error: unsupported format version 0.9",
       {{"major", "0"}, {"minor", "9"}, {"variant", "unsupported_version"}}},
      {EngineError::bad_superblock_checksum(), "format error: superblock checksum mismatch",
       {{"variant", "bad_superblock_checksum"}}},
      {EngineError::bad_segment_magic(A{0, 1, 0xab, 0xff}),
       "format error: bad segment magic bytes: expected \"TSG0\", got [00, 01, ab, ff]",
       {{"got", "[00, 01, ab, ff]"}, {"variant", "bad_segment_magic"}}},
      {EngineError::invalid_catalog_payload("TypeNestingTooDeep { max: 32 }"),
       "format error: invalid catalog payload: TypeNestingTooDeep { max: 32 }",
       {{"message", "TypeNestingTooDeep { max: 32 }"}, {"variant", "invalid_catalog_payload"}}},
      {EngineError::unknown_record_payload_version(9), "format error: unknown record payload version 9",
       {{"got", "9"}, {"variant", "unknown_record_payload_version"}}},
      {EngineError::unclean_log_tail("torn_tail", 8274),
       "format error: unclean log tail (strict open): torn_tail; safe truncate end offset 8274",
       {{"reason", "torn_tail"}, {"safe_end", "8274"}, {"variant", "unclean_log_tail"}}},
      {EngineError::unclean_log_tail_not_cut("torn_tail", 8274, 8300),
       "format error: unclean log tail (auto-truncate refused: whole committed groups follow the "
       "damage at offset 8300): torn_tail; safe truncate end offset 8274",
       {{"damage_offset", "8300"}, {"reason", "torn_tail"}, {"safe_end", "8274"},
        {"variant", "unclean_log_tail"}}},
      {EngineError::truncated_superblock(100, 8224),
       "format error: truncated superblock: got 100 bytes, expected 8224",
       {{"expected", "8224"}, {"got", "100"}, {"variant", "truncated_superblock"}}},
      {EngineError::bad_superblock_magic(A{0x54, 0x53, 0x42, 0x39}),
       "format error: bad superblock magic bytes: expected \"TSB0\", got [54, 53, 42, 39]",
       {{"got", "[54, 53, 42, 39]"}, {"variant", "bad_superblock_magic"}}},
      {EngineError::truncated_segment_header(7, 32),
       "format error: truncated segment header: got 7 bytes, expected 32",
       {{"expected", "32"}, {"got", "7"}, {"variant", "truncated_segment_header"}}},
      {EngineError::bad_segment_header_checksum(), "format error: segment header checksum mismatch",
       {{"variant", "bad_segment_header_checksum"}}},
      {EngineError::bad_segment_payload_checksum(), "format error: segment payload checksum mismatch",
       {{"variant", "bad_segment_payload_checksum"}}},
      {EngineError::segment_payload_past_eof(),
       "format error: segment payload extends past end of file",
       {{"variant", "segment_payload_past_eof"}}},
      {EngineError::truncated_record_payload(), "format error: truncated record payload",
       {{"variant", "truncated_record_payload"}}},
      {EngineError::record_payload_type_mismatch(),
       "format error: record payload type does not match schema",
       {{"variant", "record_payload_type_mismatch"}}},
      {EngineError::invalid_record_utf8(), "format error: invalid UTF-8 in record string",
       {{"variant", "invalid_record_utf8"}}},
      {EngineError::record_payload_unsupported_type(),
       "format error: unsupported type in record payload v1",
       {{"variant", "record_payload_unsupported_type"}}},
      {EngineError::trailing_record_payload(), "format error: trailing bytes in record payload",
       {{"variant", "trailing_record_payload"}}},
      {EngineError::invalid_txn_payload("expected 24 bytes, got 23"),
       "format error: invalid transaction marker payload: expected 24 bytes, got 23",
       {{"message", "expected 24 bytes, got 23"}, {"variant", "invalid_txn_payload"}}},
      {EngineError::invalid_checkpoint_payload("unexpected eof"),
       "format error: invalid checkpoint payload: unexpected eof",
       {{"message", "unexpected eof"}, {"variant", "invalid_checkpoint_payload"}}},
      {EngineError::unknown_collection(12), "schema error: unknown collection id 12",
       {{"id", "12"}, {"variant", "unknown_collection"}}},
      {EngineError::invalid_collection_name(), "schema error: invalid collection name",
       {{"variant", "invalid_collection_name"}}},
      {EngineError::schema_version_exhausted(),
       "schema error: schema version limit reached (u32::MAX); cannot register another schema "
       "version",
       {{"variant", "schema_version_exhausted"}}},
      {EngineError::unexpected_collection_id(3, 5),
       "schema error: unexpected collection id in catalog replay: expected 3, got 5",
       {{"expected", "3"}, {"got", "5"}, {"variant", "unexpected_collection_id"}}},
      {EngineError::primary_field_not_found("id"),
       "schema error: primary field \"id\" not found as a top-level field",
       {{"name", "id"}, {"variant", "primary_field_not_found"}}},
      {EngineError::primary_field_missing_in_schema("id"),
       "schema error: schema update must retain top-level primary field \"id\"",
       {{"name", "id"}, {"variant", "primary_field_missing_in_schema"}}},
      {EngineError::row_missing_primary("id"),
       "schema error: insert row missing primary key field \"id\"",
       {{"name", "id"}, {"variant", "row_missing_primary"}}},
      {EngineError::row_unknown_field("x"), "schema error: insert row has unknown field \"x\"",
       {{"name", "x"}, {"variant", "row_unknown_field"}}},
      {EngineError::row_missing_field("age"), "schema error: insert row missing field \"age\"",
       {{"name", "age"}, {"variant", "row_missing_field"}}},
      {EngineError::unique_index_violation(), "schema error: unique index violation",
       {{"variant", "unique_index_violation"}}},
      {EngineError::migration_required("field type changed"),
       "schema error: migration required: field type changed",
       {{"message", "field type changed"}, {"variant", "migration_required"}}},
      {EngineError::primary_key_type_mismatch(7),
       "schema error: primary key type mismatch for collection 7",
       {{"collection_id", "7"}, {"variant", "primary_key_type_mismatch"}}},
      {EngineError::invalid_field_path(), "schema error: invalid field path",
       {{"variant", "invalid_field_path"}}},
      {EngineError::unknown_collection_name("users"), "schema error: unknown collection name \"users\"",
       {{"name", "users"}, {"variant", "unknown_collection_name"}}},
      {EngineError::duplicate_collection_name("a\"b"), "schema error: duplicate collection name: \"a\\\"b\"",
       {{"name", "a\"b"}, {"variant", "duplicate_collection_name"}}},
      {EngineError::incompatible_schema_change("field removed: [\"x\"]"),
       "schema error: incompatible schema change: field removed: [\"x\"]",
       {{"message", "field removed: [\"x\"]"}, {"variant", "incompatible_schema_change"}}},
      {EngineError::index_row_missing("by_email", 3),
       "schema error: index \"by_email\" on collection 3 references missing row",
       {{"collection_id", "3"}, {"index_name", "by_email"}, {"variant", "index_row_missing"}}},
      {EngineError::no_primary_key(4),
       "schema error: collection 4 has no primary key (upgrade catalog or re-register)",
       {{"collection_id", "4"}, {"variant", "no_primary_key"}}},
      {EngineError::invalid_schema_version(2, 4), "schema error: invalid schema version: expected 2, got 4",
       {{"expected", "2"}, {"got", "4"}, {"variant", "invalid_schema_version"}}},
      {EngineError::validation({}, "missing field"), "validation error: missing field",
       {{"message", "missing field"}}},
      {EngineError::validation({"a", "b"}, "expected int64"), "validation error at a.b: expected int64",
       {{"message", "expected int64"}, {"path", "a.b"}}},
      {EngineError::nested_transaction(), "transaction error: nested transactions are not supported",
       {{"variant", "nested_transaction"}}},
      {EngineError::no_active_transaction(), "transaction error: no active transaction",
       {{"variant", "no_active_transaction"}}},
      {EngineError::query("bad"), "query error: bad", {{"message", "bad"}}},
      {EngineError::not_implemented(), "not implemented", {}},
      {EngineError::io(IoKind::UnexpectedEof, "read past end of store"),
       "i/o error: read past end of store", {}},
  };
}

// The duplicate_collection_name row shows that message and details escape differently. The message
// escapes the embedded quote through render_quoted, while the details keep the name exactly as
// given.
TEST(EngineErrorTest, MessagesAndDetailsAreExact) {
  for (const Case& c : cases()) {
    EXPECT_EQ(c.error.message(), c.message);
    // The message is streamed on failure so a mismatch names its row. The validation rows show
    // that an empty path drops both the " at " clause and the path key, while the path {"a", "b"}
    // is joined with a dot into "a.b".
    EXPECT_EQ(c.error.details(), c.details) << c.message;
  }
}

// Details must iterate in key order, so anything that prints them gets a stable sequence; here
// "got" sorts before "variant".
TEST(EngineErrorTest, DetailsIterateInKeyOrder) {
  const Details d = EngineError::unknown_record_payload_version(9).details();
  std::vector<std::string> keys;
  for (const auto& [k, v] : d) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"got", "variant"}));
}

TEST(EngineErrorTest, QuotedRenderingEscapesControlCharacters) {
  EXPECT_EQ(render_quoted("users"), "\"users\"");
  EXPECT_EQ(render_quoted("a\\b\"c"), "\"a\\\\b\\\"c\"");
  // The explicit length of 4 makes the trailing NUL part of the input instead of ending the
  // literal early.
  EXPECT_EQ(render_quoted(std::string("\n\r\t\0", 4)), "\"\\n\\r\\t\\0\"");
  EXPECT_EQ(render_quoted("\x1b\x7f"), "\"\\u{1b}\\u{7f}\"");
  EXPECT_EQ(render_quoted("\xc2\x85"), "\"\\u{85}\"");           // C1 control NEL
  EXPECT_EQ(render_quoted("caf\xc3\xa9"), "\"caf\xc3\xa9\"");      // é passes through
}

// The expected text is the C library's description of ENOENT, so this assertion depends on the
// platform's wording. An OS error keeps the raw errno, reports the Io category and has no details.
TEST(EngineErrorTest, OsErrorCarriesPlatformText) {
  const EngineError e = EngineError::os(ENOENT);
  EXPECT_EQ(e.category(), ErrorCategory::Io);
  EXPECT_EQ(e.os_errno(), ENOENT);
  EXPECT_EQ(e.message(), "i/o error: No such file or directory");
  EXPECT_TRUE(e.details().empty());
}

// After copying, reassigning the source must leave the copy's message and variant intact, so an
// EngineError behaves as a value here.
TEST(EngineErrorTest, CopiesAreIndependent) {
  EngineError a = EngineError::unknown_collection(7);
  EngineError b = a;
  a = EngineError::not_implemented();
  EXPECT_EQ(b.message(), "schema error: unknown collection id 7");
  EXPECT_TRUE(b.is(SchemaVariant::UnknownCollection));
}

// Returns an error for zero and negative input; the Result is built implicitly from either an
// EngineError or an int.
Result<int> parse_positive(int v) {
  if (v <= 0) return EngineError::query("not positive");
  return v;
}

Result<int> doubled(int v) {
  // Binds x on success. On error it returns that error from doubled at once, so the multiplication
  // never runs.
  QS_ASSIGN_OR_RETURN(int x, parse_positive(v));
  return 2 * x;
}

Status check(int v) {
  // Drops the int on success and keeps only success or failure, returning any error as this
  // Status.
  QS_TRY(parse_positive(v));
  return ok_status();
}

// doubled(4) passes 4 through and yields 8. doubled(-1) carries parse_positive's query error up
// with its message unchanged, and check(0) fails because zero is not positive.
TEST(ResultTest, MacrosPropagateErrors) {
  EXPECT_EQ(doubled(4).value(), 8);
  EXPECT_EQ(doubled(-1).error().message(), "query error: not positive");
  EXPECT_TRUE(check(1).ok());
  EXPECT_FALSE(check(0).ok());
}

}  // namespace
}  // namespace quill
