/*
 * Tests both schema readers end to end. fields_json texts go through parse_fields_json and are
 * compared with FieldDef values built by the small helpers below. indexes_json texts go through
 * parse_indexes_json against the single field list from index_fields. Refusals are checked by
 * exact message, case by case, so changing a message text or the order of checks fails here.
 * Syntax errors are checked only for the parser's "parse error" wording and the removed bracketed
 * identifier. The last test fixes which code points trim_unicode_whitespace removes, which index
 * names and blank index texts rely on.
 */
#include "core/schema_json.h"

#include <gtest/gtest.h>

#include <cmath>

#include "core/util/unicode_space.h"

namespace quill {
namespace {

// Shorthand for a plain primitive type in expected values.
FieldType prim(TypeTag tag) { return FieldType::primitive(tag); }
// Builds an expected multi-segment path, such as {"address", "city"}, for comparison with what the
// reader produced.
FieldPath path(std::vector<std::string> segments) { return FieldPath(std::move(segments)); }
// An expected field at a one-segment path; constraints default to none, matching a text without a
// "constraints" key.
FieldDef field(std::string name, FieldType type, std::vector<Constraint> constraints = {}) {
  return FieldDef{FieldPath::single(std::move(name)), std::move(type), std::move(constraints)};
}

// Records a failure with the text and message when reading is refused, but returns an empty list
// so that the calling test still runs to its comparisons.
std::vector<FieldDef> fields_ok(std::string_view json) {
  Parsed<std::vector<FieldDef>> parsed = parse_fields_json(json);
  EXPECT_TRUE(parsed.ok()) << json << " -> " << (parsed.ok() ? "" : parsed.message());
  return parsed.ok() ? parsed.value() : std::vector<FieldDef>{};
}

// A one-field schema with the given type and constraints texts.
std::string one_field(std::string_view type, std::string_view constraints = {}) {
  // Always a single field at path ["a"]. The constraints key is appended only when a constraints
  // text is given, so an empty argument exercises the absent-key path.
  std::string json = R"([{"path": ["a"], "type": )" + std::string(type);
  if (!constraints.empty()) json += R"(, "constraints": )" + std::string(constraints);
  return json + "}]";
}

// A text that must be refused, paired with the exact message expected for it.
struct MessageCase {
  std::string json;
  std::string message;
};

TEST(SchemaJsonFields, RefusedShapesGiveTheirMessages) {
  const std::string kInvalidPath = "schema error: invalid field path";
  // The cases follow the reader's order of checks: root shape, field shape, path, type and then
  // constraints. Names in messages are quoted with escapes, so the type text a"b plus a newline is
  // reported as "a\"b\n". The {"optional": {"list": 7}} case shows that the innermost failing
  // type's message is reported unchanged. The min_i64 value 9223372036854775808 is one above
  // INT64_MAX, so as_i64 refuses it and no other key is left to decide.
  const std::vector<MessageCase> cases = {
      {"{}", "fields_json must be a JSON array"},
      {R"("int64")", "fields_json must be a JSON array"},
      {"[1]", "each field must be a JSON object"},
      {R"([{"type": "int64"}])", "missing \"path\""},
      {R"([{"path": "a", "type": "int64"}])", "\"path\" must be an array of strings"},
      {R"([{"path": ["a", 1], "type": "int64"}])", "path segment must be a string"},
      {R"([{"path": [], "type": "int64"}])", kInvalidPath},
      {R"([{"path": ["a", ""], "type": "int64"}])", kInvalidPath},
      {R"([{"path": ["a"]}])", "missing \"type\""},
      {one_field(R"("int32")"), "unknown primitive type \"int32\""},
      {one_field(R"("Int64")"), "unknown primitive type \"Int64\""},
      {one_field(R"("a\"b\n")"), "unknown primitive type \"a\\\"b\\n\""},
      {one_field("5"), "\"type\" must be a string or object"},
      {one_field("null"), "\"type\" must be a string or object"},
      {one_field(R"(["int64"])"), "\"type\" must be a string or object"},
      {one_field("{}"), "unsupported \"type\" shape"},
      {one_field(R"({"object": 5})"), "unsupported \"type\" shape"},
      {one_field(R"({"enum": "x"})"), "unsupported \"type\" shape"},
      {one_field(R"({"enum": ["x", 2]})"), "enum variant must be a string"},
      {one_field(R"({"optional": {"list": 7}})"), "\"type\" must be a string or object"},
      {one_field(R"({"object": [{"path": ["x"]}]})"), "missing \"type\""},
      {one_field(R"({"object": [{"path": ["x"], "type": "int64", "constraints": [{}]}]})"),
       "unknown constraint shape"},
      {one_field(R"("int64")", "{}"), "\"constraints\" must be an array"},
      {one_field(R"("int64")", "[5]"), "each constraint must be a JSON object"},
      {one_field(R"("int64")", "[{}]"), "unknown constraint shape"},
      {one_field(R"("int64")", R"([{"min_u64": -1}])"), "unknown constraint shape"},
      {one_field(R"("int64")", R"([{"min_i64": 1.5}])"), "unknown constraint shape"},
      {one_field(R"("int64")", R"([{"min_i64": 9223372036854775808}])"),
       "unknown constraint shape"},
      {one_field(R"("int64")", R"([{"min_length": -1}])"), "unknown constraint shape"},
      {one_field(R"("int64")", R"([{"regex": 1}])"), "unknown constraint shape"},
      {one_field(R"("string")", R"([{"email": false}])"), "unknown constraint shape"},
      {one_field(R"("string")", R"([{"nonempty": 1}])"), "unknown constraint shape"},
      {one_field(R"("string")", R"([{"nonempty": true}, 3])"),
       "each constraint must be a JSON object"},
      // The first failing element decides, even with valid ones before it.
      {R"([{"path": ["a"], "type": "int64"}, {"path": ["b"]}, {"type": 1}])", "missing \"type\""},
  };
  // Each case must fail, and the message must match character for character.
  for (const MessageCase& c : cases) {
    Parsed<std::vector<FieldDef>> parsed = parse_fields_json(c.json);
    ASSERT_FALSE(parsed.ok()) << c.json;
    EXPECT_EQ(parsed.message(), c.message) << c.json;
  }
}

// Every text here is malformed at the JSON level. That includes the empty text, because
// fields_json has no blank-text shortcut, and a string holding a byte that is invalid UTF-8. The
// checks only ask for the parser's own "parse error" wording and that the message no longer opens
// with the bracketed identifier.
TEST(SchemaJsonFields, SyntaxErrorGivesTheReadersDescription) {
  for (std::string_view text : {"", "[", "[{\"path\": [\"a\"]", "[1,]", "[] x", "[\"\xff\"]"}) {
    Parsed<std::vector<FieldDef>> parsed = parse_fields_json(text);
    ASSERT_FALSE(parsed.ok()) << text;
    EXPECT_NE(parsed.message().find("parse error"), std::string::npos) << parsed.message();
    EXPECT_NE(parsed.message().front(), '[') << parsed.message();
  }
}

TEST(SchemaJsonFields, ReadsEveryTypeShape) {
  // An empty array declares no fields; the surrounding spaces in the next text are ordinary JSON
  // white space.
  EXPECT_TRUE(fields_ok("[]").empty());
  EXPECT_TRUE(fields_ok(" [ ] ").empty());

  const std::vector<std::pair<std::string, TypeTag>> primitives = {
      {"bool", TypeTag::Bool},       {"int64", TypeTag::Int64},   {"uint64", TypeTag::Uint64},
      {"float64", TypeTag::Float64}, {"string", TypeTag::String}, {"bytes", TypeTag::Bytes},
      {"uuid", TypeTag::Uuid},       {"timestamp", TypeTag::Timestamp}};
  // Each primitive name maps to its own tag when used as the whole "type" value.
  for (const auto& [name, tag] : primitives)
    EXPECT_EQ(fields_ok(one_field("\"" + name + "\"")), std::vector{field("a", prim(tag))}) << name;

  EXPECT_EQ(fields_ok(one_field(R"({"optional": {"list": "int64"}})")),
            std::vector{field("a", FieldType::optional(FieldType::list(prim(TypeTag::Int64))))});
  // Nested optionals are kept as two separate wrappers and not merged into one.
  EXPECT_EQ(fields_ok(one_field(R"({"optional": {"optional": "bool"}})")),
            std::vector{field("a", FieldType::optional(FieldType::optional(prim(TypeTag::Bool))))});
  // "object" holding a non-array does not apply, so "enum" decides.
  EXPECT_EQ(fields_ok(one_field(R"({"object": 5, "enum": ["x"]})")),
            std::vector{field("a", FieldType::enumeration({"x"}))});
  // "optional" comes before "list" whatever the key order in the text.
  EXPECT_EQ(fields_ok(one_field(R"({"list": "bool", "optional": "string"})")),
            std::vector{field("a", FieldType::optional(prim(TypeTag::String)))});
  // Enum variants keep their order and duplicates; an empty variant list is accepted too.
  EXPECT_EQ(fields_ok(one_field(R"({"enum": ["b", "a", "b"]})")),
            std::vector{field("a", FieldType::enumeration({"b", "a", "b"}))});
  EXPECT_EQ(fields_ok(one_field(R"({"enum": []})")),
            std::vector{field("a", FieldType::enumeration({}))});
}

// This covers an unknown key ("doc") that is ignored, a field declared at a two-segment path, a
// segment with surrounding spaces kept as written, and nested objects. The nested objects include
// an empty one, and their members keep their own constraints.
TEST(SchemaJsonFields, ReadsPathsObjectsAndConstraintsInOrder) {
  const std::string json = R"([
    {"path": ["id"], "type": "uint64", "doc": "ignored"},
    {"path": ["address", "city"], "type": "string", "constraints": [{"nonempty": true}]},
    {"path": [" spaced "], "type": {"object": [
        {"path": ["zip"], "type": "string", "constraints": [{"max_length": 10}]},
        {"path": ["geo"], "type": {"object": []}}]}}
  ])";
  const std::vector<FieldDef> expected = {
      field("id", prim(TypeTag::Uint64)),
      FieldDef{path({"address", "city"}), prim(TypeTag::String), {Constraint::non_empty()}},
      field(" spaced ",
            FieldType::object({field("zip", prim(TypeTag::String), {Constraint::max_length(10)}),
                               field("geo", FieldType::object({}))})),
  };
  // The order of the expected fields, and of each object's members, must match the order in the
  // text.
  EXPECT_EQ(fields_ok(json), expected);
}

