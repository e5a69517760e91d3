/*
 * Tests validate_row and the pattern checks through tables of cases. Each test builds a field list
 * with small helpers, edits a known-good row per case, and compares the result with an expected
 * path and message via expect_outcome. Flat and path-addressed schemas get separate tables because
 * validation.cc sends them to different procedures. Path-addressed schemas report unknown and
 * missing fields as schema errors naming a dotted path rather than as Validation errors.
 * Constraint tables cover each kind's message and its type mismatch, and the last test drives the
 * shared regex cache from several threads at once.
 */
#include "core/validation.h"
#include "core/schema/pattern_check.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/schema/regex_cache.h"

namespace quill {
namespace {

using Segments = std::vector<std::string>;

FieldType prim(TypeTag tag) { return FieldType::primitive(tag); }
FieldType opt(FieldType t) { return FieldType::optional(std::move(t)); }

// Constraints default to none, so a definition that needs only a path and a type passes two
// arguments.
FieldDef field(Segments path, FieldType type, std::vector<Constraint> constraints = {}) {
  return FieldDef{FieldPath(std::move(path)), std::move(type), std::move(constraints)};
}

// The order of `members` does not decide iteration order. The "first unknown in name order" case
// sets zz before b and still expects b to be reported.
Row row_of(std::vector<std::pair<std::string, RowValue>> members) {
  Row row;
  for (auto& [name, value] : members) row.set(name, std::move(value));
  return row;
}

List list_of(std::vector<RowValue> items) { return List{std::move(items)}; }

// Every helper-based test uses "id" as the primary key with this Int64 type, so check_primary
// always accepts it.
const FieldType kIdType = prim(TypeTag::Int64);

// Both procedures skip the "id" definition and the "id" member, so the key's own value is never
// type-checked here.
Status validate(const std::vector<FieldDef>& fields, const Row& row) {
  return validate_row(fields, "id", kIdType, row);
}

// Empty `message`: the row must pass. Otherwise a Validation error with
// exactly this path and message.
void expect_outcome(const Status& s, const Segments& path, const std::string& message,
                    const std::string& label) {
  // On success, s.error() is evaluated only if the expectation fails, so a passing status never
  // has its error read.
  if (message.empty()) {
    EXPECT_TRUE(s.ok()) << label << ": " << s.error().message();
    return;
  }
  // ASSERT returns from this helper only. A failing case is reported, and the calling loop still
  // goes on to the next case.
  ASSERT_FALSE(s.ok()) << label;
  ASSERT_EQ(s.error().category(), ErrorCategory::Validation) << label << ": " << s.error().message();
  // A list index appears as its decimal text among the segments, so the third element of scores is
  // {"scores", "2"}.
  EXPECT_EQ(s.error().validation_path(), path) << label;
  EXPECT_EQ(s.error().text(), message) << label;
}

// ---- primary key ----

TEST(ValidationPrimaryKey, RefusesNonPrimitiveTypeAndNonFiniteFloat) {
  const std::vector<FieldDef> fields = {field({"id"}, prim(TypeTag::Float64))};
  const double inf = std::numeric_limits<double>::infinity();
  // NaN, +infinity and -infinity are each refused. The path is empty because check_primary reports
  // with no segments.
  for (double bad : {std::nan(""), inf, -inf}) {
    Status s = validate_row(fields, "id", prim(TypeTag::Float64), row_of({{"id", bad}}));
    expect_outcome(s, {}, "primary key float must be finite (not NaN or infinity)", "float key");
  }
  // -0.0 is finite, so std::isfinite passes it and the sign of zero is not refused.
  EXPECT_TRUE(validate_row(fields, "id", prim(TypeTag::Float64), row_of({{"id", -0.0}})).ok());

  const std::vector<FieldType> non_primitive = {
      opt(prim(TypeTag::Int64)), FieldType::list(prim(TypeTag::Int64)), FieldType::object({}),
      FieldType::enumeration({"a"})};
  for (const FieldType& t : non_primitive) {
    // Checked before anything else, even an unknown member.
    Status s = validate_row({field({"id"}, t)}, "id", t, row_of({{"id", 1}, {"zz", 1}}));
    expect_outcome(s, {}, "primary key field must use a primitive type (not optional/list/object/enum)",
                   "non-primitive key");
  }
}

// ---- flat schemas ----

std::vector<FieldDef> flat_schema() {
  // Every path has one segment, so is_flat is true and validate_flat runs. name is bounded to
  // lengths 2..5, age is optional with a minimum of 0, and addr is an object with a required
  // street and an optional zip.
  return {
      field({"id"}, prim(TypeTag::Int64)),
      field({"name"}, prim(TypeTag::String), {Constraint::min_length(2), Constraint::max_length(5)}),
      field({"age"}, opt(prim(TypeTag::Int64)), {Constraint::min_i64(0)}),
      field({"scores"}, FieldType::list(prim(TypeTag::Int64))),
      field({"color"}, FieldType::enumeration({"red", "green"})),
      field({"addr"}, FieldType::object({field({"street"}, prim(TypeTag::String)),
                                         field({"zip"}, opt(prim(TypeTag::String)))})),
  };
}

// This row meets every definition of flat_schema. Each case starts from a fresh copy of it.
Row flat_row() {
  Object addr;
  addr.set("street", std::string("Main"));
  addr.set("zip", std::string("12345"));
  return row_of({{"id", int64_t{1}},
                 {"name", std::string("ann")},
                 {"age", int64_t{30}},
                 {"scores", list_of({int64_t{1}, int64_t{2}})},
                 {"color", std::string("red")},
                 {"addr", std::move(addr)}});
}

// edit mutates a fresh flat_row. An empty message means the edited row must pass, and path is then
// ignored.
struct RowCase {
  const char* label;
  std::function<void(Row&)> edit;
  Segments path;
  std::string message;  // empty: passes
};

TEST(ValidationFlat, EachScalarTypeRefusesOtherKinds) {
  struct ScalarCase {
    TypeTag tag;
    RowValue accepted;
    RowValue refused;
    std::string message;
  };
  // Uint64 and Int64 values are distinct kinds: neither stands in for the other.
  const std::vector<ScalarCase> cases = {
      {TypeTag::Bool, true, int64_t{1}, "expected bool"},
      {TypeTag::Int64, int64_t{-3}, uint64_t{3}, "expected int64"},
      {TypeTag::Uint64, uint64_t{3}, int64_t{3}, "expected uint64"},
      {TypeTag::Float64, 1.5, int64_t{1}, "expected float64"},
      {TypeTag::String, std::string("s"), Bytes{"s"}, "expected string"},
      {TypeTag::Bytes, Bytes{"s"}, std::string("s"), "expected bytes"},
      {TypeTag::Uuid, Uuid{}, Bytes{std::string(16, '\0')}, "expected uuid"},
      {TypeTag::Timestamp, Timestamp{5}, int64_t{5}, "expected timestamp"},
  };
  // Each case uses a two-field schema, so the value reaches the default branch of check_value.
  // There the value's tag must equal the type's tag exactly.
  for (const ScalarCase& c : cases) {
    const std::string label = c.message;
    const std::vector<FieldDef> fields = {field({"id"}, kIdType), field({"v"}, prim(c.tag))};
    expect_outcome(validate(fields, row_of({{"id", int64_t{1}}, {"v", c.accepted}})), {}, "",
                   label + " (accepted)");
    // The refused value is reported at {"v"} with expected_scalar_message's text for the declared
    // tag.
    expect_outcome(validate(fields, row_of({{"id", int64_t{1}}, {"v", c.refused}})), {"v"},
                   c.message, label);
  }
}

TEST(ValidationFlat, MessagesAndPaths) {
  // The lambda returns a reference into the row's addr object, so cases can edit its members in
  // place. One case expects a two-byte string to meet MinLength 2, which shows that string length
  // is counted in bytes.
  auto addr = [](Row& r) -> Object& { return r.find("addr")->object(); };
  const std::vector<RowCase> cases = {
      {"valid row", [](Row&) {}, {}, ""},
      {"optional absent", [](Row& r) { r.erase("age"); }, {}, ""},
      {"optional null", [](Row& r) { r.set("age", Null{}); }, {}, ""},
      {"optional below minimum", [](Row& r) { r.set("age", int64_t{-1}); }, {"age"},
       "value -1 is below minimum 0"},
      {"optional wrong type", [](Row& r) { r.set("age", std::string("x")); }, {"age"},
       "expected int64"},
      {"unknown reported before missing",
       [](Row& r) {
         // With name missing and zz unknown, validate_flat calls first_unknown_member before its
         // definition loop, so the unknown member is reported.
         r.erase("name");
         r.set("zz", int64_t{1});
       },
       {"zz"}, "unknown field"},
      {"first unknown in name order",
       [](Row& r) {
         r.set("zz", int64_t{1});
         // Members are examined in byte order of names, and "b" sorts before "zz".
         r.set("b", int64_t{1});
       },
       {"b"}, "unknown field"},
      {"missing required", [](Row& r) { r.erase("name"); }, {"name"}, "missing field"},
      {"null required", [](Row& r) { r.set("name", Null{}); }, {"name"},
       "unexpected null for required field"},
      {"wrong scalar", [](Row& r) { r.set("name", int64_t{5}); }, {"name"}, "expected string"},
      {"two-byte character meets MinLength 2", [](Row& r) { r.set("name", std::string("\xC3\xA9")); },
       {}, ""},
      {"too short", [](Row& r) { r.set("name", std::string("a")); }, {"name"},
       "string length 1 is below minimum 2"},
      {"too long", [](Row& r) { r.set("name", std::string("abcdef")); }, {"name"},
       "string length 6 is above maximum 5"},
      {"bad list element", [](Row& r) { r.set("scores", list_of({int64_t{1}, int64_t{2}, 3.0})); },
       {"scores", "2"}, "expected int64"},
      {"not a list", [](Row& r) { r.set("scores", int64_t{1}); }, {"scores"}, "expected list"},
      {"enum outside variants", [](Row& r) { r.set("color", std::string("blue")); }, {"color"},
       "enum value must be one of [\"red\", \"green\"]"},
      {"enum compares bytes", [](Row& r) { r.set("color", std::string("Red")); }, {"color"},
       "enum value must be one of [\"red\", \"green\"]"},
      {"enum not a string", [](Row& r) { r.set("color", int64_t{0}); }, {"color"},
       "expected string (enum)"},
      {"not an object", [](Row& r) { r.set("addr", std::string("x")); }, {"addr"},
       "expected object"},
      {"missing object field", [&](Row& r) { addr(r).erase("street"); }, {"addr", "street"},
       "missing object field"},
      {"optional object field absent", [&](Row& r) { addr(r).erase("zip"); }, {}, ""},
      {"optional object field null", [&](Row& r) { addr(r).set("zip", Null{}); }, {}, ""},
      {"null required object field", [&](Row& r) { addr(r).set("street", Null{}); },
       {"addr", "street"}, "expected string"},
      {"unknown object member", [&](Row& r) { addr(r).set("apt", int64_t{4}); }, {"addr", "apt"},
       "unknown field in object"},
      {"children checked before unknown members",
       [&](Row& r) {
         addr(r).set("apt", int64_t{4});
         // Both an unknown member and a badly typed child are present. check_object checks
         // declared children before looking for unknown members, so zip's type error wins.
         addr(r).set("zip", int64_t{4});
       },
       {"addr", "zip"}, "expected string"},
  };
  const std::vector<FieldDef> fields = flat_schema();
  for (const RowCase& c : cases) {
    Row row = flat_row();
    c.edit(row);
    expect_outcome(validate(fields, row), c.path, c.message, c.label);
  }
}

// 101 definitions exceed kLinearNameScan (32), so first_unknown_member takes the sorted
// binary-search branch.
TEST(ValidationFlat, ManyFieldsStillFindTheUnknownMember) {
  std::vector<FieldDef> fields = {field({"id"}, prim(TypeTag::Int64))};
  Row row = row_of({{"id", int64_t{1}}});
  for (int i = 0; i < 100; ++i) {
    const std::string name = "f" + std::to_string(i);
    fields.push_back(field({name}, prim(TypeTag::Int64)));
    row.set(name, int64_t{i});
  }
  EXPECT_TRUE(validate(fields, row).ok());
  // "f50x" sorts between "f50" and "f51". It is close to declared names, and the binary search
  // must still miss it.
  row.set("f50x", int64_t{0});
  expect_outcome(validate(fields, row), {"f50x"}, "unknown field", "unknown among many");
}

// ---- path-addressed schemas ----

std::vector<FieldDef> nested_schema() {
  // a.b and a.c have two segments, so is_flat is false and validate_path_addressed runs. meta and
  // n.o are Object-typed and are checked by their types.
  return {
      field({"id"}, prim(TypeTag::Int64)),
      field({"a", "b"}, prim(TypeTag::Int64)),
      field({"a", "c"}, opt(prim(TypeTag::String))),
      // An Object-typed field at the top level and one at a nested path.
      field({"meta"}, FieldType::object({field({"x"}, prim(TypeTag::Int64))})),
      field({"n", "o"}, FieldType::object({field({"p"}, prim(TypeTag::Int64))})),
  };
}

Row nested_row() {
  Object a;
  a.set("b", int64_t{1});
  a.set("c", std::string("s"));
  Object meta;
  meta.set("x", int64_t{2});
  Object o;
  o.set("p", int64_t{3});
  Object n;
  n.set("o", std::move(o));
  return row_of({{"id", int64_t{1}}, {"a", std::move(a)}, {"meta", std::move(meta)},
                 {"n", std::move(n)}});
}

struct NestedCase {
  const char* label;
  std::function<void(Row&)> edit;
  // Unknown and Missing are schema errors, checked by variant and dotted text. Invalid is a
  // Validation error, checked by path and message.
  enum { Pass, Unknown, Missing, Invalid } outcome;
  Segments path;        // Unknown/Missing: the dotted name's segments
  std::string message;  // Invalid
};

TEST(ValidationPathAddressed, MessagesAndPaths) {
  auto member = [](Row& r, const char* name) -> Object& { return r.find(name)->object(); };
  const std::vector<NestedCase> cases = {
      // The Object-typed fields' members are checked by their type instead of
      // being taken for undeclared leaf paths.
      {"valid row with object-typed fields", [](Row&) {}, NestedCase::Pass, {}, ""},
      {"optional absent", [&](Row& r) { member(r, "a").erase("c"); }, NestedCase::Pass, {}, ""},
      {"undeclared sibling", [&](Row& r) { member(r, "a").set("z", int64_t{1}); },
       NestedCase::Unknown, {"a", "z"}, ""},
      {"intermediate not an object", [](Row& r) { r.set("a", int64_t{5}); }, NestedCase::Unknown,
       {"a"}, ""},
      {"intermediate empty object", [](Row& r) { r.set("a", Object{}); }, NestedCase::Unknown,
       {"a"}, ""},
      {"undeclared subtree names its first leaf",
       [](Row& r) {
         // zz holds q, which holds r, plus a member s. No declared path lies under zz, so
         // first_leaf_text descends by first member in name order: q before s, then r, giving
         // zz.q.r.
         Object q;
         q.set("r", int64_t{1});
         Object zz;
         zz.set("q", std::move(q));
         zz.set("s", int64_t{1});
         r.set("zz", std::move(zz));
       },
       NestedCase::Unknown, {"zz", "q", "r"}, ""},
      {"unknown reported before missing",
       [&](Row& r) {
         member(r, "a").erase("b");
         // validate_path_addressed walks every row member for unknown leaves before it checks
         // definitions, so zz is reported ahead of the missing a.b.
         r.set("zz", int64_t{1});
       },
       NestedCase::Unknown, {"zz"}, ""},
      {"undeclared beside nested object field", [&](Row& r) { member(r, "n").set("e", 1.0); },
       NestedCase::Unknown, {"n", "e"}, ""},
      {"missing required", [&](Row& r) { member(r, "a").erase("b"); }, NestedCase::Missing,
       {"a", "b"}, ""},
      {"missing object-typed field", [](Row& r) { r.erase("meta"); }, NestedCase::Missing,
       {"meta"}, ""},
      {"null required", [&](Row& r) { member(r, "a").set("b", Null{}); }, NestedCase::Invalid,
       {"a", "b"}, "unexpected null for required field"},
      {"wrong type", [&](Row& r) { member(r, "a").set("b", std::string("x")); },
       NestedCase::Invalid, {"a", "b"}, "expected int64"},
      {"object-typed field member of wrong type",
       [&](Row& r) { member(r, "meta").set("x", std::string("x")); }, NestedCase::Invalid,
       {"meta", "x"}, "expected int64"},
      {"object-typed field with extra member", [&](Row& r) { member(r, "meta").set("y", 1.0); },
       NestedCase::Invalid, {"meta", "y"}, "unknown field in object"},
      {"nested object-typed field with extra member",
       [&](Row& r) { member(r, "n").find("o")->object().set("q", 1.0); }, NestedCase::Invalid,
       {"n", "o", "q"}, "unknown field in object"},
      {"object-typed field that is not an object", [](Row& r) { r.set("meta", 1.0); },
       NestedCase::Invalid, {"meta"}, "expected object"},
  };
  const std::vector<FieldDef> fields = nested_schema();
  for (const NestedCase& c : cases) {
    // Each case starts from a fresh nested_row, so one case's edit never leaks into the next.
    Row row = nested_row();
    c.edit(row);
    Status s = validate(fields, row);
    switch (c.outcome) {
      case NestedCase::Pass:
        // s.error() is evaluated only when the expectation fails, so a passing status never has
        // its error read.
        EXPECT_TRUE(s.ok()) << c.label << ": " << s.error().message();
        break;
      case NestedCase::Invalid:
        expect_outcome(s, c.path, c.message, c.label);
        break;
      case NestedCase::Unknown:
      case NestedCase::Missing: {
        ASSERT_FALSE(s.ok()) << c.label;
        const auto variant = c.outcome == NestedCase::Unknown ? SchemaVariant::RowUnknownField
                                                              : SchemaVariant::RowMissingField;
        EXPECT_TRUE(s.error().is(variant)) << c.label << ": " << s.error().message();
        // The error text is the segments joined by dots; for example, {"a", "z"} becomes "a.z".
        EXPECT_EQ(s.error().text(), FieldPath(c.path).joined()) << c.label;
        break;
      }
    }
  }
}

TEST(ValidationPathAddressed, UnknownFieldMessageQuotesTheDottedPath) {
  const std::vector<FieldDef> fields = {field({"id"}, prim(TypeTag::Int64)),
                                        field({"a", "b"}, prim(TypeTag::Int64))};
  Object a;
  a.set("b", int64_t{1});
  a.set("c", int64_t{2});
  Status s = validate(fields, row_of({{"id", int64_t{1}}, {"a", std::move(a)}}));
  ASSERT_FALSE(s.ok());
  // The full message puts the dotted path in double quotes after the "schema error:" prefix.
  EXPECT_EQ(s.error().message(), "schema error: insert row has unknown field \"a.c\"");
}

// ---- constraints ----

struct ConstraintCase {
  FieldType type;
  Constraint constraint;
  RowValue value;
  std::string message;  // empty: passes
};

TEST(ValidationConstraints, MessagesForEachKind) {
  const FieldType i64 = prim(TypeTag::Int64), u64 = prim(TypeTag::Uint64),
                  f64 = prim(TypeTag::Float64), str = prim(TypeTag::String),
                  bytes = prim(TypeTag::Bytes), ts = prim(TypeTag::Timestamp),
                  ints = FieldType::list(i64);
  // The maximum is one below umax, so the message prints both 20-digit values in full.
  const uint64_t umax = std::numeric_limits<uint64_t>::max();
  // The most negative int64 shows that the message prints it without losing digits.
  const int64_t imin = std::numeric_limits<int64_t>::min();
  // Mismatched pairs expect a "requires" or "applies to" message. Timestamp is refused by MinI64
  // and MaxI64, and NaN passes both float bounds. 1e21 prints as plain digits and -1e-7 in fixed
  // notation. The URL scheme must be lowercase.
  const std::vector<ConstraintCase> cases = {
      {i64, Constraint::min_i64(0), int64_t{0}, ""},
      {i64, Constraint::min_i64(0), int64_t{-1}, "value -1 is below minimum 0"},
      {i64, Constraint::min_i64(-5), imin, "value -9223372036854775808 is below minimum -5"},
      {i64, Constraint::max_i64(10), int64_t{11}, "value 11 is above maximum 10"},
      {u64, Constraint::min_i64(0), uint64_t{5}, "MinI64 constraint requires int64"},
      {ts, Constraint::min_i64(0), Timestamp{5}, "MinI64 constraint requires int64"},
      {ts, Constraint::max_i64(0), Timestamp{-5}, "MaxI64 constraint requires int64"},
      {u64, Constraint::min_u64(3), uint64_t{2}, "value 2 is below minimum 3"},
      {u64, Constraint::max_u64(umax - 1), umax,
       "value 18446744073709551615 is above maximum 18446744073709551614"},
      {i64, Constraint::min_u64(0), int64_t{1}, "MinU64 constraint requires uint64"},
      {i64, Constraint::max_u64(9), int64_t{1}, "MaxU64 constraint requires uint64"},
      {f64, Constraint::min_f64(0.5), 0.25, "value 0.25 is below minimum 0.5"},
      {f64, Constraint::min_f64(0.5), 0.5, ""},
      {f64, Constraint::max_f64(3.0), 1e21, "value 1000000000000000000000 is above maximum 3"},
      {f64, Constraint::min_f64(-1e-7), -1.0, "value -1 is below minimum -0.0000001"},
      {f64, Constraint::min_f64(0), std::nan(""), ""},
      {f64, Constraint::max_f64(0), std::nan(""), ""},
      {f64, Constraint::max_f64(1), std::numeric_limits<double>::infinity(),
       "value inf is above maximum 1"},
      {i64, Constraint::min_f64(0), int64_t{1}, "MinF64 constraint requires float64"},
      {i64, Constraint::max_f64(0), int64_t{1}, "MaxF64 constraint requires float64"},
      {bytes, Constraint::min_length(1), Bytes{""}, "bytes length 0 is below minimum 1"},
      {ints, Constraint::max_length(2), list_of({int64_t{1}, int64_t{2}, int64_t{3}}),
       "list length 3 is above maximum 2"},
      {i64, Constraint::min_length(1), int64_t{1}, "MinLength applies to string, bytes, or list"},
      {i64, Constraint::max_length(1), int64_t{1}, "MaxLength applies to string, bytes, or list"},
      {str, Constraint::regex("^[a-z]+$"), std::string("abc"), ""},
      {str, Constraint::regex("^[a-z]+$"), std::string("ab1"), "string does not match regex"},
      {str, Constraint::regex("b"), std::string("abc"), ""},
      {str, Constraint::regex("a*+"), std::string("a"), "regex pattern contains nested quantifiers"},
      {str, Constraint::regex("(a"), std::string("a"), "regex pattern has unbalanced parentheses"},
      {i64, Constraint::regex("a"), int64_t{1}, "Regex constraint requires string"},
      {str, Constraint::email(), std::string("a@b.c"), ""},
      {str, Constraint::email(), std::string(".@"), ""},
      {str, Constraint::email(), std::string("a@b"), "string is not a valid email shape"},
      {str, Constraint::email(), std::string("a.b"), "string is not a valid email shape"},
      {bytes, Constraint::email(), Bytes{"a@b.c"}, "Email constraint requires string"},
      {str, Constraint::url(), std::string("http://"), ""},
      {str, Constraint::url(), std::string("https://x.org"), ""},
      {str, Constraint::url(), std::string("HTTP://x.org"), "string must be an http(s) URL"},
      {str, Constraint::url(), std::string("ftp://x.org"), "string must be an http(s) URL"},
      {str, Constraint::url(), std::string("https:/x"), "string must be an http(s) URL"},
      {bytes, Constraint::url(), Bytes{"http://x"}, "Url constraint requires string"},
      {str, Constraint::non_empty(), std::string(""), "string must be non-empty"},
      {bytes, Constraint::non_empty(), Bytes{""}, "bytes must be non-empty"},
      {ints, Constraint::non_empty(), List{}, "list must be non-empty"},
      {ints, Constraint::non_empty(), list_of({int64_t{1}}), ""},
      {i64, Constraint::non_empty(), int64_t{0}, "NonEmpty applies to string, bytes, or list."},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const ConstraintCase& c = cases[i];
    const std::vector<FieldDef> fields = {field({"id"}, prim(TypeTag::Int64)),
                                          field({"v"}, c.type, {c.constraint})};
    // Each case gets its own two-field schema with the single constraint on v. Every failure is
    // therefore expected at {"v"}.
    Status s = validate(fields, row_of({{"id", int64_t{1}}, {"v", c.value}}));
    expect_outcome(s, {"v"}, c.message, "case " + std::to_string(i));
  }
}

TEST(ValidationConstraints, FirstFailingConstraintInDeclarationOrderIsReported) {
  const FieldType str = prim(TypeTag::String);
  const Row row = row_of({{"id", int64_t{1}}, {"v", std::string("ab")}});
  // MinLength is declared first, so its message is reported even though the regex would also fail.
  // Constraints run in declared order and stop at the first failure.
  Status s = validate({field({"id"}, kIdType),
                       field({"v"}, str, {Constraint::min_length(3), Constraint::regex("^x")})},
                      row);
  expect_outcome(s, {"v"}, "string length 2 is below minimum 3", "length first");
  // The same two constraints are swapped, so the regex message is reported instead.
  s = validate({field({"id"}, kIdType),
                field({"v"}, str, {Constraint::regex("^x"), Constraint::min_length(3)})},
               row);
  expect_outcome(s, {"v"}, "string does not match regex", "regex first");
}

TEST(ValidationConstraints, OptionalAndListLevelsApplyTheirConstraints) {
  const std::vector<FieldDef> fields = {
      field({"id"}, kIdType),
      field({"nick"}, opt(prim(TypeTag::String)), {Constraint::non_empty()}),
      field({"tags"}, FieldType::list(prim(TypeTag::String)), {Constraint::min_length(1)}),
  };
  auto row = [](RowValue nick, RowValue tags) {
    return row_of({{"id", int64_t{1}}, {"nick", std::move(nick)}, {"tags", std::move(tags)}});
  };
  // A Null nick returns before its constraints run, so NonEmpty is skipped. tags holds one empty
  // string, and MinLength 1 counts list elements, not their contents.
  expect_outcome(validate(fields, row(Null{}, list_of({std::string("")}))), {}, "", "null nick");
  // Constraints on an Optional field apply to a present value, so an empty string fails NonEmpty
  // at {"nick"}.
  expect_outcome(validate(fields, row(std::string(""), list_of({std::string("x")}))), {"nick"},
                 "string must be non-empty", "empty nick");
  // The list's constraint is not applied to its elements.
  expect_outcome(validate(fields, row(std::string("x"), List{})), {"tags"},
                 "list length 0 is below minimum 1", "empty tags");
}

TEST(ValidationConstraints, ObjectChildConstraintsReportTheChildPath) {
  const std::vector<FieldDef> fields = {
      field({"id"}, kIdType),
      field({"items"}, FieldType::list(FieldType::object(
                           {field({"sku"}, prim(TypeTag::String), {Constraint::regex("^[A-Z]{3}$")})}))),
  };
  Object good, bad;
  good.set("sku", std::string("ABC"));
  bad.set("sku", std::string("AB"));
  // The failing object is the second list element, so its path is items, then "1", then sku.
  Row row = row_of({{"id", int64_t{1}}, {"items", list_of({good, bad})}});
  expect_outcome(validate(fields, row), {"items", "1", "sku"}, "string does not match regex",
                 "child regex");
}

// A pattern that passes the declaration checks but does not compile is
// reported where a row first reaches it.
TEST(ValidationConstraints, UncompilablePatternFailsAtFirstUse) {
  const std::vector<FieldDef> fields = {field({"id"}, kIdType),
                                        field({"v"}, prim(TypeTag::String), {Constraint::regex("a)")})};
  // "a)" passes check_pattern, because a closing parenthesis at count zero is not counted as
  // unbalanced. The failure therefore appears only when a row is validated.
  ASSERT_TRUE(check_declared_constraints(fields).ok());
  Status s = validate(fields, row_of({{"id", int64_t{1}}, {"v", std::string("a")}}));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().category(), ErrorCategory::Validation);
  EXPECT_EQ(s.error().validation_path(), Segments{"v"});
  // Only the prefix is pinned down. The test requires some further text after it but not what that
  // text says.
  const std::string prefix = "invalid regex in schema: ";
  EXPECT_EQ(s.error().text().substr(0, prefix.size()), prefix) << s.error().text();
  EXPECT_GT(s.error().text().size(), prefix.size());
}

// ---- declared patterns ----

TEST(ValidationCheckPattern, LengthParenthesesAndNestedQuantifiers) {
  const std::string nested = "regex pattern contains nested quantifiers";
  const std::string unbalanced = "regex pattern has unbalanced parentheses";
  const struct {
    std::string pattern;
    std::string message;  // empty: accepted
  } cases[] = {
      {"", ""},
      {"^[a-z]+@[a-z]+\\.com$", ""},
      {"a*b+c?", ""},
      {"a)", ""},
      {"(a)(b)", ""},
      {"a*+", nested},
      {"a+?", nested},
      {"a**", nested},
      {"\\d+?", nested},  // no escape interpretation
      {"[*+]", nested},   // no class interpretation
      {"(a*+", nested},   // the scan stops at the first failure
      {"(a", unbalanced},
      {"(a))(", unbalanced},  // a ")" at count 0 does not go negative
      {std::string(512, 'a'), ""},
      {std::string(513, 'a'), "regex pattern length 513 exceeds maximum 512"},
      {std::string(513, '*'), "regex pattern length 513 exceeds maximum 512"},
  };
  for (const auto& c : cases) {
    Status s = check_pattern(c.pattern);
    // The label keeps only the first 20 characters, so the 513-character patterns do not flood the
    // output.
    expect_outcome(s, {}, c.message, c.pattern.substr(0, 20));
  }
}

TEST(ValidationCheckPattern, DeclaredConstraintsAreCheckedAtAnyDepth) {
  // The bad pattern sits under a List, an Optional and two Objects. check_declared_constraints
  // must reach it through all of them.
  const FieldType deep = FieldType::list(opt(FieldType::object({
      field({"inner"}, FieldType::object({field({"code"}, prim(TypeTag::String),
                                                 {Constraint::non_empty(), Constraint::regex("a+?")})})),
  })));
  Status s = check_declared_constraints({field({"id"}, kIdType), field({"x"}, deep)});
  expect_outcome(s, {}, "regex pattern contains nested quantifiers", "deep child");

  // The first failing definition in declaration order.
  s = check_declared_constraints(
      {field({"a"}, prim(TypeTag::String), {Constraint::regex("ok"), Constraint::regex("(a")}),
       field({"b"}, prim(TypeTag::String), {Constraint::regex("a*+")})});
  expect_outcome(s, {}, "regex pattern has unbalanced parentheses", "first failure");

  // flat_schema declares no regex, so it passes the declaration checks.
  EXPECT_TRUE(check_declared_constraints(flat_schema()).ok());
  EXPECT_TRUE(check_declared_constraints(
                  {field({"a"}, prim(TypeTag::String), {Constraint::regex("^x+$")})})
                  .ok());
}

// ---- the shared pattern cache under load ----

// More distinct patterns than the cache holds, validated from several threads
// at once: every answer stays right while the cache is emptied and refilled.
TEST(ValidationRegexCache, ManyPatternsFromManyThreads) {
  constexpr int kPatterns = 300;
  constexpr int kThreads = 4;
  std::vector<std::vector<FieldDef>> schemas;
  for (int i = 0; i < kPatterns; ++i) {
    schemas.push_back({field({"id"}, kIdType),
                       field({"v"}, prim(TypeTag::String),
                             {Constraint::regex("^p" + std::to_string(i) + "x")})});
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        for (int k = 0; k < kPatterns; ++k) {
          // 7 and 300 share no factor, so k = 0..299 visits every pattern once per round. The t *
          // 31 shift starts each thread elsewhere: thread 1 goes 31, 38, 45, and so on.
          const int i = (k * 7 + t * 31) % kPatterns;
          const std::string prefix = "p" + std::to_string(i);
          // "p<i>x!" matches ^p<i>x, while "p<i>y" does not. Each pattern therefore has one
          // accepted row and one refused row.
          const Row good = row_of({{"id", int64_t{1}}, {"v", prefix + "x!"}});
          const Row bad = row_of({{"id", int64_t{1}}, {"v", prefix + "y"}});
          Status ok = validate(schemas[i], good);
          Status refused = validate(schemas[i], bad);
          // Wrong answers are counted in an atomic across threads and checked once, after every
          // thread has been joined.
          if (!ok.ok() || refused.ok() || refused.error().text() != "string does not match regex")
            wrong.fetch_add(1);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  // However many distinct patterns were used, the cache must end no larger than its stated limit.
  EXPECT_LE(RegexCache::global().size(), RegexCache::kMaxEntries);
}

}  // namespace
}  // namespace quill
