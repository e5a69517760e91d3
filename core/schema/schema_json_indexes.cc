// Reading `indexes_json`: secondary index definitions, resolved against the
// declared fields.
#include <string>

#include "core/error.h"
#include "core/schema_json.h"
#include "core/schema/schema_json_reader.h"
#include "core/util/unicode_space.h"

namespace quill {

namespace {

using schema_json::Json;
using schema_json::member;


// Matches the kind text exactly and case-sensitively. Both "index" and "non_unique" give
// NonUnique; anything else, including an empty or differently cased text, gives nothing.
std::optional<IndexKind> kind_from_text(const std::string& text) {
  if (text == "unique") return IndexKind::Unique;
  if (text == "index" || text == "non_unique") return IndexKind::NonUnique;
  return std::nullopt;
}

// One index object, checked against the names already accepted.
Parsed<IndexDef> read_index(const Json& value, const std::vector<FieldDef>& fields,
                            const std::vector<IndexDef>& earlier) {
  if (!value.is_object()) return SchemaJsonError{"each index must be a JSON object"};

  const Json* name_value = member(value, "name");
  if (!name_value || !name_value->is_string())
    return SchemaJsonError{"index missing \"name\" or name is not a string"};
  // The name is trimmed of Unicode white space before any later check. So " users " and "users"
  // are the same name, and a name made only of white space counts as empty.
  const std::string name(trim_unicode_whitespace(name_value->get_ref<const std::string&>()));
  if (name.empty()) return SchemaJsonError{"index \"name\" must be non-empty"};
  const std::string quoted = render_quoted(name);
  // `earlier` holds only the indexes already accepted from this array, so the first of two
  // clashing names is kept and the second is refused. The message quotes the trimmed name.
  for (const IndexDef& other : earlier)
    if (other.name == name) return SchemaJsonError{"duplicate index name " + quoted};

  const Json* path_value = member(value, "path");
  if (!path_value) return SchemaJsonError{"index missing \"path\""};
  // Shape faults get the index wording, but an empty path or an empty segment gives the full
  // invalid-path message that FieldPath reports.
  Parsed<FieldPath> path = schema_json::read_path(
      *path_value,
      {"index \"path\" must be an array of strings", "index path segment must be a string"});
  if (!path.ok()) return SchemaJsonError{path.message()};

  const FieldType* target = resolve_index_path(path.value(), fields);
  if (!target)
    return SchemaJsonError{"index " + quoted + " path does not match any field in fields_json"};
  // The Optional wrapper is looked through before the tag is tested. So an optional string can be
  // indexed, an optional object or list cannot, and enums and primitives pass.
  const TypeTag tag = target->unwrap_optional().tag();
  if (tag == TypeTag::List || tag == TypeTag::Object)
    return SchemaJsonError{"index " + quoted +
                           " path must resolve to a scalar field (not list or object root)"};

  const Json* kind_value = member(value, "kind");
  if (!kind_value || !kind_value->is_string())
    return SchemaJsonError{"index missing \"kind\" or kind is not a string"};
  // Unlike the name, the kind text is matched as written, with no trimming.
  const std::string& kind_text = kind_value->get_ref<const std::string&>();
  std::optional<IndexKind> kind = kind_from_text(kind_text);
  if (!kind)
    return SchemaJsonError{"index " + quoted +
                           ": kind must be \"unique\", \"index\", or \"non_unique\" (got " +
                           render_quoted(kind_text) + ")"};

  // The stored name is the trimmed one, so later duplicate checks compare trimmed names.
  return IndexDef{name, std::move(path).value(), *kind};
}

}  // namespace

// The field an index path addresses: a definition declared with exactly that
// path (the first in list order), else a walk from the top-level field named
// by the first segment through `Object` children, looking through
// `Optional` wrappers. Nothing when neither finds one.
const FieldType* resolve_index_path(const FieldPath& path, const std::vector<FieldDef>& fields) {
  // Every field is checked for an exact declared path before any walk is tried. So a directly
  // declared ["a", "b"] decides even when a field "a" with a member "b" comes earlier in the list.
  for (const FieldDef& def : fields)
    if (def.path == path) return &def.field_type;

  const FieldType* current = nullptr;
  for (const FieldDef& def : fields) {
    // Only a field declared at a one-segment path can start the walk. A field declared as ["meta",
    // "kind"] gives no root for a path starting with "meta".
    if (def.path.is_single(path.first())) {
      current = &def.field_type;
      break;
    }
  }
  if (!current) return nullptr;
  // Each later segment must name a direct member of the current type once its Optional wrapper is
  // removed. Meeting a list or a scalar on the way ends the walk with nothing.
  for (size_t i = 1; i < path.size(); ++i) {
    const FieldType& object = current->unwrap_optional();
    if (object.tag() != TypeTag::Object) return nullptr;
    const FieldType* next = nullptr;
    for (const FieldDef& child : object.children()) {
      if (child.path.is_single(path[i])) {
        next = &child.field_type;
        break;
      }
    }
    if (!next) return nullptr;
    current = next;
  }
  return current;
}

Parsed<std::vector<IndexDef>> parse_indexes_json(std::optional<std::string_view> indexes_json,
                                                 const std::vector<FieldDef>& fields) {
  // The blank test uses Unicode white space, so a text of only U+3000 declares no index. Any other
  // text reaches the parser untrimmed.
  if (!indexes_json || trim_unicode_whitespace(*indexes_json).empty())
    return std::vector<IndexDef>{};
  Parsed<Json> doc = schema_json::parse_text(*indexes_json);
  if (!doc.ok()) return SchemaJsonError{doc.message()};
  const Json& root = doc.value();
  if (!root.is_array()) return SchemaJsonError{"indexes_json must be a JSON array"};
  std::vector<IndexDef> indexes;
  indexes.reserve(root.size());
  for (const Json& element : root) {
    // Passing the list built so far lets read_index refuse a name already used. The first failing
    // element ends the read, and its message alone is returned.
    Parsed<IndexDef> index = read_index(element, fields, indexes);
    if (!index.ok()) return SchemaJsonError{index.message()};
    indexes.push_back(std::move(index).value());
  }
  return indexes;
}

}  // namespace quill