// Each case is the only constraint of an int64 field. The reader does not check a constraint
// against the field's type, so a regex on an int64 field is accepted here.
TEST(SchemaJsonFields, ConstraintKeysAreTriedInTheirFixedOrder) {
  struct Case {
    std::string json;
    Constraint expected;
  };
  // The mixed cases trace the key order. A float under min_i64 is skipped, so max_u64 decides. A
  // negative number under min_u64 is skipped, so min_f64 takes the -1. 18446744073709551616 is
  // beyond uint64, yet max_f64 accepts it as a double.
  const std::vector<Case> cases = {
      {R"({"min_i64": -5})", Constraint::min_i64(-5)},
      {R"({"min_i64": -9223372036854775808})", Constraint::min_i64(INT64_MIN)},
      {R"({"max_i64": 9223372036854775807})", Constraint::max_i64(INT64_MAX)},
      {R"({"max_i64": 9, "min_i64": 1})", Constraint::min_i64(1)},
      {R"({"min_i64": 1.5, "max_u64": 3})", Constraint::max_u64(3)},
      {R"({"min_u64": 18446744073709551615})", Constraint::min_u64(UINT64_MAX)},
      {R"({"min_u64": -1, "min_f64": -1})", Constraint::min_f64(-1.0)},
      {R"({"min_f64": 3})", Constraint::min_f64(3.0)},
      {R"({"max_f64": -2.5e3})", Constraint::max_f64(-2500.0)},
      {R"({"max_f64": 18446744073709551616})", Constraint::max_f64(18446744073709551616.0)},
      {R"({"min_length": 0})", Constraint::min_length(0)},
      {R"({"max_length": 7, "regex": "x"})", Constraint::max_length(7)},
      {R"({"regex": "^a\\d+$"})", Constraint::regex("^a\\d+$")},
      {R"({"email": true})", Constraint::email()},
      {R"({"email": false, "url": true})", Constraint::url()},
      {R"({"nonempty": true, "other": 1})", Constraint::non_empty()},
  };
  // The constraint text is wrapped in an array, so each case yields exactly one constraint.
  for (const Case& c : cases) {
    std::vector<FieldDef> parsed = fields_ok(one_field(R"("int64")", "[" + c.json + "]"));
    ASSERT_EQ(parsed.size(), 1u) << c.json;
    EXPECT_EQ(parsed[0].constraints, std::vector{c.expected}) << c.json;
  }
}

