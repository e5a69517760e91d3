/*
 * Tests the catalog: trimming and the byte bound of collection names, the ordered refusals of both
 * entry kinds, and the facts `derive` computes per version. Small helpers build fields, indexes
 * and valid entries. `snapshot` renders the whole catalog as text, including every stored version
 * re-encoded as a payload. `expect_refused` uses that text to assert that `check_entry` and
 * `apply_entry` return the same error and that nothing changed. One test also copies a catalog to
 * show that later versions do not leak between copies.
 */
#include "core/catalog/catalog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/testing/error_text.h"

namespace quill {
namespace {

// Shorthand for a field type with no inner type, children or variants.
FieldType prim(TypeTag tag) { return FieldType::primitive(tag); }
FieldDef field(std::vector<std::string> path, FieldType type, std::vector<Constraint> constraints = {}) {
  return FieldDef{FieldPath(std::move(path)), std::move(type), std::move(constraints)};
}
IndexDef index_on(std::string name, std::vector<std::string> path, IndexKind kind = IndexKind::Unique) {
  return IndexDef{std::move(name), FieldPath(std::move(path)), kind};
}

std::vector<FieldDef> user_fields() {
  return {field({"id"}, prim(TypeTag::Int64)), field({"name"}, prim(TypeTag::String))};
}

// Defaults make a valid entry (schema version 1, user fields, no indexes, primary "id"), so each
// refusal case differs in just the property it tests.
CreateCollection create(uint32_t id, std::string name, std::vector<FieldDef> fields = user_fields(),
                        std::optional<std::string> primary = "id") {
  return CreateCollection{id, std::move(name), 1, std::move(fields), {}, std::move(primary)};
}

// Everything the catalog holds, as one text: a failed apply must leave it
// exactly as it was. Definitions are rendered through their payload bytes.
std::string snapshot(const Catalog& catalog) {
  // The next id comes first, then each name with its id, then each collection with every version.
  std::string out = "next=" + std::to_string(catalog.next_collection_id());
  for (const std::string& name : catalog.names())
    out += " name:" + name + "=" + std::to_string(*catalog.id_by_name(name));
  for (const auto& [id, info] : catalog.collections()) {
    out += " | " + std::to_string(id) + " " + info->name + " pk=" + info->primary_field.value_or("-") +
           " current=" + std::to_string(info->current_version);
    // Each version is encoded as a payload, so field and index definitions are compared through
    // their encoded bytes rather than field by field.
    for (const auto& [number, version] : info->versions)
      out += " v" + std::to_string(number) + "=" +
             encode_catalog_entry(NewSchemaVersion{id, number, version->fields, version->indexes});
  }
  return out;
}

// `name` labels the SCOPED_TRACE; `outcome` is the text of the expected error.
struct Refusal {
  const char* name;
  CatalogEntry entry;
  std::string outcome;
};

// Each entry must be refused with its error by both check and apply, and
// leave the catalog as it was.
void expect_refused(Catalog& catalog, const std::vector<Refusal>& refusals) {
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    // Taken before both calls, so the comparison after `apply_entry` covers the const
    // `check_entry` and the mutating apply together.
    const std::string before = snapshot(catalog);
    EXPECT_EQ(outcome(catalog.check_entry(r.entry)), r.outcome);
    EXPECT_EQ(outcome(catalog.apply_entry(r.entry)), r.outcome);
    EXPECT_EQ(snapshot(catalog), before);
  }
}

TEST(CollectionNameTest, TrimsUnicodeWhiteSpaceAndBoundsTheLength) {
  const std::string invalid = describe(EngineError::invalid_collection_name());
  struct Case {
    std::string input;
    std::string expected;  // the trimmed name, or the error
  };
  // The padded 1023-byte name passes because trimming comes first, and 1022 'a' + "é" fails at
  // 1024 bytes. U+2003 alone trims to empty and is refused like the blank inputs.
  const std::vector<Case> cases = {
      {"users", "users"},
      {" \t users \n", "users"},
      {"\xe3\x80\x80users\xc2\xa0", "users"},  // U+3000 and U+00A0
      {"my users", "my users"},
      {"  " + std::string(1023, 'a') + "\t", std::string(1023, 'a')},
      {std::string(1024, 'a'), invalid},
      {std::string(1022, 'a') + "\xc3\xa9", invalid},  // 1024 bytes
      {"   ", invalid},
      {"", invalid},
      {"\xe2\x80\x83", invalid},  // U+2003 alone
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 20));
    Result<std::string> r = check_collection_name(c.input);
    EXPECT_EQ(r.ok() ? *r : describe(r.error()), c.expected);
  }
}

