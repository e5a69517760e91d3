/*
 * Tests the catalog payload codec by pinning exact byte layouts, round-tripping hand-built and
 * randomly generated entries through encode_catalog_entry and decode_catalog_entry, and checking
 * the exact text of each reader error. Payload writes bytes in layout order independently of the
 * encoder, so tests can build both valid and malformed inputs. The tests show the encoder writing
 * version 4 unless some object member, at any depth, carries constraints, in which case it writes
 * version 5. A seeded SchemaGenerator feeds the round-trip, prefix and bit-flip tests with
 * reproducible random schemas.
 */
#include "core/catalog/codec.h"

#include <gtest/gtest.h>

#include <random>

#include "core/util/bytes.h"

namespace quill {
namespace {

FieldType prim(TypeTag tag) { return FieldType::primitive(tag); }
FieldDef field(std::string name, FieldType type, std::vector<Constraint> constraints = {}) {
  // Always a single-segment path; multi-segment paths are built with FieldPath directly.
  return FieldDef{FieldPath::single(std::move(name)), std::move(type), std::move(constraints)};
}

// Builds payload bytes by hand, in the order the layout lists them.
class Payload {
 public:
  // Each writer returns *this so a payload can be written as one chain ending in take().
  Payload& u8(uint8_t v) { w_.u8(v); return *this; }
  Payload& u16(uint16_t v) { w_.u16(v); return *this; }
  Payload& u32(uint32_t v) { w_.u32(v); return *this; }
  Payload& u64(uint64_t v) { w_.u64(v); return *this; }
  // Writes a u32 length and the raw bytes with no UTF-8 check, so tests can inject invalid text.
  Payload& str(std::string_view s) {
    w_.u32(static_cast<uint32_t>(s.size()));
    w_.bytes(s);
    return *this;
  }
  // A u32 segment count followed by each segment as str(), which mirrors what the reader's path()
  // expects.
  Payload& path(std::initializer_list<std::string_view> segments) {
    w_.u32(static_cast<uint32_t>(segments.size()));
    for (std::string_view s : segments) str(s);
    return *this;
  }
  std::string take() { return w_.take(); }

