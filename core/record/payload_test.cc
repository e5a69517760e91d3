/*
 * Tests the record payload codec by writing expected bytes by hand, feeding malformed payloads and
 * checking the exact error text, and round-tripping generated schemas and rows. Wire assembles
 * little-endian bytes field by field, and prefix() supplies the common head: version, collection
 * id, schema version, op and an Int64 primary key. encode_record, append_record and
 * encode_row_value produce bytes. decode_record and peek_record read them back against a FieldDef
 * list and the key name "id", and body_fields picks the fields each version writes. The generated
 * round trip also checks that whatever a damaged payload decodes to can be written again and read
 * back unchanged.
 */
#include "core/record/payload.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace quill {
namespace {

// ---------------------------------------------------------------------------
// Helpers

std::string hex(std::string_view bytes) {
  // Renders bytes as upper-case hex pairs joined by single spaces, so a failing EXPECT_EQ shows
  // each byte; the two bytes 0x02 0x00 become "02 00", and empty input gives an empty string.
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    // High nibble first, then low: 0xAB gives 'A' then 'B'. The unsigned char loop variable keeps
    // bytes above 0x7F from being shifted as negative values.
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Primitive field types reused by the schemas below.
const FieldType kBool = FieldType::primitive(TypeTag::Bool);
const FieldType kI64 = FieldType::primitive(TypeTag::Int64);
const FieldType kU64 = FieldType::primitive(TypeTag::Uint64);
const FieldType kF64 = FieldType::primitive(TypeTag::Float64);
const FieldType kStr = FieldType::primitive(TypeTag::String);
const FieldType kBytes = FieldType::primitive(TypeTag::Bytes);
const FieldType kUuid = FieldType::primitive(TypeTag::Uuid);
const FieldType kTime = FieldType::primitive(TypeTag::Timestamp);

// Builds a FieldDef from path segments and a type, leaving the third member default-constructed; a
// multi-segment path such as {"address", "city"} declares a nested field.
FieldDef def(std::vector<std::string> path, FieldType type) {
  return FieldDef{FieldPath(std::move(path)), std::move(type), {}};
}

// Builds payload bytes by hand, little-endian.
class Wire {
 public:
  Wire& u8(uint8_t v) { return little_endian(v, 1); }
  Wire& u16(uint16_t v) { return little_endian(v, 2); }
  Wire& u32(uint32_t v) { return little_endian(v, 4); }
  // The signed value is reinterpreted as its two's-complement bits, so i64(-2) writes FE followed
  // by seven FF bytes.
  Wire& i64(int64_t v) { return little_endian(static_cast<uint64_t>(v), 8); }
  Wire& raw(std::string_view b) {
    out_.append(b);
    return *this;
  }
  // A length-prefixed text or byte string.
  Wire& str(std::string_view b) { return u32(static_cast<uint32_t>(b.size())).raw(b); }
  // A version 3 path: segment count, then each segment.
  Wire& path(std::vector<std::string_view> segments) {
    // The count and lengths are narrowed to one and two bytes without checking, so cases that need
    // a malformed count or length write it with u8 or u16 directly.
    u8(static_cast<uint8_t>(segments.size()));
    for (auto s : segments) u16(static_cast<uint16_t>(s.size())).raw(s);
    return *this;
  }
  // Lets a Wire chain be passed straight to decode_record or peek_record, or stored as a
  // std::string; the string_view points into out_ and is valid only while this Wire lives.
  operator std::string() const { return out_; }            // NOLINT
  operator std::string_view() const { return out_; }       // NOLINT

 private:
  // Writes the low `width` bytes of v, least significant first: u32(0xAABBCCDD) appends DD CC BB
  // AA.
  Wire& little_endian(uint64_t v, int width) {
    for (int i = 0; i < width; ++i) out_.push_back(static_cast<char>(v >> (8 * i)));
    return *this;
  }
  std::string out_;
};

// Version, collection 1, schema version 1, op, then the Int64 primary key 7.
Wire prefix(uint16_t version, uint8_t op = 1) {
  Wire w;
  // The byte after op is the key's type tag, 1 for Int64 in these payloads. With the eight key
  // bytes the head is 20 bytes, so a Delete with a zero count is the 24 bytes checked below. Op 1
  // is used with Insert, 2 with Update and 3 with Delete.
  w.u16(version).u32(1).u32(1).u8(op).u8(1).i64(7);
  return w;
}

template <class T>
std::string error_of(const Result<T>& r) {
  // Flattens a Result or Status to "ok" or the full message, so every expectation, including
  // success, compares one string.
  return r.ok() ? "ok" : r.error().message();
}

std::string error_of(const Status& s) { return s.ok() ? "ok" : s.error().message(); }

// Whole messages the codec reports; the tables compare complete strings, so any change in wording
// fails every case that uses one.
const std::string kTruncated = "format error: truncated record payload";
const std::string kMismatch = "format error: record payload type does not match schema";
const std::string kBadUtf8 = "format error: invalid UTF-8 in record string";
const std::string kUnsupported = "format error: unsupported type in record payload v1";
const std::string kTrailing = "format error: trailing bytes in record payload";
const std::string kBadPath = "schema error: invalid field path";

// The entries of `body` taken from `row`; every body field must be present.
std::vector<RecordEntry> entries_for(const std::vector<const FieldDef*>& body, const Row& row) {
  // One entry per body field, in body order, each looked up in row by its full path.
  std::vector<RecordEntry> entries;
  for (const FieldDef* d : body) {
    const RowValue* value = value_at_path(row, d->path);
    EXPECT_NE(value, nullptr) << d->path.joined();
    static const RowValue kAbsent;  // a Null, which no non-optional type accepts
    // A missing field is reported through EXPECT_NE and the loop continues with the shared Null,
    // so encoding fails with a type mismatch instead of following a null pointer.
    entries.emplace_back(d, value ? value : &kAbsent);
  }
  return entries;
}

// ---------------------------------------------------------------------------
// Byte-exact layouts

TEST(RecordPayloadLayout, DeleteIsTwentyFourBytes) {
  // Collection 3, schema version 1, Delete, Int64 key 7, no entries: version 02 00, collection 03
  // 00 00 00, schema 01 00 00 00, op 03, tag 01, eight key bytes, then a zero count.
  auto payload = encode_record(2, 3, 1, RecordOp::Delete, ScalarValue::int64(7), kI64, {});
  ASSERT_TRUE(payload.ok()) << error_of(payload);
  EXPECT_EQ(hex(*payload),
            "02 00 03 00 00 00 01 00 00 00 03 01 07 00 00 00 00 00 00 00 00 00 00 00");

  // Decoding a Delete still succeeds against a schema that has a body field, and it yields no
  // fields; a Delete is read with a count of zero whatever the schema.
  const std::vector<FieldDef> fields = {def({"id"}, kI64), def({"name"}, kStr)};
  auto decoded = decode_record(*payload, kI64, "id", fields);
  ASSERT_TRUE(decoded.ok()) << error_of(decoded);
  EXPECT_EQ(decoded->version, 2);
  EXPECT_EQ(decoded->collection_id, 3u);
  EXPECT_EQ(decoded->schema_version, 1u);
  EXPECT_EQ(decoded->op, RecordOp::Delete);
  EXPECT_EQ(decoded->primary_key, ScalarValue::int64(7));
  EXPECT_TRUE(decoded->fields.empty());
}

TEST(RecordPayloadLayout, EachOptionalLayerAddsOneByte) {
  // Two Optional layers around Int64. Each present layer writes flag 1, so 5 becomes 01 01, then
  // tag 01 and eight value bytes; a top-level Null is the single flag byte 00.
  const FieldType type = FieldType::optional(FieldType::optional(kI64));
  struct Case {
    RowValue value;
    std::string bytes;
  };
  for (const Case& c : {Case{int64_t{5}, "01 01 01 05 00 00 00 00 00 00 00"}, Case{Null{}, "00"}}) {
    std::string out;
    ASSERT_TRUE(encode_row_value(type, c.value, out).ok());
    EXPECT_EQ(hex(out), c.bytes);
    ByteReader in(out);
    auto back = decode_row_value(in, type);
    ASSERT_TRUE(back.ok()) << error_of(back);
    EXPECT_EQ(*back, c.value);
    // at_end confirms the decoder consumed exactly the bytes the encoder wrote.
    EXPECT_TRUE(in.at_end());
  }
  // An inner Null behind a present outer layer reads as Null too.
  const std::string present_then_null("\x01\x00", 2);
  ByteReader inner_null(present_then_null);
  auto value = decode_row_value(inner_null, type);
  ASSERT_TRUE(value.ok());
  EXPECT_TRUE(value->is_null());
}

TEST(RecordPayloadLayout, PositionalAndPathBodiesAreByteExact) {
  // A list, the Int64 key, an enum, an object declaring y before x, and a two-segment path, to
  // show what each body layout includes.
  const FieldType color = FieldType::enumeration({"red", "blue"});
  const FieldType point = FieldType::object({def({"y"}, kI64), def({"x"}, kBool)});
  const std::vector<FieldDef> fields = {
      def({"tags"}, FieldType::list(kStr)), def({"id"}, kI64), def({"color"}, color),
      def({"at"}, point), def({"address", "city"}, kStr)};
  Object at;
  // Members are set as x then y, but the object is written in the type's declared order, y then x;
  // the undeclared member is skipped.
  at.set("x", true);
  at.set("y", int64_t{-2});
  at.set("ignored", int64_t{9});  // not declared by the type: not written
  List tags;
  tags.items = {std::string("a"), std::string("")};
  Row row;
  row.set("tags", std::move(tags));
  row.set("color", std::string("blue"));
  row.set("at", std::move(at));
  ASSERT_TRUE(set_at_path(row, FieldPath({"address", "city"}), std::string("Oslo")).ok());

  // Version 2 is positional. body_fields drops the primary key and the two-segment address.city,
  // leaving tags, color and at, so the count is 3 and no paths are written.
  const auto body2 = body_fields(2, fields, "id");
  auto v2 = encode_record(2, 1, 1, RecordOp::Insert, ScalarValue::int64(7), kI64,
                          entries_for(body2, row));
  ASSERT_TRUE(v2.ok()) << error_of(v2);
  const std::string expected2 = prefix(2)
                                    .u32(3)
                                    .u32(2).u8(4).str("a").u8(4).str("")    // tags
                                    .u8(4).str("blue")                      // color
                                    .u8(1).i64(-2).u8(0).u8(1);             // at: y then x
  // Comparing hex strings rather than raw bytes makes a failure show the offending byte positions.
  EXPECT_EQ(hex(*v2), hex(expected2));

  // Version 3 writes each entry as its path then its value and includes address.city, so the count
  // is 4; the enum value is written as tag 4 plus text, like a String.
  const auto body3 = body_fields(3, fields, "id");
  auto v3 = encode_record(3, 1, 1, RecordOp::Update, ScalarValue::int64(7), kI64,
                          entries_for(body3, row));
  ASSERT_TRUE(v3.ok()) << error_of(v3);
  const std::string expected3 = prefix(3, 2)
                                    .u32(4)
                                    .path({"tags"}).u32(2).u8(4).str("a").u8(4).str("")
                                    .path({"color"}).u8(4).str("blue")
                                    .path({"at"}).u8(1).i64(-2).u8(0).u8(1)
                                    .path({"address", "city"}).u8(4).str("Oslo");
  EXPECT_EQ(hex(*v3), hex(expected3));
}

// ---------------------------------------------------------------------------
// Version choice, body field lists, peeking

TEST(RecordPayloadSchema, ChoosesVersionAndBodyFields) {
  // flat has only one-segment fields. nested adds two multi-segment paths, one of which, id.x,
  // starts with the primary key's name.
  const std::vector<FieldDef> flat = {def({"name"}, kStr), def({"id"}, kI64), def({"age"}, kI64)};
  const std::vector<FieldDef> nested = {def({"id"}, kI64), def({"address", "city"}, kStr),
                                        def({"name"}, kStr), def({"id", "x"}, kI64)};
  // A schema with any multi-segment path needs version 3; otherwise version 2, including for the
  // empty schema.
  EXPECT_EQ(choose_record_version(flat), 2);
  EXPECT_EQ(choose_record_version(nested), 3);
  EXPECT_EQ(choose_record_version({}), 2);

  auto paths = [](const std::vector<const FieldDef*>& body) {
    std::vector<std::string> out;
    for (const FieldDef* d : body) out.push_back(d->path.joined());
    return out;
  };
  using V = std::vector<std::string>;
  // body_fields keeps declared order. v1 and v2 drop the primary key and every multi-segment path,
  // while v3 drops only the exact path id and so keeps id.x.
  EXPECT_EQ(paths(body_fields(2, flat, "id")), (V{"name", "age"}));
  EXPECT_EQ(paths(body_fields(1, nested, "id")), (V{"name"}));
  EXPECT_EQ(paths(body_fields(2, nested, "id")), (V{"name"}));
  EXPECT_EQ(paths(body_fields(3, nested, "id")), (V{"address.city", "name", "id.x"}));
}

TEST(RecordPayloadSchema, PeekReadsTheIdsOrFailsLikeDecode) {
  // Peeking reads only the version, collection id and schema version; nothing after them has to be
  // present.
  auto peek = peek_record(Wire().u16(3).u32(0xAABBCCDD).u32(42));
  ASSERT_TRUE(peek.ok());
  EXPECT_EQ(peek->version, 3);
  EXPECT_EQ(peek->collection_id, 0xAABBCCDDu);
  EXPECT_EQ(peek->schema_version, 42u);

  // One byte cannot hold the version, and a two-byte schema version is short too. An unknown
  // version is refused as soon as it is read, with the number in the message.
  EXPECT_EQ(error_of(peek_record(std::string("\x02", 1))), kTruncated);
  EXPECT_EQ(error_of(peek_record(Wire().u16(2).u32(1).u16(0))), kTruncated);
  EXPECT_EQ(error_of(peek_record(Wire().u16(9))), "format error: unknown record payload version 9");
}

// ---------------------------------------------------------------------------
// Decoding: every failure, in order

struct DecodeCase {
  const char* label;
  std::string payload;
  std::vector<FieldDef> fields;
  std::string expected;  // the full message
  // The type the primary key is decoded against; most cases keep the Int64 key that prefix()
  // writes.
  FieldType primary_type = kI64;
};

TEST(RecordPayloadDecode, ReportsTheFirstFailure) {
  // Each schema has one body field after "id" for v1 and v2, except by_path and through_scalar,
  // whose v3 bodies hold two (a and g.b, a and a.b).
  const std::vector<FieldDef> id_name = {def({"id"}, kI64), def({"name"}, kStr)};
  const std::vector<FieldDef> id_list = {def({"id"}, kI64), def({"xs"}, FieldType::list(kI64))};
  const std::vector<FieldDef> id_opt = {def({"id"}, kI64), def({"o"}, FieldType::optional(kI64))};
  const std::vector<FieldDef> id_enum = {def({"id"}, kI64),
                                         def({"e"}, FieldType::enumeration({"a"}))};
  const std::vector<FieldDef> by_path = {def({"id"}, kI64), def({"a"}, kI64),
                                         def({"g", "b"}, kI64)};
  const std::vector<FieldDef> through_scalar = {def({"id"}, kI64), def({"a"}, kI64),
                                                def({"a", "b"}, kI64)};
  // Both bounds are inclusive: 16,777,216 text bytes and 1,048,576 list elements are allowed. One
  // more is refused before any of the claimed content is needed.
  const std::string too_long = "format error: invalid catalog payload: field length 16777217 "
                               "exceeds maximum 16777216";
  const std::string too_many = "format error: invalid catalog payload: decode entry count "
                               "1048577 exceeds maximum 1048576";
  // Cases follow the decoder's order: version, ids, op, key, count, entries, trailing bytes. Some
  // break two rules at once to pin which check runs first: an unknown version beats a short
  // payload. The count must equal the body size exactly and is checked before entries are read.
  const std::vector<DecodeCase> cases = {
      {"empty", "", id_name, kTruncated},
      {"one byte", std::string("\x02", 1), id_name, kTruncated},
      {"version 4", Wire().u16(4), id_name, "format error: unknown record payload version 4"},
      {"version 0 before truncation", Wire().u16(0).u8(1), id_name,
       "format error: unknown record payload version 0"},
      {"ids cut short", Wire().u16(2).u32(1).u8(1), id_name, kTruncated},
      {"op missing", Wire().u16(2).u32(1).u32(1), id_name, kTruncated},
      {"op 0", Wire().u16(2).u32(1).u32(1).u8(0).u8(1).i64(7).u32(0), id_name, kMismatch},
      {"op 4", Wire().u16(2).u32(1).u32(1).u8(4).u8(1).i64(7).u32(0), id_name, kMismatch},
      {"primary key tag", Wire().u16(2).u32(1).u32(1).u8(1).u8(2).i64(7), id_name, kMismatch},
      {"primary key cut short", Wire().u16(2).u32(1).u32(1).u8(1).u8(1).u32(7), id_name,
       kTruncated},
      {"primary key of a composite type", prefix(2).u32(1).u8(4).str("x"), id_name, kUnsupported,
       FieldType::optional(kI64)},
      {"primary key text not UTF-8", Wire().u16(2).u32(1).u32(1).u8(3).u8(4).str("\xC0\xAF"),
       id_name, kBadUtf8, kStr},
      {"count missing", prefix(2).u16(0), id_name, kTruncated},
      {"delete with a field", prefix(2, 3).u32(1).u8(4).str("x"), id_name, kMismatch},
      {"count above the body", prefix(2).u32(2).u8(4).str("x").u8(4).str("y"), id_name, kMismatch},
      {"count below the body", prefix(2).u32(0), id_name, kMismatch},
      {"one byte short", prefix(2).u32(1).u8(4).u32(3).raw("an"), id_name, kTruncated},
      {"one byte extra", prefix(2).u32(1).u8(4).str("ann").u8(0), id_name, kTrailing},
      {"delete with trailing byte", prefix(2, 3).u32(0).u8(0), id_name, kTrailing},
      {"field tag", prefix(2).u32(1).u8(5).str("ann"), id_name, kMismatch},
      {"text length over the bound, nothing after it", prefix(2).u32(1).u8(4).u32(16'777'217),
       id_name, too_long},
      {"text length at the bound", prefix(2).u32(1).u8(4).u32(16'777'216).raw("abc"), id_name,
       kTruncated},
      {"text not UTF-8", prefix(2).u32(1).u8(4).str("a\xED\xA0\x80"), id_name, kBadUtf8},
      {"list count over the bound", prefix(2).u32(1).u32(1'048'577), id_list, too_many},
      {"list shorter than its count", prefix(2).u32(1).u32(1'048'576).u8(1).i64(1), id_list,
       kTruncated},
      {"optional flag 2", prefix(2).u32(1).u8(2).u8(1).i64(1), id_opt, kMismatch},
      {"enum tag", prefix(2).u32(1).u8(5).str("a"), id_enum, kMismatch},
      {"enum text not UTF-8", prefix(2).u32(1).u8(4).str("\xFF"), id_enum, kBadUtf8},
      {"v1 with an optional field", prefix(1).u32(1).u8(1).u8(1).i64(1), id_opt, kUnsupported},
      {"v1 with an optional field, tag missing", prefix(1).u32(1), id_opt, kTruncated},
      {"v1 field tag", prefix(1).u32(1).u8(1).i64(1), id_name, kMismatch},
      {"v3 count", prefix(3).u32(1).path({"a"}).u8(1).i64(1), by_path, kMismatch},
      {"v3 segment count missing", prefix(3).u32(2), by_path, kTruncated},
      {"v3 no segment", prefix(3).u32(2).u8(0), by_path, kBadPath},
      {"v3 segment length cut", prefix(3).u32(2).u8(1).u8(1), by_path, kTruncated},
      {"v3 empty segment", prefix(3).u32(2).u8(1).u16(0), by_path, kBadPath},
      {"v3 segment cut short", prefix(3).u32(2).u8(1).u16(3).raw("ab"), by_path, kTruncated},
      {"v3 segment not UTF-8", prefix(3).u32(2).u8(1).u16(1).raw("\x80"), by_path, kBadPath},
      {"v3 undeclared path", prefix(3).u32(2).path({"g", "c"}).u8(1).i64(1), by_path, kMismatch},
      {"v3 path of the primary key", prefix(3).u32(2).path({"id"}).u8(1).i64(1), by_path,
       kMismatch},
      {"v3 prefix of a declared path", prefix(3).u32(2).path({"g"}).u8(1).i64(1), by_path,
       kMismatch},
      {"v3 repeated path",
       prefix(3).u32(2).path({"a"}).u8(1).i64(1).path({"a"}).u8(1).i64(2), by_path, kMismatch},
      {"v3 path through a scalar",
       prefix(3).u32(2).path({"a"}).u8(1).i64(1).path({"a", "b"}).u8(1).i64(2), through_scalar,
       kMismatch},
      {"v3 value cut short", prefix(3).u32(2).path({"a"}).u8(1).u32(0), by_path, kTruncated},
  };
  // For v1, the tag byte is read before an optional field is refused, so a missing tag reports
  // truncation. Bad v3 segments (none, empty, not UTF-8) are schema path errors rather than UTF-8
  // format errors.
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(error_of(decode_record(c.payload, c.primary_type, "id", c.fields)), c.expected);
  }
}

TEST(RecordPayloadDecode, UnknownVersionCarriesIt) {
  // Version 4 is refused even with bytes after it and an empty schema; the error carries the
  // number read as the "got" detail beside the variant name.
  auto r = decode_record(Wire().u16(4).u32(1), kI64, "id", {});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(FormatVariant::UnknownRecordPayloadVersion));
  EXPECT_EQ(r.error().details(),
            (Details{{"got", "4"}, {"variant", "unknown_record_payload_version"}}));
}

