// Reading catalog payloads (layout in codec.h).
#include <algorithm>
#include <string>

#include "core/catalog/codec.h"
#include "core/util/bytes.h"

namespace quill {

namespace {

using namespace catalog_payload;

// Caps how much any vector reserves up front from a count read out of the payload, so a count that
// passes its limit but promises more than the bytes hold ends in UnexpectedEof while reading
// elements, not in a large allocation.
constexpr size_t kMaxReserve = 1024;
// The same cap for path segments, which are expected to be few.
constexpr size_t kMaxPathReserve = 64;

// The renderings of the reader's own failures, carried as the text of
// `InvalidCatalogPayload`.
EngineError payload_error(std::string text) {
  // Every failure built below carries only its text, so callers and tests compare these strings
  // exactly.
  return EngineError::invalid_catalog_payload(std::move(text));
}
EngineError unexpected_eof() { return payload_error("UnexpectedEof"); }
EngineError invalid_utf8() { return payload_error("InvalidUtf8"); }
// Renders a name and a number, e.g. with_got("UnknownEntryKind", 3) gives "UnknownEntryKind { got:
// 3 }".
EngineError with_got(const char* name, uint64_t got) {
  return payload_error(std::string(name) + " { got: " + std::to_string(got) + " }");
}
// Shared by constraint and index counts; a count of 1048577 against a maximum of 1048576 reads
// "decode entry count 1048577 exceeds maximum 1048576".
EngineError count_too_large(uint32_t count) {
  return payload_error("decode entry count " + std::to_string(count) + " exceeds maximum " +
                       std::to_string(kMaxEntries));
}

// Reads one entry front to back through a single cursor. entry() must run first because it sets
// version_, which the nested readers consult to decide which optional sections are present.
class Decoder {
 public:
  explicit Decoder(std::string_view payload) : in_(payload) {}

  // The header is a u16 version, which must lie in 1..kNewestVersion, then a u16 kind. The version
  // is checked before the kind is read, so a payload holding only version 65535 reports the
  // version, not UnexpectedEof.
  Result<CatalogEntry> entry() {
    if (!in_.u16(version_)) return unexpected_eof();
    if (version_ == 0 || version_ > kNewestVersion)
      return with_got("UnknownCatalogPayloadVersion", version_);
    uint16_t kind = 0;
    if (!in_.u16(kind)) return unexpected_eof();
    if (kind != kCreateCollectionKind && kind != kNewSchemaVersionKind)
      return with_got("UnknownEntryKind", kind);

    Result<CatalogEntry> decoded =
        kind == kCreateCollectionKind ? create_collection() : new_schema_version();
    if (!decoded.ok()) return decoded;
    // Checked only after a successful body, so a body error wins over leftover bytes, and a valid
    // entry followed by even one extra byte is refused.
    if (!in_.at_end()) return payload_error("TrailingBytes");
    return decoded;
  }

 private:
  // Layout: id, name length, name, schema version, fields, then an index list from version 4 and a
  // primary field from version 2. The name length is checked before its bytes are looked for, so
  // length 0xFFFFFFFF with no data reports CollectionNameTooLong rather than UnexpectedEof.
  Result<CatalogEntry> create_collection() {
    CreateCollection entry;
    if (!in_.u32(entry.collection_id)) return unexpected_eof();
    uint32_t name_length = 0;
    if (!in_.u32(name_length)) return unexpected_eof();
    if (name_length == 0) return payload_error("EmptyCollectionName");
    if (name_length > kMaxNameBytes) return with_got("CollectionNameTooLong", name_length);
    QS_ASSIGN_OR_RETURN(entry.name, text(name_length));
    if (!in_.u32(entry.schema_version)) return unexpected_eof();
    QS_ASSIGN_OR_RETURN(entry.fields, fields());
    if (version_ >= 4) {
      QS_ASSIGN_OR_RETURN(entry.indexes, indexes());
    }
    if (version_ >= 2) {
      uint32_t primary_length = 0;
      if (!in_.u32(primary_length)) return unexpected_eof();
      // A zero length means no primary field and leaves the optional empty; a too-long primary
      // field reports the collection-name error text.
      if (primary_length > kMaxNameBytes) return with_got("CollectionNameTooLong", primary_length);
      if (primary_length != 0) {
        QS_ASSIGN_OR_RETURN(entry.primary_field, text(primary_length));
      }
    }
    return CatalogEntry(std::move(entry));
  }