 private:
  ByteWriter w_;
};

// The text of the InvalidCatalogPayload error `payload` decodes to.
std::string payload_error(std::string_view payload) {
  // Gives "decoded" on success, the full message for errors of other kinds such as schema errors,
  // and the bare text for payload errors, so one string comparison covers all three outcomes.
  Result<CatalogEntry> r = decode_catalog_entry(payload);
  if (r.ok()) return "decoded";
  if (!r.error().is(FormatVariant::InvalidCatalogPayload)) return r.error().message();
  return r.error().text();
}

CatalogEntry decoded(std::string_view payload) {
  Result<CatalogEntry> r = decode_catalog_entry(payload);
  // On failure the test is marked failed and a default entry is returned, so the caller's
  // comparison fails instead of crashing.
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? std::move(r).value() : CatalogEntry{};
}

uint16_t version_of(std::string_view payload) {
  // Reads the first two bytes as the version; the payload must hold at least two bytes.
  return load_u16(reinterpret_cast<const unsigned char*>(payload.data()));
}

// A collection using every type, constraint and index kind, with an object
// member carrying no constraint.
CreateCollection full_collection() {
  CreateCollection c;
  // Also covers extreme bound values such as -0.0 and 1e300, a two-segment path and an index on a
  // nested path; since no object member has constraints, it encodes as version 4.
  c.collection_id = 7;
  c.name = "users";
  c.schema_version = 1;
  c.fields = {
      field("id", prim(TypeTag::Uint64), {Constraint::min_u64(1), Constraint::max_u64(99)}),
      field("name", prim(TypeTag::String),
            {Constraint::min_length(1), Constraint::max_length(64), Constraint::regex("^[a-z]+$"),
             Constraint::non_empty()}),
      field("age", FieldType::optional(prim(TypeTag::Int64)),
            {Constraint::min_i64(-3), Constraint::max_i64(150)}),
      field("score", prim(TypeTag::Float64), {Constraint::min_f64(-0.0), Constraint::max_f64(1e300)}),
      field("mail", prim(TypeTag::String), {Constraint::email(), Constraint::url()}),
      field("tags", FieldType::list(FieldType::enumeration({"a", "b"}))),
      field("address", FieldType::object({field("city", prim(TypeTag::String)),
                                          field("at", prim(TypeTag::Timestamp))})),
      FieldDef{FieldPath({"blob", "raw"}), prim(TypeTag::Bytes), {}},
      field("key", prim(TypeTag::Uuid)),
      field("flag", prim(TypeTag::Bool)),
  };
  c.indexes = {{"by_name", FieldPath::single("name"), IndexKind::Unique},
               {"by_city", FieldPath({"address", "city"}), IndexKind::NonUnique}};
  c.primary_field = "id";
  return c;
}

TEST(CatalogCodec, NewSchemaVersionWithoutFieldsIsTwentyBytes) {
  const NewSchemaVersion entry{2, 3, {}, {}};
  // 20 bytes = version 4 (2) + kind 2 (2) + collection id 2 (4) + schema version 3 (4) + field
  // count 0 (4) + index count 0 (4), all little-endian.
  const std::string expected("\x04\x00\x02\x00\x02\x00\x00\x00\x03\x00\x00\x00"
                             "\x00\x00\x00\x00\x00\x00\x00\x00",
                             20);
  EXPECT_EQ(encode_catalog_entry(entry), expected);
  EXPECT_EQ(decoded(expected), CatalogEntry(entry));
}

TEST(CatalogCodec, CreateCollectionLayoutAndRoundTrip) {
  CreateCollection c;
  c.collection_id = 9;
  c.name = "t";
  c.fields = {field("id", prim(TypeTag::Int64), {Constraint::min_i64(-1)})};
  c.indexes = {{"ix", FieldPath::single("id"), IndexKind::NonUnique}};
  c.primary_field = "id";
  // Trace: version 4, kind 1, id 9, name "t", schema version 1, one field "id" with Int64 tag 1
  // and one constraint (tag 1, MinI64, with -1 written as UINT64_MAX), one index of kind byte 2
  // for NonUnique, then primary field "id".
  const std::string expected = Payload()
                                   .u16(4).u16(1).u32(9).str("t").u32(1)
                                   .u32(1).path({"id"}).u8(1).u32(1).u8(1).u64(UINT64_MAX)
                                   .u32(1).u8(2).path({"id"}).str("ix")
                                   .str("id")
                                   .take();
  EXPECT_EQ(encode_catalog_entry(c), expected);
  EXPECT_EQ(decoded(expected), CatalogEntry(c));

  const CreateCollection full = full_collection();
  const std::string bytes = encode_catalog_entry(full);
  EXPECT_EQ(version_of(bytes), 4);
  EXPECT_EQ(decoded(bytes), CatalogEntry(full));

  // Without a primary field the encoder writes a zero length, which decodes back to an empty
  // optional.
  CreateCollection no_primary = full;
  no_primary.primary_field.reset();
  EXPECT_EQ(decoded(encode_catalog_entry(no_primary)), CatalogEntry(no_primary));
}

TEST(CatalogCodec, OlderVersionsLackWhatWasAddedLater) {
  // One field with one constraint list (versions 3+), an index list
  // (version 4+) and a primary field (version 2+), each present only in
  // the versions that have it.
  auto payload = [](uint16_t version) {
    // Header and one field "id" of String tag 4; tag 12 is the NonEmpty constraint.
    Payload b;
    b.u16(version).u16(1).u32(5).str("c").u32(1).u32(1).path({"id"}).u8(4);
    if (version >= 3) b.u32(1).u8(12);
    if (version >= 4) b.u32(1).u8(1).path({"id"}).str("ix");
    if (version >= 2) b.str("id");
    return b.take();
  };
  // Version 5 has the same layout as 4 here because there is no object member.
  for (uint16_t version = 1; version <= 5; ++version) {
    SCOPED_TRACE(version);
    const CatalogEntry entry = decoded(payload(version));
    const auto& c = std::get<CreateCollection>(entry);
    EXPECT_EQ(c.collection_id, 5u);
    EXPECT_EQ(c.name, "c");
    ASSERT_EQ(c.fields.size(), 1u);
    EXPECT_EQ(c.fields[0].field_type, prim(TypeTag::String));
    EXPECT_EQ(c.fields[0].constraints.size(), version >= 3 ? 1u : 0u);
    EXPECT_EQ(c.indexes.size(), version >= 4 ? 1u : 0u);
    EXPECT_EQ(c.primary_field, version >= 2 ? std::optional<std::string>("id") : std::nullopt);
  }

  // A version 1 to 3 schema version entry ends after its fields.
  const std::string v3 = Payload().u16(3).u16(2).u32(1).u32(2).u32(0).take();
  EXPECT_EQ(decoded(v3), CatalogEntry(NewSchemaVersion{1, 2, {}, {}}));
}

TEST(CatalogCodec, VersionAndKindAreChecked) {
  EXPECT_EQ(payload_error(""), "UnexpectedEof");
  // One byte cannot hold the u16 version.
  EXPECT_EQ(payload_error(std::string("\x04", 1)), "UnexpectedEof");
  EXPECT_EQ(payload_error(Payload().u16(0).u16(1).take()), "UnknownCatalogPayloadVersion { got: 0 }");
  // 6 is above the newest version, just as 0 is below the oldest.
  EXPECT_EQ(payload_error(Payload().u16(6).u16(1).take()), "UnknownCatalogPayloadVersion { got: 6 }");
  EXPECT_EQ(payload_error(Payload().u16(65535).take()), "UnknownCatalogPayloadVersion { got: 65535 }");
  EXPECT_EQ(payload_error(Payload().u16(4).take()), "UnexpectedEof");
  // A single byte where the u16 kind belongs.
  EXPECT_EQ(payload_error(Payload().u16(4).u8(2).take()), "UnexpectedEof");
  EXPECT_EQ(payload_error(Payload().u16(4).u16(3).take()), "UnknownEntryKind { got: 3 }");
  EXPECT_EQ(payload_error(Payload().u16(4).u16(0).take()), "UnknownEntryKind { got: 0 }");
  std::string trailing = encode_catalog_entry(NewSchemaVersion{2, 3, {}, {}});
  trailing.push_back('\0');
  EXPECT_EQ(payload_error(trailing), "TrailingBytes");
}

TEST(CatalogCodec, NameLimits) {
  // A collection with schema version 1, no fields, no indexes and a primary field of
  // primary_length bytes.
  auto create = [](uint32_t name_length, uint32_t primary_length) {
    return Payload().u16(4).u16(1).u32(1).str(std::string(name_length, 'n')).u32(1).u32(0).u32(0)
        .str(std::string(primary_length, 'p')).take();
  };
  // 1023 bytes is the longest name accepted for both the collection name and the primary field;
  // 1024 is refused.
  const CatalogEntry longest = decoded(create(1023, 1023));
  const auto& c = std::get<CreateCollection>(longest);
  EXPECT_EQ(c.name, std::string(1023, 'n'));
  EXPECT_EQ(c.primary_field, std::string(1023, 'p'));
  EXPECT_EQ(payload_error(create(1024, 1)), "CollectionNameTooLong { got: 1024 }");
  EXPECT_EQ(payload_error(create(0, 1)), "EmptyCollectionName");
  EXPECT_EQ(payload_error(create(1, 1024)), "CollectionNameTooLong { got: 1024 }");
  // The length is checked before the bytes are looked for.
  EXPECT_EQ(payload_error(Payload().u16(4).u16(1).u32(1).u32(0xFFFFFFFF).take()),
            "CollectionNameTooLong { got: 4294967295 }");
  EXPECT_EQ(payload_error(Payload().u16(4).u16(1).u32(1).str("a\xff").take()), "InvalidUtf8");
  // Invalid text in the primary field is refused the same way as in the name.
  EXPECT_EQ(payload_error(Payload().u16(4).u16(1).u32(1).str("ok").u32(1).u32(0).u32(0)
                              .str("\xc0\x80").take()),
            "InvalidUtf8");

  auto index = [](uint8_t kind, uint32_t name_length) {
    // A schema version entry with no fields and one index on "f"; kind bytes 1 and 2 are valid, 0
    // and 3 are not.
    return Payload().u16(4).u16(2).u32(1).u32(2).u32(0).u32(1).u8(kind).path({"f"})
        .str(std::string(name_length, 'i')).take();
  };
  EXPECT_EQ(std::get<NewSchemaVersion>(decoded(index(2, 1023))).indexes.at(0).name.size(), 1023u);
  EXPECT_EQ(payload_error(index(1, 1024)), "IndexNameTooLong { got: 1024 }");
  EXPECT_EQ(payload_error(index(1, 0)), "EmptyIndexName");
  EXPECT_EQ(payload_error(index(0, 1)), "UnknownIndexKind { got: 0 }");
  EXPECT_EQ(payload_error(index(3, 1)), "UnknownIndexKind { got: 3 }");
}

// A schema version entry with one field "f" of the given type bytes and
// constraint list bytes.
std::string one_field(uint16_t version, std::string_view type_and_constraints) {
  // Header, one field, and the path "f"; the caller's bytes supply the type and the constraint
  // list.
  std::string b = Payload().u16(version).u16(2).u32(1).u32(2).u32(1).path({"f"}).take();
  b += type_and_constraints;
  return b + Payload().u32(0).take();  // no index
}

TEST(CatalogCodec, TypeNestingStopsAt32) {
  // n List tags (0x09) around Int64 (0x01), followed by an empty constraint list for the field.
  auto lists = [](int n) {
    std::string t(static_cast<size_t>(n), '\x09');
    return t + '\x01' + Payload().u32(0).take();
  };
  const CatalogEntry ok = decoded(one_field(4, lists(32)));
  EXPECT_EQ(std::get<NewSchemaVersion>(ok).fields.at(0).field_type.depth(), 32u);
  Result<CatalogEntry> deep = decode_catalog_entry(one_field(4, lists(33)));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().message(),
            "format error: invalid catalog payload: TypeNestingTooDeep { max: 32 }");

