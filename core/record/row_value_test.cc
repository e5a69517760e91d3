/*
 * Tests the row value model: Object members kept sorted by the raw bytes of their names, path
 * lookup and path assignment through nested Objects, conversion of a RowValue to a ScalarValue,
 * bit-exact equality at any depth, FieldPath construction, and FieldType equality and depth. Most
 * tests build rows by hand with Object::set and compare them with expected trees. fixture_row
 * gives a shared nested row holding an Object, a List, a Null and scalars, so each kind of
 * non-Object step on a path can be tried. The helpers path and names only shorten the test bodies.
 */
#include "core/record/row_value.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "core/record/field_type.h"

namespace quill {
namespace {

// Wraps the segments through the FieldPath constructor rather than FieldPath::make, so no result
// has to be unwrapped in the tests.
FieldPath path(std::vector<std::string> segments) { return FieldPath(std::move(segments)); }

// Collects member names in iteration order, which is how the tests observe the order an Object
// keeps.
std::vector<std::string> names(const Object& object) {
  std::vector<std::string> out;
  for (const auto& [name, value] : object) out.push_back(name);
  return out;
}

// {"a": {"b": 1, "l": [{"x": 1}], "n": null}, "top": 5}
Row fixture_row() {
  // Each level is filled before it is moved into its parent; 'a' holds one member of each kind a
  // path can stop at: a scalar, a List and a Null.
  Object inner_element;
  inner_element.set("x", int64_t{1});
  List list;
  list.items.push_back(RowValue(std::move(inner_element)));
  Object a;
  a.set("b", int64_t{1});
  a.set("l", std::move(list));
  a.set("n", Null{});
  Row row;
  row.set("a", std::move(a));
  row.set("top", int64_t{5});
  return row;
}

// set replaces the value of a name already present, so the duplicate 'a' in the first loop leaves
// five members, not six.
TEST(RowObject, KeepsMembersInByteOrderOfNames) {
  Object object;
  // The names come unsorted and with 'a' twice; the expected order puts upper case before lower
  // case and the name starting with byte 0xC3 last, because names compare as unsigned bytes and
  // 0xC3 is above every ASCII letter.
  for (const char* name : {"b", "\xC3\xA9", "a", "B", "ab", "a"}) object.set(name, int64_t{1});
  EXPECT_EQ(names(object), (std::vector<std::string>{"B", "a", "ab", "b", "\xC3\xA9"}));

  // Setting an existing name changes its value in place and keeps the count at five.
  object.set("a", int64_t{2});
  ASSERT_NE(object.find("a"), nullptr);
  EXPECT_EQ(*object.find("a"), RowValue(int64_t{2}));
  EXPECT_EQ(object.size(), 5u);

  // Out-of-order pushes fall back to a sorted insert.
  object.push_sorted("c", Null{});
  // 'A' sorts before every present name, so this push cannot be an append at the end and must go
  // through the sorted insert at the front.
  object.push_sorted("A", Null{});
  // A second push of 'c' must replace rather than duplicate: the expected names list 'c' once and
  // find returns the later value, 3.
  object.push_sorted("c", int64_t{3});
  EXPECT_EQ(names(object), (std::vector<std::string>{"A", "B", "a", "ab", "b", "c", "\xC3\xA9"}));
  EXPECT_EQ(*object.find("c"), RowValue(int64_t{3}));

  // erase reports whether a member was removed, so the second call on the same name returns false.
  EXPECT_TRUE(object.erase("ab"));
  EXPECT_FALSE(object.erase("ab"));
  EXPECT_EQ(object.find("ab"), nullptr);
}

// value_at_path descends only through Objects: it returns whatever value the last segment names,
// of any kind, and nullptr once a step would have to go into a Null, a List or a scalar, or a name
// is absent.
TEST(RowPath, ValueAtPathWalksObjectsOnly) {
  const Row row = fixture_row();
  struct Case {
    std::vector<std::string> segments;
    std::optional<uint8_t> tag;  // the tag of the value found, if any
  };
  // Expected tags are RowValue tags: 1 for Int64, 8 for Null, 9 for List, 10 for Object.
  const std::vector<Case> cases = {
      {{"top"}, 1},
      {{"a", "b"}, 1},
      {{"a"}, 10},
      {{"a", "n"}, 8},             // a Null is returned as such
      {{"a", "l"}, 9},             // and so is a List
      {{"a", "l", "x"}, {}},       // but a List is not walked through
      {{"a", "n", "x"}, {}},       // nor a Null
      {{"top", "x"}, {}},          // nor a scalar
      {{"a", "missing"}, {}},
      {{"missing"}, {}},
      {{"A"}, {}},                 // names match exactly
  };
  for (const Case& c : cases) {
    // One loop runs all cases, so each failure is labelled with its dotted path.
    SCOPED_TRACE(path(c.segments).joined());
    const RowValue* found = value_at_path(row, path(c.segments));
    // Presence is asserted first, so the optional tag is read below only when a value is expected.
    ASSERT_EQ(found != nullptr, c.tag.has_value());
    if (found) {
      EXPECT_EQ(found->tag(), *c.tag);
    }
  }

  // scalar_at_path narrows further: it yields a value only when the path ends at one of the eight
  // scalar kinds, so paths ending at a Null, a List or an Object all give nullopt.
  EXPECT_EQ(scalar_at_path(row, path({"a", "b"})), ScalarValue::int64(1));
  EXPECT_EQ(scalar_at_path(row, path({"a", "n"})), std::nullopt);
  EXPECT_EQ(scalar_at_path(row, path({"a", "l"})), std::nullopt);
  EXPECT_EQ(scalar_at_path(row, path({"a"})), std::nullopt);
}

// set_at_path creates missing Objects along the path, adds to existing ones and replaces a value
// already at the full path. The expected tree adds city before geo, the reverse of the calls, and
// still compares equal because Object keeps members sorted.
TEST(RowPath, SetAtPathCreatesIntermediateObjects) {
  Row row;
  ASSERT_TRUE(set_at_path(row, path({"address", "geo", "lat"}), 1.5).ok());
  ASSERT_TRUE(set_at_path(row, path({"address", "city"}), std::string("Oslo")).ok());
  // The third call overwrites lat with 2.5 instead of failing or adding a second member.
  ASSERT_TRUE(set_at_path(row, path({"address", "geo", "lat"}), 2.5).ok());  // replaces
  ASSERT_TRUE(set_at_path(row, path({"id"}), int64_t{7}).ok());

  Object geo;
  geo.set("lat", 2.5);
  Object address;
  address.set("city", std::string("Oslo"));
  address.set("geo", std::move(geo));
  Row expected;
  expected.set("address", std::move(address));
  expected.set("id", int64_t{7});
  EXPECT_EQ(row, expected);
}

// For a scalar, a Null and a List, appending the segment 'x' makes the path step through a
// non-Object, which must fail with RecordPayloadTypeMismatch; an empty path fails with
// InvalidFieldPath instead.
TEST(RowPath, SetAtPathFailsThroughANonObject) {
  for (const char* member : {"top", "a.n", "a.l"}) {
    SCOPED_TRACE(member);
    // A fresh fixture for each case, so a change made by one case is not seen by the next.
    Row row = fixture_row();
    std::vector<std::string> segments;
    // Splits the dotted name at each '.': 'a.n' gives 'a' then 'n'; when find returns npos, substr
    // takes the whole rest as the last segment and the loop stops.
    for (std::string_view rest = member;;) {
      const size_t dot = rest.find('.');
      segments.emplace_back(rest.substr(0, dot));
      if (dot == std::string_view::npos) break;
      rest.remove_prefix(dot + 1);
    }
    segments.push_back("x");
    const Status status = set_at_path(row, path(segments), int64_t{1});
    ASSERT_FALSE(status.ok());
    EXPECT_TRUE(status.error().is(FormatVariant::RecordPayloadTypeMismatch));
  }
  Row row;
  // FieldPath() is used because FieldPath::make refuses an empty path, as a later test checks.
  const Status empty = set_at_path(row, FieldPath(), int64_t{1});
  ASSERT_FALSE(empty.ok());
  EXPECT_TRUE(empty.error().is(SchemaVariant::InvalidFieldPath));
}

// Each scalar kind goes into a RowValue and back with the same numeric tag, so the first eight
// RowValue alternatives line up with TypeTag; Null, List and Object give nullopt.
TEST(RowValueConversion, AsScalarKeepsTheTagAndRefusesComposites) {
  const std::vector<ScalarValue> scalars = {
      ScalarValue::boolean(true),  ScalarValue::int64(-3),         ScalarValue::uint64(3),
      ScalarValue::float64(-0.0),  ScalarValue::string("s"),      ScalarValue::bytes("b"),
      ScalarValue::uuid({1, 2}),   ScalarValue::timestamp(-3),
  };
  for (const ScalarValue& s : scalars) {
    const RowValue v(s);
    // The RowValue tag is a raw uint8_t while ScalarValue::tag returns a TypeTag, hence the cast.
    EXPECT_EQ(v.tag(), static_cast<uint8_t>(s.tag()));
    EXPECT_EQ(as_scalar(v), s);
  }
  EXPECT_EQ(as_scalar(RowValue(Null{})), std::nullopt);
  EXPECT_EQ(as_scalar(RowValue(List{})), std::nullopt);
  EXPECT_EQ(as_scalar(RowValue(Object{})), std::nullopt);
}

// Equality is structural and bit-based, unlike compare: NaN equals itself and -0.0 differs from
// +0.0, and this must hold inside nested Lists and Objects too.
TEST(RowValueEquality, ComparesFloatBitsAtAnyDepth) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(RowValue(nan), RowValue(nan));
  EXPECT_NE(RowValue(-0.0), RowValue(0.0));

