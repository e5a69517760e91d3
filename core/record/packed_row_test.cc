#include "core/record/packed_row.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/record/payload.h"
#include "core/record/row_generator.h"
#include "core/testing/error_text.h"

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

// A version-2 record decoded straight into the packed form gives the bytes
// of packing the row tree that the tree decoder gives with the primary
// field set, and fails where the tree decoder fails, with the same error, on
// every cut-short or damaged copy of the payload. One scratch serves every
// row of a schema, and switches between two schemas that both live.
TEST(PackedRow, DecodingARecordStraightIntoThePackedFormMatchesTheTreeDecoder) {
  const std::vector<FieldDef> other = {
      FieldDef{FieldPath::single("zz"), FieldType::primitive(TypeTag::Int64), {}},
      FieldDef{FieldPath::single("a"), FieldType::primitive(TypeTag::String), {}}};
  // Positions of the cuts and damaged bytes: every one in the head, where
  // the fixed fields are, then a sample through the values.
  // Every other seed keeps only the fields whose values are copied straight
  // (primitives and Optionals of primitives), damaged at every byte.
  bool flat_only = false;
  auto positions = [&flat_only](size_t size) {
    std::vector<size_t> out;
    for (size_t at = 0; at < size; at += at < 40 || flat_only ? 1 : 7) out.push_back(at);
    return out;
  };
  for (uint64_t seed = 1; seed <= 240; ++seed) {
    SCOPED_TRACE(seed);
    PackedDecodeScratch scratch;
    testing::RowGenerator gen(seed);
    std::vector<FieldDef> schema = gen.schema();
    flat_only = seed % 2 == 0;
    if (flat_only)
      std::erase_if(schema, [](const FieldDef& def) {
        const FieldType& type = def.field_type.is_optional() ? def.field_type.inner()
                                                             : def.field_type;
        return !type.is_primitive();
      });
    // The primary key: a generated primitive field, else one added in the
    // middle, so it sorts among the others.
    std::string primary_name = "m";
    FieldType primary_type = FieldType::primitive(TypeTag::Int64);
    for (const FieldDef& def : schema)
      if (def.field_type.is_primitive() && def.field_type.tag() != TypeTag::Float64) {
        primary_name = def.path.first();
        primary_type = def.field_type;
        break;
      }
    if (primary_name == "m" && std::none_of(schema.begin(), schema.end(), [](const FieldDef& d) {
          return d.path.first() == "m";
        }))
      schema.insert(schema.begin() + static_cast<long>(schema.size() / 2),
                    FieldDef{FieldPath::single("m"), primary_type, {}});
    if (std::none_of(schema.begin(), schema.end(),
                     [&](const FieldDef& d) { return d.path.first() == primary_name; }))
      continue;

    for (int i = 0; i < 4; ++i) {
      Row row = gen.row(schema);
      const RowValue* pk_value = row.find(primary_name);
      ScalarValue pk = pk_value && as_scalar(*pk_value) ? *as_scalar(*pk_value)
                                                       : ScalarValue::int64(seed * 10 + i);
      if (pk.tag() != primary_type.tag()) continue;
      std::vector<RecordEntry> entries;
      const RowValue null;
      bool complete = true;
      for (const FieldDef* def : body_fields(kRecordVersionPositional, schema, primary_name)) {
        const RowValue* value = row.find(def->path.first());
        if (!value && !def->field_type.is_optional()) complete = false;
        entries.emplace_back(def, value ? value : &null);
      }
      if (!complete) continue;
      const RecordOp op = i == 3 ? RecordOp::Delete : RecordOp::Insert;
      auto payload = encode_record(kRecordVersionPositional, 7, 1, op, pk, primary_type, entries);
      if (!payload.ok()) continue;  // a value the writer refuses

      // The scratch has just served another schema.
      Row other_row;
      other_row.set("a", RowValue(std::string("x")));
      other_row.set("zz", RowValue(int64_t{5}));
      const RowValue other_a = RowValue(std::string("x"));
      const std::vector<RecordEntry> other_entries = {{&other[1], &other_a}};
      auto other_payload = encode_record(kRecordVersionPositional, 7, 1, RecordOp::Insert,
                                         ScalarValue::int64(5), other[0].field_type, other_entries);
      ASSERT_TRUE(other_payload.ok());
      auto other_packed = decode_record_packed(*other_payload, other[0].field_type, "zz", other,
                                               scratch);
      ASSERT_TRUE(other_packed.ok()) << other_packed.error().message();
      EXPECT_EQ(other_packed->row->bytes(), pack_row(other_row)->bytes());

      auto tree = decode_record(*payload, primary_type, primary_name, schema);
      ASSERT_TRUE(tree.ok()) << tree.error().message();
      auto packed = decode_record_packed(*payload, primary_type, primary_name, schema, scratch);
      ASSERT_TRUE(packed.ok()) << packed.error().message();
      EXPECT_EQ(packed->op, tree->op);
      EXPECT_EQ(packed->primary_key, tree->primary_key);
      if (op == RecordOp::Delete) {
        EXPECT_FALSE(packed->row);
      } else {
        Row stored = std::move(tree->fields);
        stored.set(primary_name, RowValue(tree->primary_key));
        ASSERT_TRUE(packed->row);
        EXPECT_EQ(packed->row->bytes(), pack_row(stored)->bytes());
      }

      // Every shorter payload, and each byte changed, fails or decodes alike.
      for (size_t cut : positions(payload->size())) {
        const std::string_view part(payload->data(), cut);
        ASSERT_EQ(outcome(decode_record_packed(part, primary_type, primary_name, schema, scratch)),
                  outcome(decode_record(part, primary_type, primary_name, schema)))
            << "cut at " << cut;
      }
      for (size_t at : positions(payload->size())) {
        std::string damaged = *payload;
        damaged[at] = static_cast<char>(damaged[at] ^ 0x41);
        auto a = decode_record_packed(damaged, primary_type, primary_name, schema, scratch);
        auto b = decode_record(damaged, primary_type, primary_name, schema);
        ASSERT_EQ(outcome(a), outcome(b)) << "byte " << at;
        if (a.ok() && a->row) {
          Row stored = std::move(b->fields);
          stored.set(primary_name, RowValue(b->primary_key));
          EXPECT_EQ(a->row->bytes(), pack_row(stored)->bytes()) << "byte " << at;
        }
      }
    }
  }
}