TEST(RecordPayloadDecode, ZeroWidthValuesCannotMultiplyWithoutBound) {
  // An empty Object takes no bytes, so four bytes of count could otherwise
  // claim a million values, and a list of such lists far more.
  const FieldType empty = FieldType::object({});
  const std::vector<FieldDef> fields = {
      def({"id"}, kI64), def({"xs"}, FieldType::list(FieldType::list(empty)))};
  // Outer count 3, then three inner counts of 1,048,576. No single count passes the per-list
  // bound, so the refusal comes from a total kept across nested lists.
  const std::string bomb = prefix(2).u32(1).u32(3).u32(1'048'576).u32(1'048'576).u32(1'048'576);
  EXPECT_EQ(error_of(decode_record(bomb, kI64, "id", fields)),
            "format error: invalid catalog payload: decode entry count 1048577 exceeds maximum "
            "1048576");

  // An outer list of two inner lists, holding three empty objects and none; well within the bound,
  // so it decodes.
  const std::string modest = prefix(2).u32(1).u32(2).u32(3).u32(0);
  auto ok = decode_record(modest, kI64, "id", fields);
  ASSERT_TRUE(ok.ok()) << error_of(ok);
  const RowValue* xs = ok->fields.find("xs");
  ASSERT_NE(xs, nullptr);
  ASSERT_EQ(xs->list().items.size(), 2u);
  EXPECT_EQ(xs->list().items[0].list().items.size(), 3u);
  EXPECT_TRUE(xs->list().items[0].list().items[2].object().empty());
}