  // wrap puts the double two levels deep, in a List inside an Object, so the recursive comparison
  // is tested and not only the top level.
  auto wrap = [](double d) {
    List list;
    list.items.push_back(RowValue(d));
    Object object;
    object.set("l", std::move(list));
    return RowValue(std::move(object));
  };
  EXPECT_EQ(wrap(nan), wrap(nan));
  EXPECT_NE(wrap(-0.0), wrap(0.0));
  // Int64 and Timestamp hold the same number but differ in tag, so they are unequal; an empty
  // Object is likewise not a Null.
  EXPECT_NE(RowValue(int64_t{1}), RowValue(Timestamp{1}));
  EXPECT_NE(RowValue(Null{}), RowValue(Object{}));
}

// make refuses an empty segment list and any empty segment; joined puts '.' between segments, and
// is_single holds only for a one-segment path with that name.
TEST(RowFieldPath, MakeRefusesEmptyPathsAndSegments) {
  EXPECT_FALSE(FieldPath::make({}).ok());
  EXPECT_FALSE(FieldPath::make({"a", ""}).ok());
  EXPECT_FALSE(FieldPath::make({""}).ok());
  auto made = FieldPath::make({"address", "city"});
  ASSERT_TRUE(made.ok());
  EXPECT_EQ(made->joined(), "address.city");
  EXPECT_TRUE(FieldPath::single("id").is_single("id"));
  // 'address.city' starts with 'address' but has two segments, so is_single is false.
  EXPECT_FALSE(made->is_single("address"));
}

// FieldType equality recurses into inner types, child names, child constraints and enum labels;
// labels compare in order, so the same labels reversed are unequal.
TEST(FieldTypeEquality, ComparesRecursively) {
  const FieldType i64 = FieldType::primitive(TypeTag::Int64);
  const FieldType u64 = FieldType::primitive(TypeTag::Uint64);
  // Builds a FieldDef with a one-segment path and, by default, no constraints.
  auto child = [](const char* name, FieldType type, std::vector<Constraint> constraints = {}) {
    return FieldDef{FieldPath::single(name), std::move(type), std::move(constraints)};
  };
  EXPECT_EQ(FieldType::optional(FieldType::list(i64)), FieldType::optional(FieldType::list(i64)));
  EXPECT_NE(FieldType::optional(i64), FieldType::optional(u64));
  EXPECT_NE(FieldType::optional(i64), FieldType::list(i64));
  EXPECT_EQ(FieldType::object({child("a", i64)}), FieldType::object({child("a", i64)}));
  EXPECT_NE(FieldType::object({child("a", i64)}), FieldType::object({child("b", i64)}));
  EXPECT_NE(FieldType::object({child("a", i64)}),
            FieldType::object({child("a", i64, {Constraint::min_i64(0)})}));
  EXPECT_NE(FieldType::enumeration({"x", "y"}), FieldType::enumeration({"y", "x"}));
  EXPECT_EQ(FieldType::enumeration({"x", "y"}), FieldType::enumeration({"x", "y"}));
}

// depth counts one per Optional, List or Object wrapping: 32 alternating wrappings give 32; in the
// object, b adds an Optional and a List around t for 34, and the Object itself makes 35.
TEST(FieldTypeDepth, CountsEveryNestingStep) {
  FieldType t = FieldType::primitive(TypeTag::String);
  EXPECT_EQ(t.depth(), 0u);
  // Alternates the two wrappers, starting with List at i = 0, so the outermost wrapper of t (i =
  // 31) is an Optional.
  for (int i = 0; i < 32; ++i) t = (i % 2) ? FieldType::optional(t) : FieldType::list(t);
  EXPECT_EQ(t.depth(), 32u);
  const FieldType object = FieldType::object(
      {FieldDef{FieldPath::single("a"), FieldType::primitive(TypeTag::Bool), {}},
       FieldDef{FieldPath::single("b"), FieldType::optional(FieldType::list(t)), {}}});
  EXPECT_EQ(object.depth(), 35u);
  // Because t's outermost wrapper is already an Optional, the two sides are equal only if
  // unwrap_optional strips stacked Optional layers, not just one: both sides reduce to the List
  // under those layers.
  EXPECT_EQ(FieldType::optional(FieldType::optional(t)).unwrap_optional(), t.unwrap_optional());
}

}  // namespace
}  // namespace quill
