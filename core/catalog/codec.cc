// Writing catalog payloads (layout in codec.h).
#include "core/catalog/codec.h"

#include "core/util/bytes.h"

namespace quill {

namespace {

using namespace catalog_payload;

// Whether some `Object` member inside `type`, at any depth, has constraints.
bool has_member_constraints(const FieldType& type) {
  // Optional and List are looked through to their inner type. Only the constraints of `Object`
  // children count; a top-level field's own constraints do not.
  switch (type.tag()) {
    case TypeTag::Optional:
    case TypeTag::List:
      return has_member_constraints(type.inner());
    case TypeTag::Object:
      for (const FieldDef& child : type.children())
        if (!child.constraints.empty() || has_member_constraints(child.field_type)) return true;
      return false;
    default:
      return false;
  }
}

// Over a field list, only nested members decide, so a regex on a top-level field alone still leads
// to version 4.
bool has_member_constraints(const std::vector<FieldDef>& fields) {
  for (const FieldDef& def : fields)
    if (has_member_constraints(def.field_type)) return true;
  return false;
}

// Writes one payload into a ByteWriter. `version_` decides only whether `Object` members carry
// constraint lists.
class Encoder {
 public:
  explicit Encoder(uint16_t version) : version_(version) {}

  // Writes in the order of the layout in codec.h: version, entry kind, then the body of that kind.
  std::string entry(const CatalogEntry& entry) {
    out_.u16(version_);
    if (const auto* create = std::get_if<CreateCollection>(&entry)) {
      out_.u16(kCreateCollectionKind);
      out_.u32(create->collection_id);
      string(create->name);
      out_.u32(create->schema_version);
      fields(create->fields);
      indexes(create->indexes);
      // An absent primary field is written as length 0, which the layout reads as absent.
      string(create->primary_field ? *create->primary_field : std::string_view());
    } else {
      const auto& version = std::get<NewSchemaVersion>(entry);
      out_.u16(kNewSchemaVersionKind);
      out_.u32(version.collection_id);
      out_.u32(version.schema_version);
      fields(version.fields);
      indexes(version.indexes);
    }
    return out_.take();
  }

 private:
  // Narrows every count to u32 without a check; the limits are enforced by `check_entry_readable`,
  // which reads the payload back.
  void count(size_t n) { out_.u32(static_cast<uint32_t>(n)); }

  void string(std::string_view text) {
    count(text.size());
    out_.bytes(text);
  }

  void path(const FieldPath& p) {
    count(p.size());
    for (const std::string& segment : p.segments()) string(segment);
  }

  // Writes the tag byte, then a body by tag. It recurses into inner, element and member types with
  // no depth bound; the depth limit of 32 is checked only by reading back.
  void type(const FieldType& t) {
    out_.u8(static_cast<uint8_t>(t.tag()));
    switch (t.tag()) {
      case TypeTag::Optional:
      case TypeTag::List:
        type(t.inner());
        break;
      case TypeTag::Object:
        count(t.children().size());
        for (const FieldDef& child : t.children()) {
          path(child.path);
          type(child.field_type);
          // Version 4 omits member constraint lists. Nothing is lost, because
          // `encode_catalog_entry` picks 4 only when no member has any constraints.
          if (version_ >= kVersionWithMemberConstraints) constraints(child.constraints);
        }
        break;
      case TypeTag::Enum:
        count(t.variants().size());
        for (const std::string& variant : t.variants()) string(variant);
        break;
      default:
        break;
    }
  }

  void constraints(const std::vector<Constraint>& list) {
    count(list.size());
    for (const Constraint& c : list) {
      // The tag is the kind's position in the fixed order, plus one.
      out_.u8(static_cast<uint8_t>(static_cast<uint8_t>(c.kind) + 1));
      switch (c.kind) {
        case ConstraintKind::MinI64:
        case ConstraintKind::MaxI64:
          out_.i64(c.i64);
          break;
        case ConstraintKind::MinU64:
        case ConstraintKind::MaxU64:
        case ConstraintKind::MinLength:
        case ConstraintKind::MaxLength:
          out_.u64(c.u64);
          break;
        case ConstraintKind::MinF64:
        case ConstraintKind::MaxF64:
          out_.f64(c.f64);
          break;
        case ConstraintKind::Regex:
          string(c.pattern);
          break;
        // These kinds carry only their tag byte.
        case ConstraintKind::Email:
        case ConstraintKind::Url:
        case ConstraintKind::NonEmpty:
          break;
      }
    }
  }

  void fields(const std::vector<FieldDef>& list) {
    count(list.size());
    for (const FieldDef& def : list) {
      path(def.path);
      type(def.field_type);
      // A field's own constraint list is always written, since every version this writer produces
      // is past 3.
      constraints(def.constraints);
    }
  }

  void indexes(const std::vector<IndexDef>& list) {
    count(list.size());
    for (const IndexDef& index : list) {
      out_.u8(index.kind == IndexKind::Unique ? kUniqueIndexKind : kNonUniqueIndexKind);
      path(index.path);
      string(index.name);
    }
  }

  uint16_t version_;
  ByteWriter out_;
};

}  // namespace

// `std::visit` reaches `fields` in either entry kind. A `MinLength` on a member of an object
// field, for example, selects version 5.
std::string encode_catalog_entry(const CatalogEntry& entry) {
  const std::vector<FieldDef>& fields =
      std::visit([](const auto& e) -> const std::vector<FieldDef>& { return e.fields; }, entry);
  const uint16_t version = has_member_constraints(fields) ? kVersionWithMemberConstraints
                                                          : kVersionWithoutMemberConstraints;
  return Encoder(version).entry(entry);
}

// Encodes and then decodes, so the write-time check runs the very limits the reader enforces. The
// decoded entry is discarded and only its error is kept.
Status check_entry_readable(const CatalogEntry& entry) {
  Result<CatalogEntry> read_back = decode_catalog_entry(encode_catalog_entry(entry));
  if (!read_back.ok()) return std::move(read_back).error();
  return ok_status();
}

}  // namespace quill
