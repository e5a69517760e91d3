#include "core/record/packed_row.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/record/row_generator.h"

namespace quill {
namespace {

// Every path that leads somewhere in `value`, below `prefix`, plus paths
// that step into scalars, lists and missing members (which lead nowhere).
void collect_paths(const RowValue& value, std::vector<std::string> prefix,
                   std::vector<FieldPath>& out) {
  out.emplace_back(prefix);
  std::vector<std::string> missing = prefix;
  missing.push_back("missing");
  out.emplace_back(missing);
  if (!value.is_object()) return;
  for (const auto& [name, member] : value.object()) {
    std::vector<std::string> next = prefix;
    next.push_back(name);
    collect_paths(member, next, out);
  }
}

std::vector<FieldPath> paths_of(const Row& row) {
  std::vector<FieldPath> out;
  out.push_back(FieldPath::single("missing"));
  out.push_back(FieldPath::single(""));
  for (const auto& [name, member] : row) collect_paths(member, {name}, out);
  return out;
}

TEST(PackedRow, GeneratedRowsRoundTripAndWalkAsTheirTrees) {
  for (uint64_t seed = 1; seed <= 300; ++seed) {
    SCOPED_TRACE(seed);
    testing::RowGenerator gen(seed);
    const std::vector<FieldDef> schema = gen.schema();
    for (int i = 0; i < 5; ++i) {
      const Row row = gen.row(schema);
      const RowPtr packed = pack_row(row);
      ASSERT_TRUE(packed);
      EXPECT_EQ(packed->unpack(), row);
      EXPECT_EQ(packed->members().size(), row.size());

      for (const FieldPath& path : paths_of(row)) {
        SCOPED_TRACE(path.joined());
        const RowValue* tree = value_at_path(row, path);
        const PackedValue view = value_at_path(*packed, path);
        ASSERT_EQ(view.present(), tree != nullptr);
        if (!tree) continue;
        EXPECT_EQ(view.tag(), tree->tag());
        EXPECT_EQ(view.unpack(), *tree);
        if (tree->is_scalar()) {
          EXPECT_EQ(to_scalar(view.scalar()), *as_scalar(*tree));
        }
      }
    }
  }
}

TEST(PackedRow, KeepsScalarBitsAndLengthsExactly) {
  Row row;
  row.set("nan", RowValue(-std::numeric_limits<double>::quiet_NaN()));
  row.set("neg_zero", RowValue(-0.0));
  row.set("min", RowValue(std::numeric_limits<int64_t>::min()));
  row.set("max", RowValue(std::numeric_limits<uint64_t>::max()));
  row.set("empty", RowValue(std::string()));
  row.set("long", RowValue(std::string(70000, 'x')));  // a three-byte length
  row.set("nul", RowValue(Bytes{std::string("\0a\0", 3)}));
  row.set("t", RowValue(Timestamp{-1}));
  row.set("empty_list", RowValue(List{}));
  row.set("empty_object", RowValue(Object{}));
  const RowPtr packed = pack_row(row);
  EXPECT_EQ(packed->unpack(), row);

  const double nan = std::get<double>(packed->find("nan").scalar());
  EXPECT_TRUE(std::isnan(nan));
  EXPECT_TRUE(std::signbit(nan));
  EXPECT_TRUE(std::signbit(std::get<double>(packed->find("neg_zero").scalar())));
  EXPECT_EQ(std::get<std::string_view>(packed->find("long").scalar()).size(), 70000u);
  EXPECT_EQ(std::get<BytesRef>(packed->find("nul").scalar()).data, std::string_view("\0a\0", 3));
  EXPECT_EQ(packed->find("empty_list").list().size(), 0u);
  EXPECT_EQ(packed->find("empty_object").object().size(), 0u);
  // A member after a long value is still found.
  EXPECT_EQ(std::get<int64_t>(packed->find("min").scalar()), std::numeric_limits<int64_t>::min());
  EXPECT_FALSE(packed->find("mid").present());
}

TEST(PackedRow, EmptyRowAndSharedReferences) {
  const RowPtr empty = pack_row(Row{});
  EXPECT_EQ(empty->members().size(), 0u);
  EXPECT_EQ(empty->unpack(), Row{});

  Row row;
  row.set("a", RowValue(int64_t{1}));
  RowPtr first = pack_row(row);
  RowPtr second = first;
  EXPECT_EQ(first.get(), second.get());
  first = RowPtr();
  EXPECT_TRUE(first == nullptr);
  EXPECT_EQ(*second, row);
}

}  // namespace
}  // namespace quill
