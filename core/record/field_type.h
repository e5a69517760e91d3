// Field types, field definitions, constraints and index definitions.
//
// `FieldType` is a tagged union with twelve variants; its tag is the byte the
// record and catalog payloads store (see `TypeTag` in scalar.h). Types are
// immutable once built and share their inner parts, so copying a schema is
// cheap.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/record/row_value.h"
#include "core/record/scalar.h"

namespace quill {

struct FieldDef;

class FieldType {
 public:
  FieldType() : tag_(TypeTag::Bool) {}
  static FieldType primitive(TypeTag tag);  // tag 0..7
  static FieldType optional(FieldType inner);
  static FieldType list(FieldType element);
  static FieldType object(std::vector<FieldDef> children);
  static FieldType enumeration(std::vector<std::string> variants);

  TypeTag tag() const { return tag_; }
  bool is_primitive() const { return quill::is_primitive(tag_); }
  bool is_optional() const { return tag_ == TypeTag::Optional; }

  // Optional: the inner type; List: the element type.
  const FieldType& inner() const { return *inner_; }
  // Object: the child definitions in declaration order.
  const std::vector<FieldDef>& children() const;
  // Enum: the variant strings in order.
  const std::vector<std::string>& variants() const;

  // The type with every Optional wrapper removed.
  const FieldType& unwrap_optional() const;
  // Depth of the deepest nested type (0 for a primitive).
  uint32_t depth() const;

  friend bool operator==(const FieldType& a, const FieldType& b);

 private:
  TypeTag tag_;
  std::shared_ptr<const FieldType> inner_;
  std::shared_ptr<const std::vector<FieldDef>> children_;
  std::shared_ptr<const std::vector<std::string>> variants_;
};

enum class ConstraintKind : uint8_t {
  MinI64 = 0,
  MaxI64 = 1,
  MinU64 = 2,
  MaxU64 = 3,
  MinF64 = 4,
  MaxF64 = 5,
  MinLength = 6,
  MaxLength = 7,
  Regex = 8,
  Email = 9,
  Url = 10,
  NonEmpty = 11,
};

struct Constraint {
  ConstraintKind kind = ConstraintKind::NonEmpty;
  int64_t i64 = 0;      // MinI64, MaxI64
  uint64_t u64 = 0;     // MinU64, MaxU64, MinLength, MaxLength
  double f64 = 0;       // MinF64, MaxF64
  std::string pattern;  // Regex

  static Constraint min_i64(int64_t v) { return {ConstraintKind::MinI64, v, 0, 0, {}}; }
  static Constraint max_i64(int64_t v) { return {ConstraintKind::MaxI64, v, 0, 0, {}}; }
  static Constraint min_u64(uint64_t v) { return {ConstraintKind::MinU64, 0, v, 0, {}}; }
  static Constraint max_u64(uint64_t v) { return {ConstraintKind::MaxU64, 0, v, 0, {}}; }
  static Constraint min_f64(double v) { return {ConstraintKind::MinF64, 0, 0, v, {}}; }
  static Constraint max_f64(double v) { return {ConstraintKind::MaxF64, 0, 0, v, {}}; }
  static Constraint min_length(uint64_t v) { return {ConstraintKind::MinLength, 0, v, 0, {}}; }
  static Constraint max_length(uint64_t v) { return {ConstraintKind::MaxLength, 0, v, 0, {}}; }
  static Constraint regex(std::string p) { return {ConstraintKind::Regex, 0, 0, 0, std::move(p)}; }
  static Constraint email() { return {ConstraintKind::Email, 0, 0, 0, {}}; }
  static Constraint url() { return {ConstraintKind::Url, 0, 0, 0, {}}; }
  static Constraint non_empty() { return {ConstraintKind::NonEmpty, 0, 0, 0, {}}; }

  // Equal kinds and equal values (floats compared by bit pattern).
  friend bool operator==(const Constraint& a, const Constraint& b);
};

struct FieldDef {
  FieldPath path;
  FieldType field_type;
  std::vector<Constraint> constraints;

  friend bool operator==(const FieldDef&, const FieldDef&) = default;
};

enum class IndexKind : uint8_t { Unique = 0, NonUnique = 1 };

struct IndexDef {
  std::string name;
  FieldPath path;
  IndexKind kind = IndexKind::Unique;

  friend bool operator==(const IndexDef&, const IndexDef&) = default;
};

}  // namespace quill
