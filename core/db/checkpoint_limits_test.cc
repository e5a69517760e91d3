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
  EXPECT_EQ(checkpoint_payload_length(*content), encode_checkpoint(12345, *content).size());
  EXPECT_EQ(checkpoint_payload_length(CheckpointContent{}), encode_checkpoint(0, {}).size());
}

TEST(CheckpointLimitsTest, ContentBeyondWhatReadersAcceptIsRefused) {
  const uint64_t max_count = kMaxCheckpointEntries;
  auto refusal = [](const CheckpointContent& content) {
    Status checked = check_checkpoint_limits(content);
    EXPECT_FALSE(checked.ok());
    if (checked.ok()) return std::string();
    EXPECT_TRUE(checked.error().is(FormatVariant::InvalidCheckpointPayload));
    return checked.error().message();
  };
  const std::string prefix = "format error: invalid checkpoint payload: cannot write checkpoint: ";

  CheckpointContent content;
  content.rows.assign(max_count, std::string());
  EXPECT_TRUE(check_checkpoint_limits(content).ok());
  content.rows.emplace_back();
  EXPECT_EQ(refusal(content), prefix + "row count 1048577 exceeds maximum 1048576");

  content = CheckpointContent();
  content.catalog_entries.assign(max_count + 1, std::string());
  EXPECT_EQ(refusal(content), prefix + "catalog entry count 1048577 exceeds maximum 1048576");

  content = CheckpointContent();
  content.index_entries.assign(max_count + 1, IndexEntry{});
  EXPECT_EQ(refusal(content), prefix + "index entry count 1048577 exceeds maximum 1048576");

  // One row filling the payload to exactly 64 MiB, then one byte more.
  content = CheckpointContent();
  content.rows.emplace_back(kMaxSegmentPayload - checkpoint_payload_length(CheckpointContent{}) - 4, 'r');
  EXPECT_EQ(checkpoint_payload_length(content), kMaxSegmentPayload);
  EXPECT_TRUE(check_checkpoint_limits(content).ok());
  content.rows.back().push_back('r');
  EXPECT_EQ(refusal(content), prefix + "payload length 67108865 exceeds maximum 67108864");
}

}  // namespace
}  // namespace quill