// ---------------------------------------------------------------------------
// Decoding: what comes out

TEST(RecordPayloadDecode, PathBodyRebuildsNestedObjectsInAnyEntryOrder) {
  // Declared as city, id, zip, name but written name, zip, city. The decoder places each entry by
  // path and gathers both address members under one address object.
  const std::vector<FieldDef> fields = {def({"address", "city"}, kStr), def({"id"}, kI64),
                                        def({"address", "zip"}, kU64), def({"name"}, kStr)};
  const std::string payload = prefix(3)
                                  .u32(3)
                                  .path({"name"}).u8(4).str("ann")
                                  .path({"address", "zip"}).u8(2).i64(1234)
                                  .path({"address", "city"}).u8(4).str("Oslo");
  auto decoded = decode_record(payload, kI64, "id", fields);
  ASSERT_TRUE(decoded.ok()) << error_of(decoded);

  Object address;
  address.set("city", std::string("Oslo"));
  // zip was written with tag 2 and reads back as a uint64 under the Uint64 field.
  address.set("zip", uint64_t{1234});
  Row expected;
  expected.set("address", std::move(address));
  expected.set("name", std::string("ann"));
  EXPECT_EQ(decoded->fields, expected);
}

TEST(RecordPayloadDecode, ObjectsComeOutSortedByName) {
  // Declared in the order z, a, m at both levels.
  const FieldType inner =
      FieldType::object({def({"z"}, kBool), def({"a"}, kBool), def({"m"}, kBool)});
  const std::vector<FieldDef> fields = {def({"z"}, inner), def({"id"}, kI64), def({"a"}, kBool),
                                        def({"m"}, kBool)};
  // Positional v2 body in declared order z, a, m; each Bool is tag 0 then one value byte, and the
  // inner z, a, m are true, false, true.
  const std::string payload = prefix(2).u32(3)
                                  .u8(0).u8(1).u8(0).u8(0).u8(0).u8(1)   // z
                                  .u8(0).u8(7)                           // a: any non-zero is true
                                  .u8(0).u8(0);                          // m
  auto decoded = decode_record(payload, kI64, "id", fields);
  ASSERT_TRUE(decoded.ok()) << error_of(decoded);
  // Concatenates member names in iteration order; "amz" shows that Object iterates sorted by name,
  // not in declared or written order.
  auto names = [](const Object& o) {
    std::string out;
    for (const auto& [name, value] : o) out += name;
    return out;
  };
  EXPECT_EQ(names(decoded->fields), "amz");
  EXPECT_EQ(names(decoded->fields.find("z")->object()), "amz");
  EXPECT_EQ(*decoded->fields.find("a"), RowValue(true));
  EXPECT_EQ(*decoded->fields.find("z")->object().find("z"), RowValue(true));
}