// Wraps "int64" in `depth` optional layers, so nested_optionals(2) gives {"optional": {"optional":
// "int64"}} as the type of field "a".
std::string nested_optionals(uint32_t depth) {
  std::string type = R"("int64")";
  for (uint32_t i = 0; i < depth; ++i) type = R"({"optional": )" + type + "}";
  return one_field(type);
}

TEST(SchemaJsonFields, DeclaredNestingIsBoundedToProtectTheStack) {
  // With exactly 256 wrappers the innermost "int64" is read at depth 256, which is not above the
  // limit. The type's reported depth is expected to equal the limit.
  std::vector<FieldDef> deep = fields_ok(nested_optionals(kMaxDeclaredTypeDepth));
  ASSERT_EQ(deep.size(), 1u);
  EXPECT_EQ(deep[0].field_type.depth(), kMaxDeclaredTypeDepth);

  // One more wrapper puts the innermost type at depth 257, which is refused with the limit in the
  // message.
  Parsed<std::vector<FieldDef>> too_deep =
      parse_fields_json(nested_optionals(kMaxDeclaredTypeDepth + 1));
  ASSERT_FALSE(too_deep.ok());
  EXPECT_EQ(too_deep.message(), "type nesting depth exceeds maximum 256");

  // Object members count as one level each, like the catalog counts them.
  std::string type = R"("int64")";
  // The loop runs 257 times (i from 0 to 256), so the innermost "int64" sits under 257 object
  // levels. Each level adds one through read_field, so the innermost type is read at depth 257 and
  // refused.
  for (uint32_t i = 0; i <= kMaxDeclaredTypeDepth; ++i)
    type = R"({"object": [{"path": ["m"], "type": )" + type + "}]}";
  Parsed<std::vector<FieldDef>> objects = parse_fields_json(one_field(type));
  ASSERT_FALSE(objects.ok());
  EXPECT_EQ(objects.message(), "type nesting depth exceeds maximum 256");
}