// Every reader gives the same answers on a row decoded straight from its
// record (shaped, in the scratch's arena, Int64s short) as on the row tree
// packed with its names inline: members, paths, tags, scalars, equality.
// The decoded rows outlive the scratch and its arena, and are dropped out
// of order, so a block freed early or never shows under the sanitizers.
TEST(PackedRow, RowsDecodedFromRecordsReadAsTheirTrees) {
  std::vector<RowPtr> kept;
  for (uint64_t seed = 1; seed <= 200; ++seed) {
    SCOPED_TRACE(seed);
    testing::RowGenerator gen(seed);
    std::vector<FieldDef> schema = gen.schema();
    std::erase_if(schema, [](const FieldDef& def) { return def.path.first() == "pk"; });
    schema.insert(schema.begin(), FieldDef{FieldPath::single("pk"),
                                           FieldType::primitive(TypeTag::Int64), {}});
    PackedDecodeScratch scratch;
    for (int i = 0; i < 6; ++i) {
      Row row = gen.row(schema);
      const ScalarValue pk = ScalarValue::int64(static_cast<int64_t>(seed) * (i % 2 ? -977 : 31) + i);
      row.set("pk", RowValue(pk));
      std::vector<RecordEntry> entries;
      const RowValue null;
      bool complete = true;
      for (const FieldDef* def : body_fields(kRecordVersionPositional, schema, "pk")) {
        const RowValue* value = row.find(def->path.first());
        if (!value && !def->field_type.is_optional()) complete = false;
        entries.emplace_back(def, value ? value : &null);
      }
      if (!complete) continue;
      auto payload = encode_record(kRecordVersionPositional, 7, 1, RecordOp::Insert, pk,
                                   schema[0].field_type, entries);
      if (!payload.ok()) continue;
      auto decoded = decode_record_packed(*payload, schema[0].field_type, "pk", schema, scratch);
      ASSERT_TRUE(decoded.ok()) << decoded.error().message();
      const RowPtr shaped = decoded->row;
      const RowPtr inline_names = pack_row(decoded->row->unpack());
      ASSERT_NE(shaped->shape(), nullptr);
      ASSERT_EQ(inline_names->shape(), nullptr);

      // Absent optional members are stored as Null, so compare against the
      // tree the decoder gives.
      const Row tree = shaped->unpack();
      EXPECT_EQ(*inline_names, tree);
      EXPECT_TRUE(*shaped == *inline_names);
      EXPECT_TRUE(*inline_names == *shaped);
      EXPECT_EQ(shaped->bytes(), inline_names->bytes());

      std::vector<std::string> names;
      for (const auto& member : shaped->members()) names.emplace_back(member.name);
      std::vector<std::string> tree_names;
      for (const auto& [name, value] : tree) tree_names.push_back(name);
      EXPECT_EQ(names, tree_names);
      EXPECT_EQ(shaped->members().size(), tree.size());

      for (const FieldPath& path : paths_of(tree)) {
        SCOPED_TRACE(path.joined());
        const RowValue* expected = value_at_path(tree, path);
        const PackedValue view = value_at_path(*shaped, path);
        ASSERT_EQ(view.present(), expected != nullptr);
        if (!expected) continue;
        EXPECT_EQ(view.tag(), expected->tag());
        EXPECT_EQ(view.unpack(), *expected);
        if (expected->is_scalar()) {
          EXPECT_EQ(to_scalar(view.scalar()), *as_scalar(*expected));
        }
      }

      // A row that differs in one value is unequal in either form.
      Row changed = tree;
      changed.set("pk", RowValue(int64_t{std::get<1>(pk.variant()) + 1}));
      EXPECT_FALSE(*shaped == *pack_row(changed));
      if (i % 3 == 0) kept.push_back(shaped);
    }
  }
  // Drop every other kept row, then read the rest: their blocks must live.
  for (size_t i = 0; i < kept.size(); i += 2) kept[i] = RowPtr();
  for (const RowPtr& row : kept)
    if (row) {
      EXPECT_EQ(*row, row->unpack());
    }
}