TEST(RecordPayloadDecode, VersionOneReadsScalarsOfOneSegmentFields) {
  // Version 1 reads only one-segment body fields, here score and name, so the count is 2 and
  // extra.x is neither read nor returned.
  const std::vector<FieldDef> fields = {def({"score"}, kF64), def({"id"}, kI64),
                                        def({"name"}, kStr), def({"extra", "x"}, kI64)};
  // Float64 tag 3 followed by the eight bits that the assertion below expects to read back as 2.0.
  const std::string payload = prefix(1).u32(2).u8(3).i64(0x4000000000000000).u8(4).str("ann");
  auto decoded = decode_record(payload, kI64, "id", fields);
  ASSERT_TRUE(decoded.ok()) << error_of(decoded);
  EXPECT_EQ(decoded->version, 1);
  Row expected;
  expected.set("score", 2.0);
  expected.set("name", std::string("ann"));
  EXPECT_EQ(decoded->fields, expected);
}

TEST(RecordPayloadDecode, EveryTruncationIsReportedAsSuch) {
  // A nested object with a list of optional text, Uuid, enum, Bytes and Timestamp, plus a String
  // key and an optional under a two-segment path, so many value kinds offer cut points.
  const FieldType rich = FieldType::object(
      {def({"tags"}, FieldType::list(FieldType::optional(kStr))), def({"u"}, kUuid),
       def({"e"}, FieldType::enumeration({"x"})), def({"b"}, kBytes), def({"t"}, kTime)});
  const std::vector<FieldDef> fields = {def({"id"}, kStr), def({"r"}, rich), def({"n"}, kU64),
                                        def({"g", "h"}, FieldType::optional(kF64))};
  List tags;
  tags.items = {std::string("x"), Null{}};
  Object r;
  r.set("tags", std::move(tags));
  r.set("u", Uuid{});
  r.set("e", std::string("x"));
  r.set("b", Bytes{std::string("\0\1", 2)});
  r.set("t", Timestamp{-1});
  Row row;
  row.set("r", std::move(r));
  row.set("n", uint64_t{3});
  ASSERT_TRUE(set_at_path(row, FieldPath({"g", "h"}), 0.5).ok());

  std::vector<std::pair<std::string, std::vector<FieldDef>>> payloads;
  // v2 and v3, each as Insert and as Delete. The Delete encodings are handed body entries too, yet
  // must decode below, so they come out with a zero count.
  for (uint16_t version : {2, 3}) {
    for (RecordOp op : {RecordOp::Insert, RecordOp::Delete}) {
      auto p = encode_record(version, 9, 9, op, ScalarValue::string("key"), kStr,
                             entries_for(body_fields(version, fields, "id"), row));
      ASSERT_TRUE(p.ok()) << error_of(p);
      payloads.emplace_back(*p, fields);
    }
  }
  // Hand-built v1 payload: String key with tag 4 and "key", count 1, then n as tag 2 and eight
  // bytes. Its own schema lists n before id.
  payloads.emplace_back(Wire().u16(1).u32(1).u32(1).u8(1).u8(4).str("key").u32(1).u8(2).i64(3),
                        std::vector<FieldDef>{def({"n"}, kU64), def({"id"}, kStr)});

  for (const auto& [payload, schema] : payloads) {
    ASSERT_TRUE(decode_record(payload, kStr, "id", schema).ok());
    // Every strict prefix, from empty up to one byte short, must be refused as truncation, never
    // as a mismatch or an unknown version; the full payload was checked to decode just above.
    for (size_t n = 0; n < payload.size(); ++n) {
      SCOPED_TRACE("prefix of " + std::to_string(n) + " bytes of " + hex(payload));
      EXPECT_EQ(error_of(decode_record(std::string_view(payload).substr(0, n), kStr, "id", schema)),
                kTruncated);
    }
  }
}