// Fields for the index tests: scalars, an optional, a list, an optional
// object with nested members, a field declared at a two-segment path and an
// enum.
std::vector<FieldDef> index_fields() {
  // "address" is an optional object whose member "geo" is itself an optional object. "meta" exists
  // only inside the two-segment path ["meta", "kind"], never as a field of its own.
  return fields_ok(R"([
    {"path": ["id"], "type": "int64"},
    {"path": ["email"], "type": {"optional": "string"}},
    {"path": ["tags"], "type": {"list": "string"}},
    {"path": ["address"], "type": {"optional": {"object": [
        {"path": ["city"], "type": "string"},
        {"path": ["geo"], "type": {"optional": {"object": [{"path": ["lat"], "type": "float64"}]}}},
        {"path": ["lines"], "type": {"list": "string"}}]}}},
    {"path": ["meta", "kind"], "type": "string"},
    {"path": ["status"], "type": {"enum": ["on", "off"]}}
  ])");
}

// A single index named "i" with the given path text; the kind defaults to "unique" so that path
// cases need only the path.
std::string one_index(std::string_view path_json, std::string_view kind = "\"unique\"") {
  return R"([{"name": "i", "path": )" + std::string(path_json) + R"(, "kind": )" +
         std::string(kind) + "}]";
}