TEST(CatalogApplyTest, CreateCollectionChecksRunInOrderAndRefusalsChangeNothing) {
  Catalog catalog;
  // Id 2 is also wrong for an empty catalog, but the version error is the one reported, showing
  // the version is checked before the id.
  CreateCollection bad_version = create(2, "users");
  bad_version.schema_version = 2;
  std::vector<FieldDef> bad_regex = user_fields();
  // Paired with the unknown primary "nope", so the expected regex error shows constraints are
  // checked before the primary field.
  bad_regex[1].constraints = {Constraint::regex("a*+")};
  // A field address.id exists but has two segments, so primary "id" is still not found.
  std::vector<FieldDef> nested_only = {field({"address", "id"}, prim(TypeTag::Int64))};

  expect_refused(
      catalog,
      {
          {"spaces-only name", create(7, "   "), describe(EngineError::invalid_collection_name())},
          {"version 2", bad_version, describe(EngineError::invalid_schema_version(1, 2))},
          {"first id must be 1", create(2, "users"), describe(EngineError::unexpected_collection_id(1, 2))},
          {"id 0", create(0, "users"), describe(EngineError::unexpected_collection_id(1, 0))},
          {"regex refused", create(1, "users", bad_regex, "nope"),
           describe(EngineError::validation({}, "regex pattern contains nested quantifiers"))},
          {"unknown primary", create(1, "users", user_fields(), "nope"),
           describe(EngineError::primary_field_not_found("nope"))},
          {"primary only nested", create(1, "users", nested_only, "id"),
           describe(EngineError::primary_field_not_found("id"))},
      });
  // None of the refusals created a collection.
  EXPECT_EQ(catalog.size(), 0u);

  // The padded name is accepted and stored trimmed, and the next id advances from 1 to 2.
  ASSERT_TRUE(catalog.apply_entry(create(1, " users\t")).ok());
  EXPECT_EQ(catalog.next_collection_id(), 2u);
  EXPECT_EQ(catalog.id_by_name("users"), 1u);
  const CollectionInfo* users = catalog.collection(1);
  ASSERT_NE(users, nullptr);
  EXPECT_EQ(users->name, "users");
  EXPECT_EQ(users->current_version, 1u);
  EXPECT_EQ(users->current().fields, user_fields());

  // "\xc2\xa0users " trims to "users" and clashes with the existing name. create(3, "users") is
  // both a wrong id and a duplicate, yet reports the id.
  expect_refused(catalog,
                 {
                     {"duplicate after trimming", create(2, "\xc2\xa0users "),
                      describe(EngineError::duplicate_collection_name("users"))},
                     {"id checked before the name is", create(3, "users"),
                      describe(EngineError::unexpected_collection_id(2, 3))},
                     {"an existing id", create(1, "other"),
                      describe(EngineError::unexpected_collection_id(2, 1))},
                 });

  // A collection without primary field is accepted as such.
  ASSERT_TRUE(catalog.apply_entry(create(2, "log", {}, std::nullopt)).ok());
  EXPECT_FALSE(catalog.collection(2)->primary_field.has_value());
  // Names come back in byte order, not creation order.
  EXPECT_EQ(catalog.names(), (std::vector<std::string>{"log", "users"}));
  EXPECT_EQ(catalog.next_collection_id(), 3u);
  // Unknown lookups return null and nullopt rather than failing.
  EXPECT_EQ(catalog.collection(3), nullptr);
  EXPECT_FALSE(catalog.id_by_name("nope"));
}

TEST(CatalogApplyTest, NewSchemaVersionChecksRunInOrderAndRefusalsChangeNothing) {
  Catalog catalog;
  // users is at version 1, so the only acceptable next version is 2.
  ASSERT_TRUE(catalog.apply_entry(create(1, "users")).ok());
  std::vector<FieldDef> wider = user_fields();
  wider.push_back(field({"age"}, FieldType::optional(prim(TypeTag::Int64))));
  std::vector<FieldDef> bad_regex = wider;
  bad_regex[2].constraints = {Constraint::regex("(a")};
  const std::vector<FieldDef> without_primary = {field({"name"}, prim(TypeTag::String))};
  const std::vector<FieldDef> primary_nested = {field({"x", "id"}, prim(TypeTag::Int64))};

  // The unknown collection is reported before anything else, and both "current + 2" and "current
  // again" name 2 as the expected version.
  expect_refused(
      catalog,
      {
          {"unknown collection", NewSchemaVersion{9, 2, wider, {}},
           describe(EngineError::unknown_collection(9))},
          {"current + 2", NewSchemaVersion{1, 3, wider, {}},
           describe(EngineError::invalid_schema_version(2, 3))},
          {"current again", NewSchemaVersion{1, 1, wider, {}},
           describe(EngineError::invalid_schema_version(2, 1))},
          {"regex refused", NewSchemaVersion{1, 2, bad_regex, {}},
           describe(EngineError::validation({}, "regex pattern has unbalanced parentheses"))},
          {"primary dropped", NewSchemaVersion{1, 2, without_primary, {}},
           describe(EngineError::primary_field_missing_in_schema("id"))},
          {"primary only nested", NewSchemaVersion{1, 2, primary_nested, {}},
           describe(EngineError::primary_field_missing_in_schema("id"))},
      });

  const std::vector<IndexDef> indexes = {index_on("by_age", {"age"}, IndexKind::NonUnique)};
  ASSERT_TRUE(catalog.apply_entry(NewSchemaVersion{1, 2, wider, indexes}).ok());
  const CollectionInfo* users = catalog.collection(1);
  EXPECT_EQ(users->current_version, 2u);
  EXPECT_EQ(users->current().fields, wider);
  EXPECT_EQ(users->current().indexes, indexes);
  // The older version is kept for records written under it.
  ASSERT_NE(users->version(1), nullptr);
  EXPECT_EQ(users->version(1)->fields, user_fields());
  EXPECT_TRUE(users->version(1)->indexes.empty());
  EXPECT_EQ(users->version(3), nullptr);

  // A copy of the catalog shares its collections; a later version applied
  // to one does not show in the other.
  const Catalog copy = catalog;
  // The copy holds the same `CollectionInfo`, so apply copies it before adding version 3, and the
  // copy stays at version 2.
  ASSERT_TRUE(catalog.apply_entry(NewSchemaVersion{1, 3, user_fields(), {}}).ok());
  EXPECT_EQ(copy.collection(1)->current_version, 2u);
  EXPECT_EQ(copy.collection(1)->version(3), nullptr);
  EXPECT_EQ(catalog.collection(1)->current_version, 3u);

  // Without a primary field any field list is accepted.
  ASSERT_TRUE(catalog.apply_entry(create(2, "log", {}, std::nullopt)).ok());
  EXPECT_TRUE(catalog.apply_entry(NewSchemaVersion{2, 2, without_primary, {}}).ok());
}

