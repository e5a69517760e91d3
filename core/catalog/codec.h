// Catalog payloads: the bytes of one catalog change in the segment log.
//
// There are two entries: creating a collection and adding a schema version
// to one. Layout (integers little-endian; a "string" is a u32 byte length and
// that many bytes of UTF-8, no terminator):
//
//   payload     u16 version | u16 entry kind (1 CreateCollection,
//               2 NewSchemaVersion) | body
//   CreateCollection body
//               u32 collection_id | name: string, 1..1023 bytes |
//               u32 schema_version | field list | index list (v4+) |
//               primary field (v2+): u32 length, 0 = absent, <= 1023,
//               then the bytes
//   NewSchemaVersion body
//               u32 collection_id | u32 schema_version | field list |
//               index list (v4+)
//   field list  u32 count (<= 4096), per field:
//               path | type | constraint list (v3+)
//   path        u32 segment count (>= 1), per segment a non-empty string
//   type        u8 tag (the `TypeTag`), then by tag:
//                 0..7   nothing
//                 8      the inner type (Optional)
//                 9      the element type (List)
//                 10     u32 child count, per child:
//                        path | type | constraint list (v5 only)
//                 11     u32 variant count, per variant a string (Enum)
//               a field's own type is at depth 0, each step inward adds one;
//               depth 33 and beyond is refused
//   constraint list
//               u32 count (<= 1048576), per constraint u8 tag and value:
//                 1 MinI64 i64    2 MaxI64 i64    3 MinU64 u64   4 MaxU64 u64
//                 5 MinF64 f64    6 MaxF64 f64    (IEEE-754 bit pattern)
//                 7 MinLength u64 8 MaxLength u64 9 Regex string
//                 10 Email        11 Url          12 NonEmpty    (no value)
//   index list  u32 count (<= 1048576), per index:
//               u8 kind (1 Unique, 2 NonUnique) | path |
//               name: string, 1..1023 bytes
//
// Versions: 1 is the base; 2 adds the primary field; 3 adds constraint lists
// of fields; 4 adds the index list; 5 adds the constraint lists of `Object`
// members. The writer writes version 5 only for an entry in which some
// object member, at any depth, carries a constraint, and version 4 for every
// other entry; the reader accepts 1 to 5, and what an older version lacks
// reads as empty or absent.
//
// Example: NewSchemaVersion { collection 2, version 3, no fields, no indexes }
//   04 00 | 02 00 | 02 00 00 00 | 03 00 00 00 | 00 00 00 00 | 00 00 00 00
//
// Reading never trusts a stored count for an allocation: lists reserve at
// most 1024 entries (64 path segments) and grow as entries are read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/record/field_type.h"
#include "core/result.h"

namespace quill {

namespace catalog_payload {
inline constexpr uint16_t kVersionWithoutMemberConstraints = 4;
inline constexpr uint16_t kVersionWithMemberConstraints = 5;
inline constexpr uint16_t kNewestVersion = 5;
inline constexpr uint16_t kCreateCollectionKind = 1;
inline constexpr uint16_t kNewSchemaVersionKind = 2;
inline constexpr uint32_t kMaxFields = 4096;
inline constexpr uint32_t kMaxEntries = 1048576;
inline constexpr uint32_t kMaxNameBytes = 1023;
inline constexpr uint32_t kMaxTypeDepth = 32;
inline constexpr uint8_t kUniqueIndexKind = 1;
inline constexpr uint8_t kNonUniqueIndexKind = 2;
}  // namespace catalog_payload

struct CreateCollection {
  uint32_t collection_id = 0;
  std::string name;
  uint32_t schema_version = 1;
  std::vector<FieldDef> fields;
  std::vector<IndexDef> indexes;
  std::optional<std::string> primary_field;

  friend bool operator==(const CreateCollection&, const CreateCollection&) = default;
};

struct NewSchemaVersion {
  uint32_t collection_id = 0;
  uint32_t schema_version = 0;
  std::vector<FieldDef> fields;
  std::vector<IndexDef> indexes;

  friend bool operator==(const NewSchemaVersion&, const NewSchemaVersion&) = default;
};

using CatalogEntry = std::variant<CreateCollection, NewSchemaVersion>;

// The payload of `entry`. Checks no limit (see `check_entry_readable`).
std::string encode_catalog_entry(const CatalogEntry& entry);

// Reads a payload of version 1 to 5. Failures are `InvalidCatalogPayload`,
// except a stored path that is empty or has an empty segment, which is the
// schema error `InvalidFieldPath`.
Result<CatalogEntry> decode_catalog_entry(std::string_view payload);

// Exactly the error that reading `entry` back would give once written (too
// many fields, nesting deeper than 32, an over-long index name, ...), or
// success. Anything written to the log must pass this first, or the log
// could not be opened again.
Status check_entry_readable(const CatalogEntry& entry);

}  // namespace quill