TEST(SchemaJsonIndexes, RefusedShapesGiveTheirMessages) {
  const std::vector<FieldDef> fields = index_fields();
  // The refusal for a path that resolves to a list or to an object, even when the object is
  // optional.
  const std::string kScalar =
      "index \"i\" path must resolve to a scalar field (not list or object root)";
  // The refusal for a path that neither an exact declaration nor the object walk can resolve.
  const std::string kNoMatch = "index \"i\" path does not match any field in fields_json";
  // Names are compared after Unicode trimming, so a name of only tab, U+3000 and U+00A0 is empty,
  // and " users " clashes with "users". ["meta"] finds nothing because no field is declared at the
  // one-segment path "meta". ["id", "x"] and ["tags", "x"] fail because the walk needs an object
  // at "id" and at "tags". ["address", "geo"] reaches an optional object and is refused as
  // non-scalar. Kind texts are matched case-sensitively and untrimmed.
  const std::vector<MessageCase> cases = {
      {"{}", "indexes_json must be a JSON array"},
      {"[1]", "each index must be a JSON object"},
      {R"([{"path": ["id"], "kind": "unique"}])", "index missing \"name\" or name is not a string"},
      {R"([{"name": 5, "path": ["id"], "kind": "unique"}])",
       "index missing \"name\" or name is not a string"},
      {R"([{"name": " \t\u3000\u00a0", "path": ["id"], "kind": "unique"}])",
       "index \"name\" must be non-empty"},
      {R"([{"name": " users ", "path": ["id"], "kind": "unique"},
           {"name": "users", "path": ["email"], "kind": "index"}])",
       "duplicate index name \"users\""},
      {R"([{"name": "a\"b", "path": ["id"], "kind": "unique"},
           {"name": "a\"b\u2003", "path": ["id"], "kind": "unique"}])",
       "duplicate index name \"a\\\"b\""},
      {R"([{"name": "i", "kind": "unique"}])", "index missing \"path\""},
      {one_index(R"("id")"), "index \"path\" must be an array of strings"},
      {one_index(R"(["address", 1])"), "index path segment must be a string"},
      {one_index("[]"), "schema error: invalid field path"},
      {one_index(R"(["address", ""])"), "schema error: invalid field path"},
      {one_index(R"(["nope"])"), kNoMatch},
      {one_index(R"(["address", "zip"])"), kNoMatch},
      {one_index(R"(["id", "x"])"), kNoMatch},
      {one_index(R"(["tags", "x"])"), kNoMatch},
      {one_index(R"(["meta"])"), kNoMatch},
      {one_index(R"(["tags"])"), kScalar},
      {one_index(R"(["address"])"), kScalar},
      {one_index(R"(["address", "geo"])"), kScalar},
      {one_index(R"(["address", "lines"])"), kScalar},
      {R"([{"name": "i", "path": ["id"]}])", "index missing \"kind\" or kind is not a string"},
      {one_index(R"(["id"])", "1"), "index missing \"kind\" or kind is not a string"},
      {one_index(R"(["id"])", R"("Unique")"),
       "index \"i\": kind must be \"unique\", \"index\", or \"non_unique\" (got \"Unique\")"},
      {one_index(R"(["id"])", R"("")"),
       "index \"i\": kind must be \"unique\", \"index\", or \"non_unique\" (got \"\")"},
      // Checks run in order: the name before the path, the path before the kind.
      {R"([{"name": "", "path": 5, "kind": 5}])", "index \"name\" must be non-empty"},
      {R"([{"name": "i", "path": ["nope"], "kind": 5}])", kNoMatch},
  };
  // Every case is read against the same field list and must fail with its exact message.
  for (const MessageCase& c : cases) {
    Parsed<std::vector<IndexDef>> parsed = parse_indexes_json(c.json, fields);
    ASSERT_FALSE(parsed.ok()) << c.json;
    EXPECT_EQ(parsed.message(), c.message) << c.json;
  }

  // An index text that is not valid JSON reports the parser's description, just as field texts do.
  Parsed<std::vector<IndexDef>> syntax = parse_indexes_json("[{", fields);
  ASSERT_FALSE(syntax.ok());
  EXPECT_NE(syntax.message().find("parse error"), std::string::npos) << syntax.message();
}

TEST(SchemaJsonIndexes, AbsentOrBlankTextDeclaresNoIndex) {
  const std::vector<FieldDef> fields = index_fields();
  // U+3000 is not white space to JSON itself, so that text is accepted only through the Unicode
  // blank-text check. "[]" reaches the parser and yields an empty list the ordinary way.
  for (std::optional<std::string_view> text :
       {std::optional<std::string_view>(), std::optional<std::string_view>(""),
        std::optional<std::string_view>(" \n\t "), std::optional<std::string_view>("\u3000"),
        std::optional<std::string_view>("[]")}) {
    Parsed<std::vector<IndexDef>> parsed = parse_indexes_json(text, fields);
    ASSERT_TRUE(parsed.ok()) << parsed.message();
    EXPECT_TRUE(parsed.value().empty());
  }
}