// One scratch decoding records of several field lists in turn (more than
// the arena fills blocks for at once) gives every row its own names and
// values, and the rows live on after the scratch, whichever go first.
TEST(PackedRow, RowsOfAlternatingFieldListsKeepTheirNamesAndValues) {
  std::vector<std::vector<FieldDef>> lists;
  for (int k = 0; k < 6; ++k)
    lists.push_back({FieldDef{FieldPath::single("id"), FieldType::primitive(TypeTag::Int64), {}},
                     FieldDef{FieldPath::single("f" + std::to_string(k)),
                              FieldType::primitive(TypeTag::String), {}}});
  std::vector<std::pair<RowPtr, Row>> rows;
  {
    PackedDecodeScratch scratch;
    for (int i = 0; i < 3000; ++i) {
      const auto& list = lists[static_cast<size_t>(i % 6)];
      const RowValue text(std::string(static_cast<size_t>(i % 40), 'a' + static_cast<char>(i % 6)));
      const std::vector<RecordEntry> entries = {{&list[1], &text}};
      auto payload = encode_record(kRecordVersionPositional, 7, 1, RecordOp::Insert,
                                   ScalarValue::int64(i), list[0].field_type, entries);
      ASSERT_TRUE(payload.ok());
      auto decoded = decode_record_packed(*payload, list[0].field_type, "id", list, scratch);
      ASSERT_TRUE(decoded.ok()) << decoded.error().message();
      Row expected;
      expected.set("id", RowValue(int64_t{i}));
      expected.set(list[1].path.first(), text);
      rows.emplace_back(decoded->row, std::move(expected));
    }
  }
  for (size_t i = 0; i < rows.size(); i += 3) rows[i].first = RowPtr();
  for (const auto& [row, expected] : rows)
    if (row) {
      ASSERT_EQ(row->unpack(), expected);
    }
}