  // Same as a collection body without name or primary field: id, schema version, fields, and from
  // version 4 an index list.
  Result<CatalogEntry> new_schema_version() {
    NewSchemaVersion entry;
    if (!in_.u32(entry.collection_id)) return unexpected_eof();
    if (!in_.u32(entry.schema_version)) return unexpected_eof();
    QS_ASSIGN_OR_RETURN(entry.fields, fields());
    if (version_ >= 4) {
      QS_ASSIGN_OR_RETURN(entry.indexes, indexes());
    }
    return CatalogEntry(std::move(entry));
  }

  // `length` bytes of UTF-8.
  Result<std::string> text(uint32_t length) {
    // Fails with UnexpectedEof when fewer than `length` bytes remain, before any UTF-8 check; the
    // length itself is not bounded here, only by what remains.
    std::string_view bytes;
    if (!in_.bytes(length, bytes)) return unexpected_eof();
    if (!is_valid_utf8(bytes)) return invalid_utf8();
    return std::string(bytes);
  }

  // A u32 length prefix followed by that many bytes of text; empty text is accepted here, and
  // callers decide whether it is allowed.
  Result<std::string> string() {
    uint32_t length = 0;
    if (!in_.u32(length)) return unexpected_eof();
    return text(length);
  }

  // A u32 segment count, then each segment as a length-prefixed string. A zero count or any empty
  // segment returns the schema error InvalidFieldPath instead of a catalog payload error.
  Result<FieldPath> path() {
    uint32_t count = 0;
    if (!in_.u32(count)) return unexpected_eof();
    if (count == 0) return EngineError::invalid_field_path();
    std::vector<std::string> segments;
    segments.reserve(std::min<size_t>(count, kMaxPathReserve));
    for (uint32_t i = 0; i < count; ++i) {
      QS_ASSIGN_OR_RETURN(std::string segment, string());
      if (segment.empty()) return EngineError::invalid_field_path();
      segments.push_back(std::move(segment));
    }
    return FieldPath(std::move(segments));
  }

  // depth is 0 for a top-level field and grows by one for each Optional or List and for object
  // members; it is checked before the tag byte is read. Example: 32 List tags put the final
  // primitive at depth 32, which is accepted, while 33 put it at depth 33, which is refused.
  Result<FieldType> type(uint32_t depth) {
    if (depth > kMaxTypeDepth) return payload_error("TypeNestingTooDeep { max: 32 }");
    uint8_t tag = 0;
    if (!in_.u8(tag)) return unexpected_eof();
    // Anything above Enum's value is refused; every value at or below it is either a composite
    // handled below or a primitive.
    if (tag > static_cast<uint8_t>(TypeTag::Enum))
      return payload_error("unknown type tag " + std::to_string(tag));
    switch (static_cast<TypeTag>(tag)) {
      case TypeTag::Optional: {
        QS_ASSIGN_OR_RETURN(FieldType inner, type(depth + 1));
        return FieldType::optional(std::move(inner));
      }
      case TypeTag::List: {
        QS_ASSIGN_OR_RETURN(FieldType element, type(depth + 1));
        return FieldType::list(std::move(element));
      }
      case TypeTag::Object:
        return object(depth);
      case TypeTag::Enum:
        return enumeration();
      default:
        return FieldType::primitive(static_cast<TypeTag>(tag));
    }
  }

  // A u32 member count with no upper limit of its own; each member is a path, a type one level
  // deeper and, only from kVersionWithMemberConstraints, its own constraint list.
  Result<FieldType> object(uint32_t depth) {
    uint32_t count = 0;
    if (!in_.u32(count)) return unexpected_eof();
    std::vector<FieldDef> children;
    children.reserve(std::min<size_t>(count, kMaxReserve));
    for (uint32_t i = 0; i < count; ++i) {
      FieldDef child;
      QS_ASSIGN_OR_RETURN(child.path, path());
      QS_ASSIGN_OR_RETURN(child.field_type, type(depth + 1));
      if (version_ >= kVersionWithMemberConstraints) {
        QS_ASSIGN_OR_RETURN(child.constraints, constraints());
      }
      children.push_back(std::move(child));
    }
    return FieldType::object(std::move(children));
  }

  // Variants are read as plain strings, so empty variants are accepted.
  Result<FieldType> enumeration() {
    uint32_t count = 0;
    if (!in_.u32(count)) return unexpected_eof();
    std::vector<std::string> variants;
    variants.reserve(std::min<size_t>(count, kMaxReserve));
    for (uint32_t i = 0; i < count; ++i) {
      QS_ASSIGN_OR_RETURN(std::string variant, string());
      variants.push_back(std::move(variant));
    }
    return FieldType::enumeration(std::move(variants));
  }