  // Object members are one level deeper than their object.
  auto objects = [](int n) {
    Payload b;
    // Each level is an Object tag with one member "m"; the innermost type is Bool (0). Version 4
    // members carry no constraint list, so only the top-level field's empty list follows.
    for (int i = 0; i < n; ++i) b.u8(10).u32(1).path({"m"});
    b.u8(0);
    return b.take() + Payload().u32(0).take();
  };
  // 32 nested objects put the Bool at depth 32, which is accepted; 33 exceed the limit.
  EXPECT_EQ(payload_error(one_field(4, objects(32))), "decoded");
  EXPECT_EQ(payload_error(one_field(4, objects(33))), "TypeNestingTooDeep { max: 32 }");
}

TEST(CatalogCodec, MalformedBodiesAreRefused) {
  struct Case {
    const char* what;
    std::string payload;
    std::string error;
  };
  const std::string no_constraints = Payload().u32(0).take();
  // A schema version entry cut before its field list, and after the path of
  // its one field.
  const std::string head = Payload().u16(4).u16(2).u32(1).u32(2).take();
  const std::string field_head = head + Payload().u32(1).path({"f"}).take();
  // Type tag 12 is the first value above Enum (11), and constraint tag 13 is the first above
  // NonEmpty's stored tag 12. In "short constraint value" a MinI64 tag is followed by only four of
  // its eight bytes.
  const std::vector<Case> cases = {
      {"type tag 12", one_field(4, "\x0c" + no_constraints), "unknown type tag 12"},
      {"type tag 255", one_field(4, "\xff" + no_constraints), "unknown type tag 255"},
      {"constraint tag 0", one_field(4, Payload().u8(1).u32(1).u8(0).take()),
       "unknown constraint tag 0"},
      {"constraint tag 13", one_field(4, Payload().u8(1).u32(1).u8(13).take()),
       "unknown constraint tag 13"},
      {"short constraint value", field_head + Payload().u8(1).u32(1).u8(1).u32(0).take(),
       "UnexpectedEof"},
      {"bad regex text", one_field(4, Payload().u8(4).u32(1).u8(9).str("\xed\xa0\x80").take()),
       "InvalidUtf8"},
      {"bad enum variant", one_field(4, Payload().u8(11).u32(1).str("\xff").take() + no_constraints),
       "InvalidUtf8"},
      {"bad segment", head + Payload().u32(1).u32(1).str("\x80").take(), "InvalidUtf8"},
      {"field count", head + Payload().u32(4097).take(),
       "field count 4097 exceeds maximum 4096"},
      {"constraint count", one_field(4, Payload().u8(1).u32(1048577).take()),
       "decode entry count 1048577 exceeds maximum 1048576"},
      {"index count", head + Payload().u32(0).u32(1048577).take(),
       "decode entry count 1048577 exceeds maximum 1048576"},
      // Counts that pass their limit but promise more than the payload holds
      // end at the data, not in an allocation.
      {"field count vs data", head + Payload().u32(4096).take(), "UnexpectedEof"},
      {"enum count vs data", field_head + Payload().u8(11).u32(0xFFFFFFFF).take(), "UnexpectedEof"},
      {"child count vs data", field_head + Payload().u8(10).u32(0xFFFFFFFF).take(), "UnexpectedEof"},
      {"segment count vs data", head + Payload().u32(1).u32(0xFFFFFFFF).take(), "UnexpectedEof"},
      {"constraints vs data", field_head + Payload().u8(1).u32(1048576).take(), "UnexpectedEof"},
      {"segment length vs data", head + Payload().u32(1).u32(1).u32(0xFFFFFFFF).take(),
       "UnexpectedEof"},
  };
  // The "vs data" cases pass their count limits but carry no elements, so they must end in
  // UnexpectedEof, which shows that reservations are capped.
  for (const Case& c : cases) EXPECT_EQ(payload_error(c.payload), c.error) << c.what;
}

TEST(CatalogCodec, EmptyStoredPathIsTheSchemaError) {
  // In order: a top-level path with zero segments, a path whose second segment is empty, an object
  // member with a zero-segment path, and an index with a zero-segment path.
  const std::vector<std::string> payloads = {
      Payload().u16(4).u16(2).u32(1).u32(2).u32(1).u32(0).take(),
      Payload().u16(4).u16(2).u32(1).u32(2).u32(1).path({"a", ""}).take(),
      one_field(4, Payload().u8(10).u32(1).u32(0).take()),
      Payload().u16(4).u16(2).u32(1).u32(2).u32(0).u32(1).u8(1).u32(0).take(),
  };
  for (const std::string& p : payloads) {
    Result<CatalogEntry> r = decode_catalog_entry(p);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is(SchemaVariant::InvalidFieldPath)) << r.error().message();
    EXPECT_EQ(r.error().message(), "schema error: invalid field path");
  }
}