// Int64s take fewer bytes when small, and every value reads back, at the
// edges of each varint length, in the row tree's form and decoded from a
// record (whose Int64 bytes are copied on the straight path).
TEST(PackedRow, Int64sOfEveryMagnitudeReadBack) {
  const int64_t min = std::numeric_limits<int64_t>::min();
  const int64_t max = std::numeric_limits<int64_t>::max();
  const std::vector<int64_t> values = {0,    1,     -1,    63,       64,       -64,
                                       -65,  8191,  8192,  -8193,    1 << 20,  -(1 << 20),
                                       max,  min,   max - 1, min + 1, 1LL << 62, -(1LL << 62)};
  const std::vector<FieldDef> schema = {
      FieldDef{FieldPath::single("id"), FieldType::primitive(TypeTag::Int64), {}},
      FieldDef{FieldPath::single("n"), FieldType::primitive(TypeTag::Int64), {}},
      FieldDef{FieldPath::single("o"), FieldType::optional(FieldType::primitive(TypeTag::Int64)),
               {}}};
  PackedDecodeScratch scratch;
  for (const int64_t v : values) {
    SCOPED_TRACE(v);
    Row row;
    row.set("id", RowValue(v));
    row.set("n", RowValue(~v));
    row.set("o", RowValue(v));
    const RowPtr packed = pack_row(row);
    EXPECT_EQ(packed->unpack(), row);
    EXPECT_EQ(std::get<int64_t>(packed->find("o").scalar()), v);
    EXPECT_EQ(packed->find("id").tag(), static_cast<uint8_t>(TypeTag::Int64));

    const RowValue n = *row.find("n");
    const RowValue o = *row.find("o");
    const std::vector<RecordEntry> entries = {{&schema[1], &n}, {&schema[2], &o}};
    auto payload = encode_record(kRecordVersionPositional, 7, 1, RecordOp::Insert,
                                 ScalarValue::int64(v), schema[0].field_type, entries);
    ASSERT_TRUE(payload.ok());
    auto decoded = decode_record_packed(*payload, schema[0].field_type, "id", schema, scratch);
    ASSERT_TRUE(decoded.ok()) << decoded.error().message();
    EXPECT_EQ(decoded->row->unpack(), row);
    EXPECT_EQ(std::get<int64_t>(decoded->row->find("id").scalar()), v);
    EXPECT_EQ(std::get<int64_t>(decoded->row->find("n").scalar()), ~v);
  }
  // Small values are shorter than the eight bytes of the record.
  Row small;
  small.set("a", RowValue(int64_t{5}));
  Row large;
  large.set("a", RowValue(max));
  EXPECT_LT(pack_row(small)->bytes().size() + 8, pack_row(large)->bytes().size());
}

// Rows of a schema that decoding alone keeps valid skip validation, so the
// schemas that need it must be told apart.
TEST(PackedRow, RowsNeedValidationUnlessEveryFieldIsAPlainPrimitive) {
  const FieldType int64 = FieldType::primitive(TypeTag::Int64);
  const FieldType text = FieldType::primitive(TypeTag::String);
  const FieldDef id{FieldPath::single("id"), int64, {}};
  struct Case {
    const char* name;
    std::vector<FieldDef> fields;
    FieldType primary_type;
    bool always_valid;
  };
  const std::vector<Case> cases = {
      {"primitives and optional primitives",
       {id, {FieldPath::single("a"), text, {}},
        {FieldPath::single("b"), FieldType::optional(FieldType::primitive(TypeTag::Float64)), {}}},
       int64, true},
      {"a constraint", {id, {FieldPath::single("a"), text, {Constraint::non_empty()}}}, int64, false},
      {"an enum", {id, {FieldPath::single("a"), FieldType::enumeration({"x"}), {}}}, int64, false},
      {"a list", {id, {FieldPath::single("a"), FieldType::list(text), {}}}, int64, false},
      {"a nested path", {id, {FieldPath({"a", "b"}), text, {}}}, int64, false},
      {"a repeated name", {id, {FieldPath::single("a"), text, {}}, {FieldPath::single("a"), text, {}}},
       int64, false},
      {"a float primary key", {{FieldPath::single("id"), FieldType::primitive(TypeTag::Float64), {}}},
       FieldType::primitive(TypeTag::Float64), false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(decoded_rows_always_valid(c.fields, "id", c.primary_type), c.always_valid) << c.name;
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