  // Each tag is stored one above its ConstraintKind value, so 0 is invalid and tag t reads as kind
  // t-1. The value that follows depends on the kind: 8 bytes for the integer and float bounds, a
  // string for Regex, nothing for Email, Url and NonEmpty.
  Result<std::vector<Constraint>> constraints() {
    uint32_t count = 0;
    if (!in_.u32(count)) return unexpected_eof();
    if (count > kMaxEntries) return count_too_large(count);
    std::vector<Constraint> list;
    list.reserve(std::min<size_t>(count, kMaxReserve));
    for (uint32_t i = 0; i < count; ++i) {
      uint8_t tag = 0;
      if (!in_.u8(tag)) return unexpected_eof();
      if (tag == 0 || tag > static_cast<uint8_t>(ConstraintKind::NonEmpty) + 1)
        return payload_error("unknown constraint tag " + std::to_string(tag));
      Constraint c;
      c.kind = static_cast<ConstraintKind>(tag - 1);
      switch (c.kind) {
        case ConstraintKind::MinI64:
        case ConstraintKind::MaxI64:
          if (!in_.i64(c.i64)) return unexpected_eof();
          break;
        case ConstraintKind::MinU64:
        case ConstraintKind::MaxU64:
        case ConstraintKind::MinLength:
        case ConstraintKind::MaxLength:
          if (!in_.u64(c.u64)) return unexpected_eof();
          break;
        case ConstraintKind::MinF64:
        case ConstraintKind::MaxF64:
          if (!in_.f64(c.f64)) return unexpected_eof();
          break;
        case ConstraintKind::Regex: {
          QS_ASSIGN_OR_RETURN(c.pattern, string());
          break;
        }
        case ConstraintKind::Email:
        case ConstraintKind::Url:
        case ConstraintKind::NonEmpty:
          break;
      }
      list.push_back(std::move(c));
    }
    return list;
  }

  // Top-level types start at depth 0; per-field constraint lists exist only from version 3.
  Result<std::vector<FieldDef>> fields() {
    uint32_t count = 0;
    if (!in_.u32(count)) return unexpected_eof();
    if (count > kMaxFields)
      return payload_error("field count " + std::to_string(count) + " exceeds maximum " +
                           std::to_string(kMaxFields));
    std::vector<FieldDef> list;
    list.reserve(std::min<size_t>(count, kMaxReserve));
    for (uint32_t i = 0; i < count; ++i) {
      FieldDef def;
      QS_ASSIGN_OR_RETURN(def.path, path());
      QS_ASSIGN_OR_RETURN(def.field_type, type(0));
      if (version_ >= 3) {
        QS_ASSIGN_OR_RETURN(def.constraints, constraints());
      }
      list.push_back(std::move(def));
    }
    return list;
  }

  // Each index is a kind byte, a path and a name whose length must be 1..kMaxNameBytes, checked
  // before the name bytes are read.
  Result<std::vector<IndexDef>> indexes() {
    uint32_t count = 0;
    if (!in_.u32(count)) return unexpected_eof();
    if (count > kMaxEntries) return count_too_large(count);
    std::vector<IndexDef> list;
    list.reserve(std::min<size_t>(count, kMaxReserve));
    for (uint32_t i = 0; i < count; ++i) {
      IndexDef index;
      uint8_t kind = 0;
      if (!in_.u8(kind)) return unexpected_eof();
      if (kind != kUniqueIndexKind && kind != kNonUniqueIndexKind)
        return with_got("UnknownIndexKind", kind);
      index.kind = kind == kUniqueIndexKind ? IndexKind::Unique : IndexKind::NonUnique;
      QS_ASSIGN_OR_RETURN(index.path, path());
      uint32_t name_length = 0;
      if (!in_.u32(name_length)) return unexpected_eof();
      if (name_length == 0) return payload_error("EmptyIndexName");
      if (name_length > kMaxNameBytes) return with_got("IndexNameTooLong", name_length);
      QS_ASSIGN_OR_RETURN(index.name, text(name_length));
      list.push_back(std::move(index));
    }
    return list;
  }

  // The read cursor over the payload; each failed read is reported as UnexpectedEof.
  ByteReader in_;
  // 0 until entry() reads the header; no valid payload leaves it at 0.
  uint16_t version_ = 0;
};

}  // namespace

Result<CatalogEntry> decode_catalog_entry(std::string_view payload) {
  // A fresh Decoder for each call, so no version or position carries over between payloads.
  return Decoder(payload).entry();
}

}  // namespace quill