TEST(CatalogCodec, ObjectMemberConstraintsSurviveInVersionFive) {
  NewSchemaVersion entry;
  entry.collection_id = 4;
  entry.schema_version = 2;
  // The constraint sits inside an object, inside a list, inside another object, inside an
  // optional, so detecting it needs a search through every level.
  const FieldType inner =
      FieldType::object({field("zip", prim(TypeTag::String), {Constraint::max_length(10)})});
  entry.fields = {field("id", prim(TypeTag::Int64)),
                  field("address", FieldType::optional(FieldType::object(
                                       {field("city", prim(TypeTag::String)),
                                        field("deep", FieldType::list(inner))})))};
  const std::string bytes = encode_catalog_entry(entry);
  EXPECT_EQ(version_of(bytes), 5);
  EXPECT_EQ(decoded(bytes), CatalogEntry(entry));

  // Version 5 writes a constraint list after every object member, empty or
  // not; version 4 bytes with the same layout otherwise stay readable.
  NewSchemaVersion small;
  small.fields = {field("o", FieldType::object({
                                     field("a", prim(TypeTag::Int64), {Constraint::min_i64(1)}),
                                     field("b", prim(TypeTag::Bool)),
                                 }))};
  // Version 5: member "a" is followed by its list (MinI64 of 1), and member "b" by an empty list;
  // then come the top-level field's own empty list and the empty index list.
  const std::string expected = Payload()
                                   .u16(5).u16(2).u32(0).u32(0)
                                   .u32(1).path({"o"}).u8(10).u32(2)
                                   .path({"a"}).u8(1).u32(1).u8(1).u64(1)
                                   .path({"b"}).u8(0).u32(0)
                                   .u32(0)   // constraints of "o"
                                   .u32(0)   // indexes
                                   .take();
  EXPECT_EQ(encode_catalog_entry(small), expected);
}

