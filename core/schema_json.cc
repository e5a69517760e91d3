// Reading `fields_json`: field definitions, their types and constraints.
#include <cstdint>
#include <limits>
#include <string>

#include "core/error.h"
#include "core/schema_json.h"
#include "core/schema/schema_json_reader.h"

namespace quill {

namespace {

using schema_json::Json;
using schema_json::member;

// Declared ahead because read_type and read_field call each other through object members.
Parsed<FieldDef> read_field(const Json& value, uint32_t depth);

// Names are matched exactly and case-sensitively, so "Int64" is unknown; the message quotes the
// name as render_quoted writes it.
Parsed<FieldType> read_primitive(const std::string& name) {
  static constexpr std::pair<std::string_view, TypeTag> kPrimitives[] = {
      {"bool", TypeTag::Bool},     {"int64", TypeTag::Int64}, {"uint64", TypeTag::Uint64},
      {"float64", TypeTag::Float64}, {"string", TypeTag::String}, {"bytes", TypeTag::Bytes},
      {"uuid", TypeTag::Uuid},     {"timestamp", TypeTag::Timestamp},
  };
  for (const auto& [text, tag] : kPrimitives)
    if (name == text) return FieldType::primitive(tag);
  return SchemaJsonError{"unknown primitive type " + render_quoted(name)};
}

Parsed<FieldType> read_type(const Json& value, uint32_t depth) {
  // `depth` is 0 for a field's own type and grows by one for each optional, list or object level.
  // With 256 nested optionals, the innermost "int64" is read at depth 256 and accepted. A 257th
  // wrapper puts it at 257, which is refused before any deeper recursion.
  if (depth > kMaxDeclaredTypeDepth)
    return SchemaJsonError{"type nesting depth exceeds maximum " +
                           std::to_string(kMaxDeclaredTypeDepth)};
  if (value.is_string()) return read_primitive(value.get_ref<const std::string&>());
  if (!value.is_object()) return SchemaJsonError{"\"type\" must be a string or object"};

  // The keys are tried in a fixed order, optional, list, object and then enum, whatever their
  // order in the text. Only the first one that applies is read, and any other keys are ignored.
  if (const Json* inner = member(value, "optional")) {
    Parsed<FieldType> t = read_type(*inner, depth + 1);
    // Both sides are Parsed<FieldType>, so the failure passes up unchanged.
    if (!t.ok()) return t;
    return FieldType::optional(std::move(t).value());
  }
  if (const Json* element = member(value, "list")) {
    Parsed<FieldType> t = read_type(*element, depth + 1);
    if (!t.ok()) return t;
    return FieldType::list(std::move(t).value());
  }
  // "object" applies only when its value is an array. Otherwise the check falls through to "enum"
  // and then to the unsupported-shape message.
  if (const Json* children = member(value, "object"); children && children->is_array()) {
    std::vector<FieldDef> defs;
    defs.reserve(children->size());
    for (const Json& child : *children) {
      // Members are read at depth + 1, and read_field hands that depth unchanged to read_type, so
      // each object level counts once toward the limit.
      Parsed<FieldDef> def = read_field(child, depth + 1);
      // The message is moved into a new SchemaJsonError because Parsed<FieldDef> and
      // Parsed<FieldType> are different types.
      if (!def.ok()) return SchemaJsonError{def.message()};
      defs.push_back(std::move(def).value());
    }
    return FieldType::object(std::move(defs));
  }
  if (const Json* variants = member(value, "enum")) {
    // An "enum" whose value is not an array gets the generic shape message; no later key is tried.
    if (!variants->is_array()) return SchemaJsonError{"unsupported \"type\" shape"};
    std::vector<std::string> texts;
    texts.reserve(variants->size());
    for (const Json& variant : *variants) {
      if (!variant.is_string()) return SchemaJsonError{"enum variant must be a string"};
      texts.push_back(variant.get_ref<const std::string&>());
    }
    // Variants are kept as written and in order; duplicates and an empty list are not refused
    // here.
    return FieldType::enumeration(std::move(texts));
  }
  return SchemaJsonError{"unsupported \"type\" shape"};
}

// The reader keeps three kinds of numbers apart: non-negative integers
// (unsigned), negative integers (signed) and floating point.
std::optional<int64_t> as_i64(const Json& v) {
  // The JSON library stores non-negative integers as unsigned, hence the range check against
  // INT64_MAX. For example, 9223372036854775808 yields nothing.
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  // Reached only for a negative integer; a floating-point value such as 1.5 yields nothing.
  if (v.is_number_integer()) return v.get<int64_t>();
  return std::nullopt;
}

std::optional<uint64_t> as_u64(const Json& v) {
  // Only a non-negative integer qualifies, so -1 and floating-point values are refused.
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  return std::nullopt;
}

std::optional<double> as_f64(const Json& v) {
  // Any number qualifies and is converted to double. This includes integers such as 3 and values
  // beyond uint64 such as 18446744073709551616.
  if (v.is_number()) return v.get<double>();
  return std::nullopt;
}

// Only JSON true counts; false, 1 and strings do not.
bool is_true(const Json& v) { return v.is_boolean() && v.get<bool>(); }

// One constraint object: the first key, in the fixed order, whose value is
// acceptable decides; a present key with another value counts as absent.
Parsed<Constraint> read_constraint(const Json& value) {
  if (!value.is_object()) return SchemaJsonError{"each constraint must be a JSON object"};
  using I64Maker = Constraint (*)(int64_t);
  using U64Maker = Constraint (*)(uint64_t);
  using F64Maker = Constraint (*)(double);
  // Each loop tries its keys in the listed order and returns at the first whose value is the right
  // kind of number. So {"max_i64": 9, "min_i64": 1} gives min_i64(1), and {"min_i64": 1.5,
  // "max_u64": 3} gives max_u64(3).
  for (auto [key, make] : {std::pair<const char*, I64Maker>{"min_i64", &Constraint::min_i64},
                           {"max_i64", &Constraint::max_i64}}) {
    if (const Json* v = member(value, key))
      if (auto n = as_i64(*v)) return make(*n);
  }
  for (auto [key, make] : {std::pair<const char*, U64Maker>{"min_u64", &Constraint::min_u64},
                           {"max_u64", &Constraint::max_u64}}) {
    if (const Json* v = member(value, key))
      if (auto n = as_u64(*v)) return make(*n);
  }
  for (auto [key, make] : {std::pair<const char*, F64Maker>{"min_f64", &Constraint::min_f64},
                           {"max_f64", &Constraint::max_f64}}) {
    if (const Json* v = member(value, key))
      if (auto n = as_f64(*v)) return make(*n);
  }
  for (auto [key, make] :
       {std::pair<const char*, U64Maker>{"min_length", &Constraint::min_length},
        {"max_length", &Constraint::max_length}}) {
    if (const Json* v = member(value, key))
      if (auto n = as_u64(*v)) return make(*n);
  }
  // The pattern is kept as text; nothing here compiles or checks it.
  if (const Json* v = member(value, "regex"); v && v->is_string())
    return Constraint::regex(v->get_ref<const std::string&>());
  if (const Json* v = member(value, "email"); v && is_true(*v)) return Constraint::email();
  if (const Json* v = member(value, "url"); v && is_true(*v)) return Constraint::url();
  if (const Json* v = member(value, "nonempty"); v && is_true(*v)) return Constraint::non_empty();
  // Reached for an empty object, and for one in which every known key held an unacceptable value.
  return SchemaJsonError{"unknown constraint shape"};
}

Parsed<std::vector<Constraint>> read_constraints(const Json& value) {
  if (!value.is_array()) return SchemaJsonError{"\"constraints\" must be an array"};
  std::vector<Constraint> constraints;
  constraints.reserve(value.size());
  // Constraints keep array order; the first refused element ends the read with its message.
  for (const Json& element : value) {
    Parsed<Constraint> c = read_constraint(element);
    if (!c.ok()) return SchemaJsonError{c.message()};
    constraints.push_back(std::move(c).value());
  }
  return constraints;
}

Parsed<FieldDef> read_field(const Json& value, uint32_t depth) {
  if (!value.is_object()) return SchemaJsonError{"each field must be a JSON object"};
  // Default-constructed, so the constraints stay empty when that key is absent. Keys other than
  // path, type and constraints are never looked at.
  FieldDef def;

  const Json* path = member(value, "path");
  if (!path) return SchemaJsonError{"missing \"path\""};
  // Segments are taken untrimmed, so " spaced " stays as written, unlike index names.
  Parsed<FieldPath> p = schema_json::read_path(
      *path, {"\"path\" must be an array of strings", "path segment must be a string"});
  if (!p.ok()) return SchemaJsonError{p.message()};
  def.path = std::move(p).value();

  const Json* type = member(value, "type");
  if (!type) return SchemaJsonError{"missing \"type\""};
  // The field's type is read at the field's own depth; only the containers inside it add levels.
  Parsed<FieldType> t = read_type(*type, depth);
  if (!t.ok()) return SchemaJsonError{t.message()};
  def.field_type = std::move(t).value();

  if (const Json* constraints = member(value, "constraints")) {
    Parsed<std::vector<Constraint>> c = read_constraints(*constraints);
    if (!c.ok()) return SchemaJsonError{c.message()};
    def.constraints = std::move(c).value();
  }
  return def;
}

}  // namespace

Parsed<std::vector<FieldDef>> parse_fields_json(std::string_view fields_json) {
  // There is no blank-text shortcut here: an empty fields_json is a parse error, not an empty
  // list.
  Parsed<schema_json::Json> doc = schema_json::parse_text(fields_json);
  if (!doc.ok()) return SchemaJsonError{doc.message()};
  const Json& root = doc.value();
  if (!root.is_array()) return SchemaJsonError{"fields_json must be a JSON array"};
  std::vector<FieldDef> fields;
  fields.reserve(root.size());
  for (const Json& element : root) {
    // Each top-level field starts the depth count at 0.
    Parsed<FieldDef> def = read_field(element, 0);
    if (!def.ok()) return SchemaJsonError{def.message()};
    fields.push_back(std::move(def).value());
  }
  return fields;
}

}  // namespace quill