// ---------------------------------------------------------------------------
// Encoding: every failure

struct EncodeCase {
  const char* label;
  FieldType type;
  RowValue value;
  std::string expected;
};

TEST(RecordPayloadEncode, RefusesValuesThatDoNotFitTheirType) {
  // One byte over the 16,777,216-byte text bound and exactly at it; the list is one element over
  // the 1,048,576 bound.
  const std::string long_text(16'777'217, 'a');
  const std::string at_bound(16'777'216, 'a');
  const FieldType point = FieldType::object({def({"x"}, kI64), def({"y"}, kI64)});
  Object only_x;
  only_x.set("x", int64_t{1});
  List too_long_list;
  too_long_list.items.resize(1'048'577, RowValue(false));
  // encode_row_value applies the reader's rules. Tags must match exactly: Int64 is not widened to
  // Float64, and Timestamp is not Int64. Null is refused under Int64 and List, and a present value
  // under Optional is checked against the inner type. Text and enum values must be UTF-8; Bytes
  // need not be.
  const std::vector<EncodeCase> cases = {
      {"null under int64", kI64, Null{}, kMismatch},
      {"int64 under float64", kF64, int64_t{1}, kMismatch},
      {"timestamp under int64", kI64, Timestamp{1}, kMismatch},
      {"string under bytes", kBytes, std::string("x"), kMismatch},
      {"list under object", point, List{}, kMismatch},
      {"object under list", FieldType::list(kI64), Object{}, kMismatch},
      {"null under list", FieldType::list(kI64), Null{}, kMismatch},
      {"int64 under enum", FieldType::enumeration({"a"}), int64_t{1}, kMismatch},
      {"wrong element", FieldType::list(kI64), List{{RowValue(int64_t{1}), RowValue(1.0)}},
       kMismatch},
      {"wrong inner of optional", FieldType::optional(kStr), int64_t{1}, kMismatch},
      {"object lacking a member", point, only_x, kTruncated},
      {"text over the bound", kStr, long_text,
       "format error: invalid catalog payload: field length 16777217 exceeds maximum 16777216"},
      {"bytes over the bound", kBytes, Bytes{long_text},
       "format error: invalid catalog payload: field length 16777217 exceeds maximum 16777216"},
      {"text at the bound", kStr, at_bound, "ok"},
      {"text not UTF-8", kStr, std::string("\xC3"), kBadUtf8},
      {"enum text not UTF-8", FieldType::enumeration({"a"}), std::string("\xFF"), kBadUtf8},
      {"bytes need not be UTF-8", kBytes, Bytes{"\xFF"}, "ok"},
      {"list over the bound", FieldType::list(kBool), too_long_list,
       "format error: invalid catalog payload: decode entry count 1048577 exceeds maximum 1048576"},
  };
  for (const EncodeCase& c : cases) {
    SCOPED_TRACE(c.label);
    std::string out;
    EXPECT_EQ(error_of(encode_row_value(c.type, c.value, out)), c.expected);
  }
}