TEST(CatalogCodec, EntriesWithoutMemberConstraintsStayVersionFour) {
  // Top-level constraints and unconstrained members: the version 4 layout,
  // members written with path and type only.
  CreateCollection c;
  c.collection_id = 1;
  c.name = "c";
  // A constraint on the top-level field itself does not need version 5; only member constraints
  // do.
  c.fields = {field("o", FieldType::object({field("a", prim(TypeTag::Int64))}),
                    {Constraint::non_empty()})};
  // Member "a" ends after its Int64 tag; the following u32(1).u8(12) is NonEmpty on "o".
  const std::string expected = Payload()
                                   .u16(4).u16(1).u32(1).str("c").u32(1)
                                   .u32(1).path({"o"}).u8(10).u32(1).path({"a"}).u8(1)
                                   .u32(1).u8(12)
                                   .u32(0)
                                   .u32(0)
                                   .take();
  EXPECT_EQ(encode_catalog_entry(c), expected);
  EXPECT_EQ(decoded(expected), CatalogEntry(c));
}

TEST(CatalogCodec, CheckEntryReadableGivesTheReadersError) {
  // The messages below match the reader's, so an entry that passes this check has been held to the
  // same limits the reader enforces.
  EXPECT_TRUE(check_entry_readable(full_collection()).ok());

  auto error_of = [](const CatalogEntry& e) {
    Status s = check_entry_readable(e);
    return s.ok() ? std::string("readable") : s.error().message();
  };
  FieldType deep = prim(TypeTag::Int64);
  // 32 Optionals put Int64 at depth 32, which passes; wrapping that in a List pushes it to 33.
  for (int i = 0; i < 32; ++i) deep = FieldType::optional(deep);
  EXPECT_EQ(error_of(NewSchemaVersion{1, 2, {field("d", deep)}, {}}), "readable");
  EXPECT_EQ(error_of(NewSchemaVersion{1, 2, {field("d", FieldType::list(deep))}, {}}),
            "format error: invalid catalog payload: TypeNestingTooDeep { max: 32 }");

  std::vector<FieldDef> many;
  for (int i = 0; i < 4097; ++i) many.push_back(field("f" + std::to_string(i), prim(TypeTag::Bool)));
  EXPECT_EQ(error_of(NewSchemaVersion{1, 2, many, {}}),
            "format error: invalid catalog payload: field count 4097 exceeds maximum 4096");
  many.pop_back();
  EXPECT_EQ(error_of(NewSchemaVersion{1, 2, many, {}}), "readable");

  CreateCollection long_index = full_collection();
  long_index.indexes[1].name = std::string(1024, 'x');
  EXPECT_EQ(error_of(long_index),
            "format error: invalid catalog payload: IndexNameTooLong { got: 1024 }");

  CreateCollection bad_text = full_collection();
  // fields[1] is "name", whose constraints[2] is the regex.
  bad_text.fields[1].constraints[2].pattern = "\xff";
  EXPECT_EQ(error_of(bad_text), "format error: invalid catalog payload: InvalidUtf8");
}