// The fields mix a primary that is not first, an optional object and a two-segment path, so every
// derived fact takes a non-default value.
TEST(SchemaVersionTest, FactsDerivedOncePerVersion) {
  const FieldType address = FieldType::object(
      {field({"zip"}, prim(TypeTag::Int64)), field({"city"}, prim(TypeTag::String))});
  const std::vector<FieldDef> fields = {
      field({"name"}, prim(TypeTag::String)),
      field({"id"}, prim(TypeTag::Uuid)),
      field({"age"}, FieldType::optional(prim(TypeTag::Int64))),
      field({"address"}, FieldType::optional(address)),
      field({"loc", "city"}, prim(TypeTag::String)),
  };
  const std::vector<IndexDef> indexes = {
      index_on("by_age", {"age"}),
      index_on("by_name", {"name"}),
      index_on("by_zip", {"address", "zip"}, IndexKind::NonUnique),
      index_on("by_loc", {"loc", "city"}),
      index_on("by_nothing", {"nothing"}),
  };
  Catalog catalog;
  ASSERT_TRUE(catalog.apply_entry(CreateCollection{1, "c", 1, fields, indexes, "id"}).ok());
  const SchemaVersion& v1 = catalog.collection(1)->current();
  EXPECT_EQ(v1.primary_position, 1);
  EXPECT_EQ(v1.primary_def(), &v1.fields[1]);
  // loc.city has two segments, so the version is not flat and records use payload version 3.
  EXPECT_FALSE(v1.flat);
  EXPECT_EQ(v1.positional_count, 3u);  // name, age, address
  EXPECT_EQ(v1.record_version(), 3);
  // by_age resolves to optional Int64, by_name and by_loc to strings, by_zip through the optional
  // address object to Int64, and by_nothing to nothing, which gives Bytes.
  EXPECT_EQ(v1.index_orders, (std::vector<KeyOrder>{KeyOrder::Int64, KeyOrder::Bytes, KeyOrder::Int64,
                                                    KeyOrder::Bytes, KeyOrder::Bytes}));
  EXPECT_EQ(catalog.index_key_order(1, "by_zip"), KeyOrder::Int64);
  EXPECT_EQ(catalog.index_key_order(1, "by_name"), KeyOrder::Bytes);
  // An unknown index name and an unknown collection both fall back to byte order.
  EXPECT_EQ(catalog.index_key_order(1, "gone"), KeyOrder::Bytes);
  EXPECT_EQ(catalog.index_key_order(2, "by_age"), KeyOrder::Bytes);

  // A flat version; the index's field is now a string, so its keys are
  // ordered byte-wise from here on.
  const std::vector<FieldDef> flat = {field({"id"}, prim(TypeTag::Uuid)),
                                      field({"age"}, prim(TypeTag::String))};
  ASSERT_TRUE(catalog.apply_entry(NewSchemaVersion{1, 2, flat, {index_on("by_age", {"age"})}}).ok());
  const SchemaVersion& v2 = catalog.collection(1)->current();
  // id is now first, so the primary moves to position 0 and only age is positional.
  EXPECT_EQ(v2.primary_position, 0);
  EXPECT_TRUE(v2.flat);
  EXPECT_EQ(v2.positional_count, 1u);
  EXPECT_EQ(v2.record_version(), 2);
  EXPECT_EQ(catalog.index_key_order(1, "by_age"), KeyOrder::Bytes);

  // Without a primary field every top-level field is positional.
  ASSERT_TRUE(catalog.apply_entry(CreateCollection{2, "d", 1, flat, {}, std::nullopt}).ok());
  EXPECT_EQ(catalog.collection(2)->current().primary_def(), nullptr);
  EXPECT_EQ(catalog.collection(2)->current().positional_count, 2u);
}

}  // namespace
}  // namespace quill
