/*
 * Builds immutable field types through static factories. Each factory sets the tag and at most one
 * shared part: an inner type, a child list or a variant list. Accessors hand back static empty
 * vectors for types that lack children or variants, so callers can iterate any type. Depth and
 * equality walk the shared parts recursively, and equality short-cuts when both sides share the
 * same part. Constraint equality compares only the field that the constraint's kind uses.
 */
#include "core/record/field_type.h"

#include <algorithm>
#include <cstring>

namespace quill {

namespace {
// Static empties let children() and variants() return a reference whatever the tag.
const std::vector<FieldDef> kNoChildren;
const std::vector<std::string> kNoVariants;
}  // namespace

FieldType FieldType::primitive(TypeTag tag) {
  FieldType t;
  t.tag_ = tag;
  return t;
}

FieldType FieldType::optional(FieldType inner) {
  FieldType t;
  t.tag_ = TypeTag::Optional;
  // A shared pointer to const lets copies of a type share the inner type without copying it, and
  // nothing can change it afterwards.
  t.inner_ = std::make_shared<const FieldType>(std::move(inner));
  return t;
}

FieldType FieldType::list(FieldType element) {
  FieldType t;
  t.tag_ = TypeTag::List;
  t.inner_ = std::make_shared<const FieldType>(std::move(element));
  return t;
}

FieldType FieldType::object(std::vector<FieldDef> children) {
  FieldType t;
  t.tag_ = TypeTag::Object;
  t.children_ = std::make_shared<const std::vector<FieldDef>>(std::move(children));
  return t;
}

FieldType FieldType::enumeration(std::vector<std::string> variants) {
  FieldType t;
  t.tag_ = TypeTag::Enum;
  t.variants_ = std::make_shared<const std::vector<std::string>>(std::move(variants));
  return t;
}

const std::vector<FieldDef>& FieldType::children() const {
  return children_ ? *children_ : kNoChildren;
}

const std::vector<std::string>& FieldType::variants() const {
  return variants_ ? *variants_ : kNoVariants;
}

const FieldType& FieldType::unwrap_optional() const {
  // The loop strips nested wrappers too, so Optional(Optional(T)) yields T.
  const FieldType* t = this;
  while (t->tag_ == TypeTag::Optional) t = t->inner_.get();
  return *t;
}

// Optional and List add one level each, and an Object is one more than its deepest child. For
// example, list(object({a: Int64})) gives 1 + (1 + 0) = 2, while an object with no children is 0.
uint32_t FieldType::depth() const {
  switch (tag_) {
    case TypeTag::Optional:
    case TypeTag::List:
      return 1 + inner_->depth();
    case TypeTag::Object: {
      uint32_t deepest = 0;
      for (const FieldDef& child : children())
        deepest = std::max(deepest, 1 + child.field_type.depth());
      return deepest;
    }
    default:
      return 0;
  }
}

bool operator==(const FieldType& a, const FieldType& b) {
  if (a.tag_ != b.tag_) return false;
  switch (a.tag_) {
    case TypeTag::Optional:
    case TypeTag::List:
      // The pointer comparison is a shortcut for shared parts; otherwise the two parts are
      // compared structurally, recursively.
      return a.inner_ == b.inner_ || *a.inner_ == *b.inner_;
    case TypeTag::Object:
      return a.children_ == b.children_ || a.children() == b.children();
    case TypeTag::Enum:
      return a.variants_ == b.variants_ || a.variants() == b.variants();
    default:
      // Primitive types are equal by tag alone.
      return true;
  }
}

bool operator==(const Constraint& a, const Constraint& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case ConstraintKind::MinI64:
    case ConstraintKind::MaxI64:
      return a.i64 == b.i64;
    case ConstraintKind::MinU64:
    case ConstraintKind::MaxU64:
    case ConstraintKind::MinLength:
    case ConstraintKind::MaxLength:
      return a.u64 == b.u64;
    case ConstraintKind::MinF64:
    case ConstraintKind::MaxF64:
      // Bitwise comparison makes a NaN equal to the same NaN and keeps 0.0 and -0.0 apart.
      return std::memcmp(&a.f64, &b.f64, sizeof(double)) == 0;
    case ConstraintKind::Regex:
      return a.pattern == b.pattern;
    default:
      // Email, Url and NonEmpty carry no value, so an equal kind suffices.
      return true;
  }
}

}  // namespace quill