// Random schemas: every type, constraint and index shape, with object
// members that sometimes carry constraints.
class SchemaGenerator {
 public:
  // Seeded, so a failing entry can be reproduced from the seed and index printed by the trace.
  explicit SchemaGenerator(uint64_t seed) : rng_(seed) {}

  CatalogEntry entry() {
    // Up to five top-level fields and up to two indexes; index names have 1 to 8 pieces.
    std::vector<FieldDef> fields = field_list(0, pick(6));
    std::vector<IndexDef> indexes;
    for (size_t i = 0, n = pick(3); i < n; ++i)
      indexes.push_back(
          {text(1 + pick(8)), path(), pick(2) ? IndexKind::Unique : IndexKind::NonUnique});
    // Half the entries are schema versions, half new collections, and half the collections have a
    // primary field.
    if (pick(2)) return NewSchemaVersion{u32(), u32(), std::move(fields), std::move(indexes)};
    std::optional<std::string> primary;
    if (pick(2)) primary = text(1 + pick(5));
    return CreateCollection{u32(), text(1 + pick(10)), u32(), std::move(fields), std::move(indexes),
                            std::move(primary)};
  }

 private:
  // Uniform over 0..n-1; n must not be 0.
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  uint32_t u32() { return static_cast<uint32_t>(rng_()); }

