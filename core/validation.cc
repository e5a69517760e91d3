#include "core/validation.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include "core/schema/constraint_check.h"
#include "core/schema/validation_path.h"

namespace quill {

namespace {

// Up to this many declared names, a member's name is looked up by a linear
// scan; above it the names are sorted once per check.
constexpr size_t kLinearNameScan = 32;

EngineError fail_at(const PathNode* path, std::string message) {
  return EngineError::validation(path_segments(path), std::move(message));
}

const std::vector<Constraint>& no_constraints() {
  static const std::vector<Constraint> empty;
  return empty;
}


std::string enum_message(const std::vector<std::string>& variants) {
  std::string out = "enum value must be one of [";
  for (size_t i = 0; i < variants.size(); ++i) {
    if (i) out += ", ";
    out += render_quoted(variants[i]);
  }
  out += "]";
  return out;
}

// The first member of `object` (in byte order of names) whose name is
// neither the first segment of one of `defs` nor `also_known`.
const Object::Member* first_unknown_member(const Object& object, const std::vector<FieldDef>& defs,
                                           std::optional<std::string_view> also_known) {
  auto is_extra = [&](std::string_view name) { return also_known && *also_known == name; };
  if (defs.size() <= kLinearNameScan) {
    for (const Object::Member& m : object) {
      if (is_extra(m.first)) continue;
      const bool declared = std::any_of(defs.begin(), defs.end(), [&](const FieldDef& d) {
        return !d.path.empty() && d.path.first() == m.first;
      });
      if (!declared) return &m;
    }
    return nullptr;
  }
  std::vector<std::string_view> names;
  names.reserve(defs.size());
  for (const FieldDef& d : defs)
    if (!d.path.empty()) names.push_back(d.path.first());
  std::sort(names.begin(), names.end());
  for (const Object::Member& m : object) {
    if (is_extra(m.first)) continue;
    if (!std::binary_search(names.begin(), names.end(), std::string_view(m.first))) return &m;
  }
  return nullptr;
}

Status check_value(const FieldType& type, const std::vector<Constraint>& constraints,
                   const RowValue& value, const PathNode* path);

Status check_object(const FieldType& type, const std::vector<Constraint>& constraints,
                    const RowValue& value, const PathNode* path) {
  if (!value.is_object()) return fail_at(path, "expected object");
  const Object& object = value.object();
  for (const FieldDef& child : type.children()) {
    if (child.path.empty()) continue;
    const std::string& name = child.path.first();
    const PathNode node = PathNode::member(path, name);
    const RowValue* member = object.find(name);
    if (!member) {
      // An absent Optional child is Null, which its type accepts unchecked.
      if (!child.field_type.is_optional()) return fail_at(&node, "missing object field");
      continue;
    }
    QS_TRY(check_value(child.field_type, child.constraints, *member, &node));
  }
  if (const Object::Member* extra = first_unknown_member(object, type.children(), std::nullopt)) {
    const PathNode node = PathNode::member(path, extra->first);
    return fail_at(&node, "unknown field in object");
  }
  return apply_constraints(constraints, value, path);
}

Status check_value(const FieldType& type, const std::vector<Constraint>& constraints,
                   const RowValue& value, const PathNode* path) {
  switch (type.tag()) {
    case TypeTag::Optional:
      if (value.is_null()) return ok_status();
      QS_TRY(check_value(type.inner(), no_constraints(), value, path));
      return apply_constraints(constraints, value, path);
    case TypeTag::List: {
      if (!value.is_list()) return fail_at(path, "expected list");
      const std::vector<RowValue>& items = value.list().items;
      for (size_t i = 0; i < items.size(); ++i) {
        const PathNode node = PathNode::element(path, i);
        QS_TRY(check_value(type.inner(), no_constraints(), items[i], &node));
      }
      return apply_constraints(constraints, value, path);
    }
    case TypeTag::Object:
      return check_object(type, constraints, value, path);
    case TypeTag::Enum: {
      const std::string* text = std::get_if<std::string>(&value.variant());
      if (!text) return fail_at(path, "expected string (enum)");
      const std::vector<std::string>& variants = type.variants();
      if (std::find(variants.begin(), variants.end(), *text) == variants.end())
        return fail_at(path, enum_message(variants));
      return apply_constraints(constraints, value, path);
    }
    default:
      if (value.tag() != static_cast<uint8_t>(type.tag()))
        return fail_at(path, expected_scalar_message(type.tag()));
      return apply_constraints(constraints, value, path);
  }
}

Status check_primary(std::string_view primary_name, const FieldType& primary_type, const Row& row) {
  if (!primary_type.is_primitive()) {
    return EngineError::validation(
        {}, "primary key field must use a primitive type (not optional/list/object/enum)");
  }
  if (const RowValue* key = row.find(primary_name)) {
    const double* f = std::get_if<double>(&key->variant());
    if (f && !std::isfinite(*f))
      return EngineError::validation({}, "primary key float must be finite (not NaN or infinity)");
  }
  return ok_status();
}

bool is_flat(const std::vector<FieldDef>& fields) {
  return std::all_of(fields.begin(), fields.end(),
                     [](const FieldDef& d) { return d.path.size() == 1; });
}

// ---- flat schemas: every field path has one segment ----

Status validate_flat(const std::vector<FieldDef>& fields, std::string_view primary_name,
                     const Row& row) {
  if (const Object::Member* extra = first_unknown_member(row, fields, primary_name)) {
    const PathNode node = PathNode::member(nullptr, extra->first);
    return fail_at(&node, "unknown field");
  }
  for (const FieldDef& def : fields) {
    if (def.path.is_single(primary_name)) continue;
    const PathNode node = PathNode::member(nullptr, def.path.first());
    const RowValue* value = row.find(def.path.first());
    const bool optional = def.field_type.is_optional();
    if (!value) {
      if (optional) continue;
      return fail_at(&node, "missing field");
    }
    if (value->is_null() && !optional) return fail_at(&node, "unexpected null for required field");
    QS_TRY(check_value(def.field_type, def.constraints, *value, &node));
  }
  return ok_status();
}

// ---- path-addressed schemas ----

// Whether the member chain ending at `node`, `depth` steps long, equals the
// first `depth` segments of `path`.
bool chain_is_prefix_of(const PathNode* node, size_t depth, const FieldPath& path) {
  if (path.size() < depth) return false;
  for (size_t i = depth; node; node = node->parent) {
    if (path[--i] != node->name) return false;
  }
  return true;
}

// The dotted text of the first leaf path at or below the chain ending at
// `node`: descend through non-empty Objects by their first member.
std::string first_leaf_text(const PathNode* node, const RowValue& value) {
  std::vector<std::string> segments = path_segments(node);
  const RowValue* v = &value;
  while (v->is_object() && !v->object().empty()) {
    const Object::Member& first = *v->object().begin();
    segments.push_back(first.first);
    v = &first.second;
  }
  return FieldPath(std::move(segments)).joined();
}

// Walks the row's leaf paths below the member chain ending at `node`.
// Descent stops at a path that a definition declares: the value there is
// checked by that definition's type, whatever its shape, so an Object-typed
// field's members are never mistaken for undeclared paths. Elsewhere a
// non-empty Object is descended (members in byte order of names) and any
// other value ends a leaf path, which must be declared.
Status walk_leaves(const std::vector<FieldDef>& fields, std::string_view primary_name,
                   const PathNode* node, size_t depth, const RowValue& value) {
  bool below_declared = false;
  for (const FieldDef& def : fields) {
    if (def.path.is_single(primary_name)) continue;
    if (!chain_is_prefix_of(node, depth, def.path)) continue;
    if (def.path.size() == depth) return ok_status();
    below_declared = true;
  }
  if (below_declared && value.is_object() && !value.object().empty()) {
    for (const Object::Member& m : value.object()) {
      const PathNode child = PathNode::member(node, m.first);
      QS_TRY(walk_leaves(fields, primary_name, &child, depth + 1, m.second));
    }
    return ok_status();
  }
  // No declared path lies at or below here, so the first leaf is unknown.
  return EngineError::row_unknown_field(first_leaf_text(node, value));
}

Status validate_path_addressed(const std::vector<FieldDef>& fields, std::string_view primary_name,
                               const Row& row) {
  for (const Object::Member& m : row) {
    if (m.first == primary_name) continue;
    const PathNode node = PathNode::member(nullptr, m.first);
    QS_TRY(walk_leaves(fields, primary_name, &node, 1, m.second));
  }
  for (const FieldDef& def : fields) {
    if (def.path.is_single(primary_name)) continue;
    const RowValue* value = value_at_path(row, def.path);
    const bool optional = def.field_type.is_optional();
    if (!value) {
      if (optional) continue;
      return EngineError::row_missing_field(def.path.joined());
    }
    const PathNode node = PathNode::whole_field(def.path);
    if (value->is_null() && !optional) return fail_at(&node, "unexpected null for required field");
    QS_TRY(check_value(def.field_type, def.constraints, *value, &node));
  }
  return ok_status();
}

}  // namespace

const char* expected_scalar_message(TypeTag tag) {
  switch (tag) {
    case TypeTag::Bool: return "expected bool";
    case TypeTag::Int64: return "expected int64";
    case TypeTag::Uint64: return "expected uint64";
    case TypeTag::Float64: return "expected float64";
    case TypeTag::String: return "expected string";
    case TypeTag::Bytes: return "expected bytes";
    case TypeTag::Uuid: return "expected uuid";
    default: return "expected timestamp";
  }
}

Status validate_row(const std::vector<FieldDef>& fields, std::string_view primary_name,
                    const FieldType& primary_type, const Row& row) {
  QS_TRY(check_primary(primary_name, primary_type, row));
  if (is_flat(fields)) return validate_flat(fields, primary_name, row);
  return validate_path_addressed(fields, primary_name, row);
}

}  // namespace quill