// The name " by_id" with a trailing U+00A0 is stored trimmed, and "index" and "non_unique" both
// give NonUnique. ["address", "geo", "lat"] walks through two optional objects. ["meta", "kind"]
// matches its exact declaration. The enum "status" counts as scalar.
TEST(SchemaJsonIndexes, ResolvesPathsAndKinds) {
  const std::string json = R"([
    {"name": " by_id\u00a0", "path": ["id"], "kind": "unique"},
    {"name": "by_email", "path": ["email"], "kind": "index"},
    {"name": "by_city", "path": ["address", "city"], "kind": "non_unique"},
    {"name": "by_lat", "path": ["address", "geo", "lat"], "kind": "unique"},
    {"name": "by_kind", "path": ["meta", "kind"], "kind": "index"},
    {"name": "by_status", "path": ["status"], "kind": "unique"}
  ])";
  Parsed<std::vector<IndexDef>> parsed = parse_indexes_json(json, index_fields());
  ASSERT_TRUE(parsed.ok()) << parsed.message();
  const std::vector<IndexDef> expected = {
      {"by_id", path({"id"}), IndexKind::Unique},
      {"by_email", path({"email"}), IndexKind::NonUnique},
      {"by_city", path({"address", "city"}), IndexKind::NonUnique},
      {"by_lat", path({"address", "geo", "lat"}), IndexKind::Unique},
      {"by_kind", path({"meta", "kind"}), IndexKind::NonUnique},
      {"by_status", path({"status"}), IndexKind::Unique},
  };
  // The stored names are the trimmed ones, and the indexes keep the order of the array.
  EXPECT_EQ(parsed.value(), expected);
}

TEST(SchemaJsonIndexes, ExactlyDeclaredPathWinsOverObjectWalk) {
  // "a" is an object whose member "b" is a list, and "a.b" is also declared
  // directly as a string: the direct declaration decides, wherever it sits.
  const std::vector<FieldDef> direct_is_scalar = fields_ok(R"([
    {"path": ["a"], "type": {"object": [{"path": ["b"], "type": {"list": "int64"}}]}},
    {"path": ["a", "b"], "type": "string"}])");
  // The object walk would reach a list here, but the exact declaration of a string decides, so the
  // index is accepted.
  EXPECT_TRUE(parse_indexes_json(one_index(R"(["a", "b"])"), direct_is_scalar).ok());

  const std::vector<FieldDef> direct_is_list = fields_ok(R"([
    {"path": ["a"], "type": {"object": [{"path": ["b"], "type": "string"}]}},
    {"path": ["a", "b"], "type": {"list": "int64"}}])");
  // The walk would reach a string, but once the exact declaration matches, the walk is never
  // tried, so the list is refused.
  Parsed<std::vector<IndexDef>> refused =
      parse_indexes_json(one_index(R"(["a", "b"])"), direct_is_list);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message(),
            "index \"i\" path must resolve to a scalar field (not list or object root)");
}

TEST(UnicodeWhitespace, TrimsEveryWhiteSpaceCodePointAndNothingElse) {
  // The code points in this list are removed, each given as its UTF-8 spelling; they cover ASCII
  // control spaces and multi-byte spaces.
  const std::vector<std::string> spaces = {
      "\t", "\n", "\v", "\f", "\r", " ", "\u0085", "\u00a0", "\u1680", "\u2000", "\u2005",
      "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};
  // Each space is trimmed from both ends, even when repeated, while the inner space of "a b"
  // stays.
  for (const std::string& s : spaces) {
    EXPECT_EQ(trim_unicode_whitespace(s + s + "a b" + s), "a b") << s.size();
    // A text made only of white space trims to empty, which is what makes a blank index name count
    // as empty.
    EXPECT_EQ(trim_unicode_whitespace(s), "");
  }
  // Not White_Space: zero-width space, word joiner, BOM, and lookalikes that
  // share the lead bytes of real spaces.
  for (const std::string s : {"\u200b", "\u2060", "\ufeff", "\u2010", "\u00a1", "\u3001"})
    EXPECT_EQ(trim_unicode_whitespace(s + "x" + s), s + "x" + s);
  // Malformed bytes are kept and stop the trimming.
  EXPECT_EQ(trim_unicode_whitespace(" \xC2"), "\xC2");
  // The ordinary space on the other side of the malformed bytes is still removed; trimming stops
  // only at the end where those bytes sit.
  EXPECT_EQ(trim_unicode_whitespace("\xE2\x80 "), "\xE2\x80");
  // A stray byte at the start stops the leading trim at once, so the space after it is kept.
  EXPECT_EQ(trim_unicode_whitespace("\xA0 x"), "\xA0 x");
  // An empty text stays empty.
  EXPECT_EQ(trim_unicode_whitespace(""), "");
}

}  // namespace
}  // namespace quill