  // Pieces of one to four bytes, plus a space and a quote, exercise UTF-8 validation and length
  // prefixes. n = 0 gives empty text, which only enum variants and regex patterns may receive;
  // names and segments always use 1 + pick(...).
  std::string text(size_t n) {
    static const std::string kPieces[] = {"a",          "z",          "_", "\xc3\xa9",
                                          "\xe2\x82\xac", "\xf0\x9f\x98\x80", " ", "\""};
    std::string s;
    for (size_t i = 0; i < n; ++i) s += kPieces[pick(std::size(kPieces))];
    return s;
  }

  FieldPath path() {
    std::vector<std::string> segments;
    for (size_t i = 0, n = 1 + pick(3); i < n; ++i) segments.push_back(text(1 + pick(4)));
    return FieldPath(std::move(segments));
  }

  std::vector<FieldDef> field_list(uint32_t depth, size_t n) {
    std::vector<FieldDef> list;
    for (size_t i = 0; i < n; ++i) list.push_back(FieldDef{path(), type(depth), constraints()});
    return list;
  }

  FieldType type(uint32_t depth) {
    // From depth 6 only tags 0..7 (primitives) are drawn, so recursion always ends well below the
    // limit of 32; 8 to 11 are Optional, List, Object and Enum.
    const size_t tag = depth >= 6 ? pick(8) : pick(12);
    switch (tag) {
      case 8: return FieldType::optional(type(depth + 1));
      case 9: return FieldType::list(type(depth + 1));
      case 10: {
        std::vector<FieldDef> children = field_list(depth + 1, pick(4));
        // Two times in three, member constraints are cleared, so both the version 4 and the
        // version 5 layouts appear.
        if (pick(3) != 0)
          for (FieldDef& child : children) child.constraints.clear();
        return FieldType::object(std::move(children));
      }
      case 11: {
        std::vector<std::string> variants;
        for (size_t i = 0, n = pick(4); i < n; ++i) variants.push_back(text(pick(4)));
        return FieldType::enumeration(std::move(variants));
      }
      default: return prim(static_cast<TypeTag>(tag));
    }
  }