TEST(RecordPayloadEncode, RefusesBadPathsKeysAndVersions) {
  // Limits match the v3 widths: a one-byte segment count allows 255 segments and a two-byte length
  // allows 65,535-byte segments. No segments, an empty segment or a non-UTF-8 segment is an
  // invalid path.
  const FieldDef deep = def(std::vector<std::string>(256, "s"), kI64);
  const FieldDef widest = def(std::vector<std::string>(255, "s"), kI64);
  const FieldDef empty_segment = def({"a", ""}, kI64);
  const FieldDef long_segment = def({std::string(65'536, 's')}, kI64);
  const FieldDef longest_segment = def({std::string(65'535, 's')}, kI64);
  const FieldDef bad_utf8 = def({"a\xFF"}, kI64);
  const FieldDef no_segment = def({}, kI64);
  const RowValue one(int64_t{1});
  const ScalarValue key = ScalarValue::int64(7);
  struct Case {
    const char* label;
    uint16_t version;
    const FieldDef* field;
    ScalarValue key;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"256 segments", 3, &deep, key, kBadPath},
      {"255 segments", 3, &widest, key, "ok"},
      {"no segment", 3, &no_segment, key, kBadPath},
      {"empty segment", 3, &empty_segment, key, kBadPath},
      {"65,536-byte segment", 3, &long_segment, key, kBadPath},
      {"65,535-byte segment", 3, &longest_segment, key, "ok"},
      {"segment not UTF-8", 3, &bad_utf8, key, kBadPath},
      {"primary key tag", 2, &widest, ScalarValue::uint64(7), kMismatch},
      {"version 1 is read only", 1, &widest, key, "format error: unknown record payload version 1"},
      {"version 4", 4, &widest, key, "format error: unknown record payload version 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // out starts non-empty, so a failed append can be checked to leave the earlier bytes as they
    // were.
    std::string out = "kept";
    const RecordEntry entry{c.field, &one};
    // Each case writes one entry holding Int64 1 under the case's field. Version 1 is refused here
    // because only decoding handles it.
    const Status s =
        append_record(out, c.version, 1, 1, RecordOp::Insert, c.key, kI64, {&entry, 1});
    EXPECT_EQ(error_of(s), c.expected);
    if (!s.ok()) {
      EXPECT_EQ(out, "kept");  // nothing partial is left behind
    }
  }
  // Casting 0 to RecordOp gives an op the encoder refuses with the same mismatch message the
  // decoder gives for op byte 0.
  const auto unknown_op = static_cast<RecordOp>(0);
  EXPECT_EQ(error_of(encode_record(2, 1, 1, unknown_op, ScalarValue::int64(1), kI64, {})),
            kMismatch);
}

TEST(RecordPayloadEncode, CountsValuesWithoutBytesOverThePayloadAsTheReaderDoes) {
  // {"a": {}} under n takes no bytes and holds two values that take none;
  // every element of xs is one more. The writer must refuse exactly the
  // payloads the reader refuses: at the bound a payload reads back, one
  // more is refused in either body layout.
  const FieldType empty = FieldType::object({});
  const std::vector<FieldDef> fields = {def({"id"}, kI64),
                                        def({"n"}, FieldType::object({def({"a"}, empty)})),
                                        def({"xs"}, FieldType::list(empty))};
  Object holds_empty;
  holds_empty.set("a", RowValue(Object{}));
  const RowValue n(std::move(holds_empty));
  RowValue xs(List{});
  // With n's two zero-byte values, 1,048,574 elements bring the total to exactly 1,048,576, the
  // bound.
  xs.list().items.resize(1'048'574, RowValue(Object{}));
  // Entries are built directly, not through body_fields, and point at fields[1] and fields[2]; id
  // travels as the key, not as an entry.
  const RecordEntry entries[] = {{&fields[1], &n}, {&fields[2], &xs}};
  const ScalarValue key = ScalarValue::int64(7);

  {
    auto at_bound =
        encode_record(kRecordVersionByPath, 1, 1, RecordOp::Insert, key, kI64, entries);
    ASSERT_TRUE(at_bound.ok()) << error_of(at_bound);
    auto decoded = decode_record(*at_bound, kI64, "id", fields);
    ASSERT_TRUE(decoded.ok()) << error_of(decoded);
    EXPECT_EQ(decoded->fields.find("xs")->list().items.size(), 1'048'574u);
    EXPECT_EQ(*decoded->fields.find("n"), n);
  }

  // One more element makes 1,048,577, which both layouts must refuse while leaving out unchanged.
  xs.list().items.emplace_back(Object{});
  for (uint16_t version : {kRecordVersionPositional, kRecordVersionByPath}) {
    SCOPED_TRACE(version);
    std::string out = "kept";
    EXPECT_EQ(error_of(append_record(out, version, 1, 1, RecordOp::Insert, key, kI64, entries)),
              "format error: invalid catalog payload: decode entry count 1048577 exceeds maximum "
              "1048576");
    EXPECT_EQ(out, "kept");
  }
}

// ---------------------------------------------------------------------------
// Round trips over generated schemas and rows, and damaged payloads

class Generator {
 public:
  // Seeded, so every run builds the same schemas, rows and damage.
  explicit Generator(uint64_t seed) : rng_(seed) {}

  // A value in [0, n) by remainder; n must be at least 1.
  uint64_t pick(uint64_t n) { return rng_() % n; }
  // True for picks 0 to percent - 1, so chance(30) holds on about 30% of calls.
  bool chance(int percent) { return pick(100) < static_cast<uint64_t>(percent); }

  FieldType type(int depth) {
    // Choices 0–7 are cast straight to TypeTag as primitives; 8 is an enum, 9 and 12 Optional, 10
    // List, 11 Object. From depth 3 only 0–8 are drawn, so recursion stops there.
    const uint64_t choice = depth >= 3 ? pick(9) : pick(13);
    if (choice < 8) return FieldType::primitive(static_cast<TypeTag>(choice));
    if (choice == 8) {
      std::vector<std::string> variants;
      // Zero to two variants, which may be empty or repeated.
      for (uint64_t i = pick(3); i > 0; --i) variants.push_back(text());
      return FieldType::enumeration(std::move(variants));
    }
    if (choice == 9 || choice == 12) return FieldType::optional(type(depth + 1));
    if (choice == 10) return FieldType::list(type(depth + 1));
    std::vector<std::string> names = {"z", "a", "m", "\xC3\xA9", "B"};
    std::shuffle(names.begin(), names.end(), rng_);
    std::vector<FieldDef> children;
    // i counts down from at most 3 to 1, so children get distinct names and names[0] is never
    // used. The shuffle makes declared order differ from sorted order.
    for (uint64_t i = pick(4); i > 0; --i) children.push_back(def({names[i]}, type(depth + 1)));
    return FieldType::object(std::move(children));
  }

  std::string text() {
    // Every piece is complete UTF-8, so any run of up to five pieces is valid text.
    static const char* pieces[] = {"a", "Z", " ", "\xC3\xA9", "\xE2\x82\xAC",
                                   "\xF0\x9F\x98\x80", "0"};
    std::string out;
    for (uint64_t i = pick(6); i > 0; --i) out += pieces[pick(7)];
    return out;
  }

  // A value of `type`; Objects may carry a member the type does not declare.
  RowValue value(const FieldType& type) {
    switch (type.tag()) {
      case TypeTag::Bool: return chance(50);
      case TypeTag::Int64: return static_cast<int64_t>(rng_());
      case TypeTag::Uint64: return uint64_t{rng_()};
      case TypeTag::Float64: {
        // One draw in five uses a fixed bit pattern with a random sign bit; otherwise all 64 bits
        // are random.
        const uint64_t bits = chance(20) ? 0x7FF8000000000001ULL | (rng_() & (1ULL << 63)) : rng_();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return d;
      }
      case TypeTag::String: return text();
      case TypeTag::Bytes: {
        std::string b;
        // Zero to seven random bytes, not necessarily UTF-8, which Bytes allows.
        for (uint64_t i = pick(8); i > 0; --i) b.push_back(static_cast<char>(rng_()));
        return Bytes{b};
      }
      case TypeTag::Uuid: {
        Uuid u;
        for (auto& b : u.bytes) b = static_cast<uint8_t>(rng_());
        return u;
      }
      case TypeTag::Timestamp: return Timestamp{static_cast<int64_t>(rng_())};
      case TypeTag::Optional: return chance(30) ? RowValue(Null{}) : value(type.inner());
      case TypeTag::List: {
        List list;
        for (uint64_t i = pick(4); i > 0; --i) list.items.push_back(value(type.inner()));
        return list;
      }
      case TypeTag::Object: {
        Object object;
        for (const FieldDef& child : type.children())
          object.set(child.path.first(), value(child.field_type));
        // A member the type does not declare; the encoder skips it, and declared_part drops it
        // from the expected row.
        if (chance(20)) object.set("undeclared", int64_t{1});
        return object;
      }
      case TypeTag::Enum:
        // An enum with no variants falls back to random text.
        if (type.variants().empty()) return text();
        return type.variants()[pick(type.variants().size())];
    }
    return Null{};
  }

  // Draws a primitive value and converts it to a ScalarValue; it is only called with tags from
  // gen.pick(8).
  ScalarValue key(TypeTag tag) { return *as_scalar(value(FieldType::primitive(tag))); }

  // The primary key "id" somewhere among one-segment fields, plus (when
  // `nested`) fields declared at nested paths under g0 and g1.
  std::vector<FieldDef> schema(const FieldType& key_type, bool nested) {
    std::vector<FieldDef> fields;
    // One to five one-segment fields named f<n> down to f1. Nested fields sit under g0 or g1,
    // sometimes through h, and end in m<i> with distinct i, so all paths differ.
    for (uint64_t i = 1 + pick(5); i > 0; --i)
      fields.push_back(def({"f" + std::to_string(i)}, type(0)));
    if (nested) {
      for (uint64_t i = 1 + pick(3); i > 0; --i) {
        std::vector<std::string> path = {"g" + std::to_string(pick(2))};
        if (chance(40)) path.push_back("h");
        path.push_back("m" + std::to_string(i));
        fields.push_back(def(path, type(1)));
      }
    }
    // id lands anywhere from first to last, so body_fields must skip it wherever it falls.
    const auto at = static_cast<long>(pick(fields.size() + 1));
    fields.insert(fields.begin() + at, def({"id"}, key_type));
    return fields;
  }

  std::mt19937_64& rng() { return rng_; }

 private:
  std::mt19937_64 rng_;
};

// The value a reader gives back: members the type does not declare dropped.
RowValue declared_part(const FieldType& type, const RowValue& value) {
  // Rebuilds what the reader returns: Null under Optional stays Null, Lists map element by
  // element, Objects keep only declared members, and leaves are unchanged.
  switch (type.tag()) {
    case TypeTag::Optional:
      return value.is_null() ? value : declared_part(type.inner(), value);
    case TypeTag::List: {
      List list;
      for (const RowValue& item : value.list().items)
        list.items.push_back(declared_part(type.inner(), item));
      return list;
    }
    case TypeTag::Object: {
      Object object;
      for (const FieldDef& child : type.children())
        object.set(child.path.first(),
                   declared_part(child.field_type, *value.object().find(child.path.first())));
      return object;
    }
    default:
      return value;
  }
}

bool is_record_decode_error(const EngineError& e) {
  using F = FormatVariant;
  // The decode failures damage may produce; any other error kind fails the round-trip test.
  for (F v : {F::TruncatedRecordPayload, F::RecordPayloadTypeMismatch, F::InvalidRecordUtf8,
              F::RecordPayloadUnsupportedType, F::UnknownRecordPayloadVersion,
              F::TrailingRecordPayload, F::InvalidCatalogPayload})
    if (e.is(v)) return true;
  // Invalid v3 segments are reported as a schema path error rather than a format error.
  return e.is(SchemaVariant::InvalidFieldPath);
}

// Encodes a decoded record again, as a writer would.
Result<std::string> reencode(const DecodedRecord& record, const FieldType& key_type,
                             const std::vector<FieldDef>& fields) {
  // Version 1 cannot be written, so a record read as v1 (damage can turn the version into 1) is
  // written as version 2.
  const uint16_t version = record.version == 1 ? 2 : record.version;
  std::vector<RecordEntry> entries;
  // A Delete carries no entries, matching the empty fields the decoder returns for one.
  if (record.op != RecordOp::Delete)
    entries = entries_for(body_fields(version, fields, "id"), record.fields);
  return encode_record(version, record.collection_id, record.schema_version, record.op,
                       record.primary_key, key_type, entries);
}

TEST(RecordPayloadRoundTrip, GeneratedSchemasAndRowsSurviveAndDamageFailsCleanly) {
  // A fixed seed, so failures reproduce; the trace prints it with every failing expectation.
  const uint64_t seed = 0x0DDBA11;
  SCOPED_TRACE("seed " + std::to_string(seed));
  Generator gen(seed);
  int decoded_after_damage = 0;
  int refused_after_damage = 0;
  for (int iteration = 0; iteration < 400; ++iteration) {
    SCOPED_TRACE("iteration " + std::to_string(iteration));
    // Odd iterations use version 3 and even ones version 2, giving each layout 200 iterations.
    const uint16_t version = iteration % 2 ? 3 : 2;
    const FieldType key_type = FieldType::primitive(static_cast<TypeTag>(gen.pick(8)));
    const std::vector<FieldDef> fields = gen.schema(key_type, gen.chance(70));
    // About 10% Delete; the rest are split roughly evenly between Insert and Update.
    const RecordOp op = gen.chance(10)   ? RecordOp::Delete
                        : gen.chance(50) ? RecordOp::Insert
                                         : RecordOp::Update;
    const ScalarValue key = gen.key(key_type.tag());
    const auto body = body_fields(version, fields, "id");

    std::vector<RowValue> values;
    values.reserve(body.size());
    Row expected;
    // Values are drawn for every body field even for a Delete, but only non-Delete records expect
    // them back, with undeclared members removed.
    for (const FieldDef* d : body) {
      values.push_back(gen.value(d->field_type));
      if (op != RecordOp::Delete) {
        const RowValue stored = declared_part(d->field_type, values.back());
        ASSERT_TRUE(set_at_path(expected, d->path, stored).ok());
      }
    }
    std::vector<RecordEntry> entries;
    if (op != RecordOp::Delete)
      for (size_t i = 0; i < body.size(); ++i) entries.emplace_back(body[i], &values[i]);

    // Any collection id below 2^31.
    const uint32_t collection = static_cast<uint32_t>(gen.pick(1u << 31));
    auto payload = encode_record(version, collection, 5, op, key, key_type, entries);
    ASSERT_TRUE(payload.ok()) << error_of(payload);
    auto decoded = decode_record(*payload, key_type, "id", fields);
    ASSERT_TRUE(decoded.ok()) << error_of(decoded) << " for " << hex(*payload);
    EXPECT_EQ(decoded->version, version);
    EXPECT_EQ(decoded->collection_id, collection);
    EXPECT_EQ(decoded->schema_version, 5u);
    EXPECT_EQ(decoded->op, op);
    EXPECT_EQ(decoded->primary_key, key);
    EXPECT_EQ(decoded->fields, expected);

    if (version == 3) {  // entries read back in any order
      // Shuffled v3 entries must decode to the same row, since each entry is placed by its path.
      std::shuffle(entries.begin(), entries.end(), gen.rng());
      auto shuffled = encode_record(3, collection, 5, op, key, key_type, entries);
      ASSERT_TRUE(shuffled.ok());
      auto again = decode_record(*shuffled, key_type, "id", fields);
      ASSERT_TRUE(again.ok()) << error_of(again);
      EXPECT_EQ(again->fields, expected);
    }

    // Whatever survives damage must be a record a writer can write again.
    for (int flip = 0; flip < 16; ++flip) {
      std::string damaged = *payload;
      // One to three XORs with a non-zero mask; each changes its byte unless the same position is
      // picked again.
      for (uint64_t n = 1 + gen.pick(3); n > 0; --n)
        damaged[gen.pick(damaged.size())] ^= static_cast<char>(1 + gen.pick(255));
      auto result = decode_record(damaged, key_type, "id", fields);
      // Refusal is acceptable as long as the error is one of the decode variants.
      if (!result.ok()) {
        ++refused_after_damage;
        EXPECT_TRUE(is_record_decode_error(result.error())) << result.error().message();
        continue;
      }
      ++decoded_after_damage;
      // An accepted damaged record must be writable again and read back with the same key and
      // fields, so the decoder never returns a value the encoder would refuse.
      auto rewritten = reencode(*result, key_type, fields);
      ASSERT_TRUE(rewritten.ok()) << error_of(rewritten) << " for " << hex(damaged);
      auto reread = decode_record(*rewritten, key_type, "id", fields);
      ASSERT_TRUE(reread.ok()) << error_of(reread);
      EXPECT_EQ(reread->primary_key, result->primary_key);
      EXPECT_EQ(reread->fields, result->fields);
    }
  }
  // Both outcomes of damage must actually have been exercised.
  EXPECT_GT(decoded_after_damage, 100);
  // With 400 iterations of 16 damaged copies, both counters must pass 100, so accepted and refused
  // damage are both exercised.
  EXPECT_GT(refused_after_damage, 100);
}

}  // namespace
}  // namespace quill
