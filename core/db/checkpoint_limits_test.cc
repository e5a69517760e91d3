/*
 * Checks that checkpoint_payload_length gives the exact encoded size, and that
 * plan_checkpoint_parts splits a checkpoint into parts that are contiguous, stay within the limits
 * and encode to their planned lengths. It also checks that an item too large for a part of its own
 * is refused with the exact error text. The first two tests build their content from an in-memory
 * database with an indexed string field. The third builds raw rows by hand, both at small limits
 * and at the real 64 MiB bound.
 */
#include "core/db/checkpoint_limits.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/db/engine_test_support.h"

namespace quill {
namespace {

using namespace testing_support;

TEST(CheckpointLimitsTest, PayloadLengthIsTheEncodedLength) {
  std::unique_ptr<Database> db = open_memory();
  Schema s = schema(R"([{"path":["id"],"type":"int64"},{"path":["name"],"type":"string"}])",
                    R"([{"name":"by_name","path":["name"],"kind":"index"}])");
  ASSERT_TRUE(db->register_collection("users", s.fields, "id", s.indexes).ok());
  ASSERT_TRUE(db->register_schema_version(1, s.fields, s.indexes, true).ok());
  for (int64_t i = 0; i < 20; ++i)
    ASSERT_TRUE(db->insert(1, row({{"id", RowValue(i)}, {"name", RowValue(std::string(i, 'n'))}})).ok());
  auto content = build_checkpoint_content(db->view()->state());
  ASSERT_TRUE(content.ok());
  ASSERT_EQ(content->catalog_entries.size(), 2u);
  ASSERT_EQ(content->index_entries.size(), 20u);
  // The replay-from offset has a fixed width, so any offset, here 12345, gives the same length;
  // the empty content gives just the fixed bytes.
  EXPECT_EQ(checkpoint_payload_length(*content), encode_checkpoint(12345, *content).size());
  EXPECT_EQ(checkpoint_payload_length(CheckpointContent{}), encode_checkpoint(0, {}).size());
}

// Parts cover the content in order, each within the limits, and their
// payload lengths are those of their encodings.
TEST(CheckpointLimitsTest, ContentIsCutIntoPartsWithinTheLimits) {
  std::unique_ptr<Database> db = open_memory();
  Schema s = schema(R"([{"path":["id"],"type":"int64"},{"path":["name"],"type":"string"}])",
                    R"([{"name":"by_name","path":["name"],"kind":"index"}])");
  ASSERT_TRUE(db->register_collection("users", s.fields, "id", s.indexes).ok());
  ASSERT_TRUE(db->register_schema_version(1, s.fields, s.indexes, true).ok());
  for (int64_t i = 0; i < 30; ++i)
    ASSERT_TRUE(db->insert(1, row({{"id", RowValue(i)}, {"name", RowValue(std::string(i, 'n'))}})).ok());
  auto content = build_checkpoint_content(db->view()->state());
  ASSERT_TRUE(content.ok());
  const uint64_t whole = checkpoint_payload_length(*content);

  struct Case {
    uint64_t max_entries;
    uint64_t max_payload_bytes;
    size_t parts;  // 0: more than one, any number
  };
  // The second case fits exactly: 30 rows and 30 index entries in exactly `whole` bytes. Lowering
  // either bound by one must then force at least two parts.
  for (const Case c : {Case{kMaxCheckpointEntries, kMaxSegmentPayload, 1}, Case{30, whole, 1},
                       Case{29, whole, 0}, Case{30, whole - 1, 0}, Case{1, kMaxSegmentPayload, 0},
                       Case{7, 300, 0}, Case{1000, 200, 0}}) {
    SCOPED_TRACE(std::to_string(c.max_entries) + " entries, " + std::to_string(c.max_payload_bytes) +
                 " bytes");
    auto parts = plan_checkpoint_parts(*content, CheckpointLimits{c.max_entries, c.max_payload_bytes});
    ASSERT_TRUE(parts.ok()) << parts.error().message();
    if (c.parts == 1) {
      ASSERT_EQ(parts->size(), 1u);
      EXPECT_EQ((*parts)[0].payload_length, whole);
      continue;
    }
    ASSERT_GE(parts->size(), 2u);
    // The first part must begin where a default range ends, and each later part where the one
    // before it ended. After the loop, the last ends must reach the full list sizes.
    CheckpointRange covered;
    for (size_t i = 0; i < parts->size(); ++i) {
      const CheckpointPart& part = (*parts)[i];
      const CheckpointRange& r = part.range;
      EXPECT_EQ(r.catalog_begin, covered.catalog_end);
      EXPECT_EQ(r.rows_begin, covered.rows_end);
      EXPECT_EQ(r.index_begin, covered.index_end);
      covered = r;
      EXPECT_LE(r.catalog_end - r.catalog_begin, c.max_entries);
      EXPECT_LE(r.rows_end - r.rows_begin, c.max_entries);
      EXPECT_LE(r.index_end - r.index_begin, c.max_entries);
      // The part number and part count go into the encoding, so the planned length must match an
      // encoding that holds them.
      const std::string encoded = encode_checkpoint_part(7, i, parts->size(), *content, r);
      EXPECT_EQ(encoded.size(), part.payload_length);
      EXPECT_LE(encoded.size(), c.max_payload_bytes);
      auto decoded = decode_checkpoint_part(encoded);
      ASSERT_TRUE(decoded.ok()) << decoded.error().message();
      EXPECT_EQ(decoded->part, i);
      EXPECT_EQ(decoded->part_count, parts->size());
      EXPECT_EQ(decoded->body.rows.size(), r.rows_end - r.rows_begin);
    }
    EXPECT_EQ(covered.catalog_end, content->catalog_entries.size());
    EXPECT_EQ(covered.rows_end, content->rows.size());
    EXPECT_EQ(covered.index_end, content->index_entries.size());
  }
}

TEST(CheckpointLimitsTest, ItemLargerThanAnyPartIsRefused) {
  const std::string prefix = "format error: invalid checkpoint payload: cannot write checkpoint: ";
  CheckpointContent content;
  content.rows = {std::string(10, 'a'), std::string(100, 'b')};
  // A part's fixed bytes are 36; the second row needs 104 more.
  auto refused = plan_checkpoint_parts(content, CheckpointLimits{10, 139});
  // With 139 bytes the whole payload, 28 + 14 + 104 = 146, is too long, so the content is cut into
  // parts. The first row fills part 0 to 36 + 14 = 50. The second row would bring it to 154, so it
  // starts part 1, where 36 + 104 = 140 still exceeds 139.
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().is(FormatVariant::InvalidCheckpointPayload));
  EXPECT_EQ(refused.error().message(), prefix + "payload length 140 exceeds maximum 139");
  auto fits = plan_checkpoint_parts(content, CheckpointLimits{10, 140});
  ASSERT_TRUE(fits.ok()) << fits.error().message();
  EXPECT_EQ(fits->size(), 2u);

  // At the real bounds: one row filling a single segment's payload to
  // exactly 64 MiB stays one segment; one byte more needs parts, and alone
  // in a part it does not fit.
  content = CheckpointContent();
  // The row's length is 64 MiB minus the 28 fixed bytes and its 4-byte length prefix, so the whole
  // payload is exactly 67108864.
  content.rows.emplace_back(kMaxSegmentPayload - checkpoint_payload_length(CheckpointContent{}) - 4, 'r');
  EXPECT_EQ(checkpoint_payload_length(content), kMaxSegmentPayload);
  auto one = plan_checkpoint_parts(content);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->size(), 1u);
  content.rows.back().push_back('r');
  auto too_long = plan_checkpoint_parts(content);
  ASSERT_FALSE(too_long.ok());
  // The row alone in a part needs 36 + 4 + 67108833 = 67108873 bytes, the fixed bytes of a part
  // being 8 more than those of a whole checkpoint.
  EXPECT_EQ(too_long.error().message(), prefix + "payload length 67108873 exceeds maximum 67108864");
}

}  // namespace
}  // namespace quill