  std::vector<Constraint> constraints() {
    std::vector<Constraint> list;
    for (size_t i = 0, n = pick(4); i < n; ++i) {
      // One random 64-bit value serves as the signed, unsigned and length bound, and its bits are
      // reinterpreted as a double for the float bounds.
      const uint64_t bits = rng_();
      double f;
      std::memcpy(&f, &bits, sizeof f);
      switch (pick(12)) {
        case 0: list.push_back(Constraint::min_i64(static_cast<int64_t>(bits))); break;
        case 1: list.push_back(Constraint::max_i64(static_cast<int64_t>(bits))); break;
        case 2: list.push_back(Constraint::min_u64(bits)); break;
        case 3: list.push_back(Constraint::max_u64(bits)); break;
        case 4: list.push_back(Constraint::min_f64(f)); break;
        case 5: list.push_back(Constraint::max_f64(f)); break;
        case 6: list.push_back(Constraint::min_length(bits)); break;
        case 7: list.push_back(Constraint::max_length(bits)); break;
        case 8: list.push_back(Constraint::regex(text(pick(6)))); break;
        case 9: list.push_back(Constraint::email()); break;
        case 10: list.push_back(Constraint::url()); break;
        default: list.push_back(Constraint::non_empty()); break;
      }
    }
    return list;
  }

  std::mt19937_64 rng_;
};

bool any_member_constraint(const FieldType& t) {
  // Optional and List are looked through. Only constraints on object members at any depth count; a
  // top-level field's own constraints do not.
  if (t.tag() == TypeTag::Optional || t.tag() == TypeTag::List) return any_member_constraint(t.inner());
  for (const FieldDef& child : t.children())
    if (!child.constraints.empty() || any_member_constraint(child.field_type)) return true;
  return false;
}

TEST(CatalogCodec, GeneratedSchemasRoundTrip) {
  constexpr uint64_t kSeed = 20240611;
  SchemaGenerator gen(kSeed);
  int version_five = 0;
  for (int i = 0; i < 500; ++i) {
    SCOPED_TRACE(testing::Message() << "seed " << kSeed << " entry " << i);
    const CatalogEntry entry = gen.entry();
    const std::string bytes = encode_catalog_entry(entry);
    const auto& fields = std::visit(
        [](const auto& e) -> const std::vector<FieldDef>& { return e.fields; }, entry);
    bool member_constraints = false;
    for (const FieldDef& f : fields) member_constraints |= any_member_constraint(f.field_type);
    // The version must be 5 exactly when some member, at any depth, has constraints.
    EXPECT_EQ(version_of(bytes), member_constraints ? 5 : 4);
    version_five += member_constraints;
    ASSERT_EQ(decoded(bytes), entry);
  }
  // The generator must exercise both layouts for the check above to mean anything.
  EXPECT_GT(version_five, 0);
  EXPECT_LT(version_five, 500);
}

TEST(CatalogCodec, EveryPrefixEndsInUnexpectedEofAndFlipsFailCleanly) {
  SchemaGenerator gen(77);
  std::vector<std::string> payloads = {encode_catalog_entry(full_collection())};
  for (int i = 0; i < 20; ++i) payloads.push_back(encode_catalog_entry(gen.entry()));

  std::mt19937_64 rng(5);
  for (const std::string& payload : payloads) {
    // Every strict prefix, from 0 bytes to one short of the whole, must fail with UnexpectedEof
    // and not with some other error.
    for (size_t n = 0; n < payload.size(); ++n)
      ASSERT_EQ(payload_error(std::string_view(payload).substr(0, n)), "UnexpectedEof") << n;

    for (int i = 0; i < 200; ++i) {
      std::string damaged = payload;
      // Flips one random bit; decoding may fail with any error, but it must return a result.
      damaged[rng() % damaged.size()] ^= static_cast<char>(1u << (rng() % 8));
      Result<CatalogEntry> r = decode_catalog_entry(damaged);
      if (!r.ok()) continue;
      // Whatever still reads is a consistent entry: written again, it reads
      // back the same.
      ASSERT_EQ(decoded(encode_catalog_entry(r.value())), r.value());
    }
  }
}

}  // namespace
}  // namespace quill
