/*
 * Writes field and index definitions as compact JSON text, with no whitespace, by appending to one
 * string. `fields_to_json` and `indexes_to_json` open an array and write each entry.
 * `append_field` writes the path, then the type through `append_type`, then any constraints.
 * `append_type` recurses into optional, list, object and enum types, and calls back into
 * `append_field` for object children. Every string, whether a path part, enum variant, regex or
 * index name, goes through `append_string`, so escaping lives in one place.
 */
#include "binding/models_json.h"

#include <cstdio>

#include "core/util/float_format.h"

namespace quill::py {
namespace {

// Escapes only the quote, the backslash and control bytes. Bytes 0x80 and above are copied as they
// are, so UTF-8 text passes through unchanged.
void append_string(std::string& out, const std::string& text) {
  out += '"';
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

// Writes a path as an array of strings, e.g. {"address","city"} gives ["address","city"]; an empty
// path gives [].
void append_path(std::string& out, const FieldPath& path) {
  out += '[';
  for (size_t i = 0; i < path.size(); ++i) {
    if (i > 0) out += ',';
    append_string(out, path[i]);
  }
  out += ']';
}

// Declared ahead because `append_type` and `append_field` call each other for object types.
void append_field(std::string& out, const FieldDef& field);

// Scalars are bare strings and composites are one-member objects wrapping their inner type, e.g.
// Optional(List(Int64)) gives {"optional":{"list":"int64"}}.
void append_type(std::string& out, const FieldType& type) {
  switch (type.tag()) {
    case TypeTag::Bool: out += "\"bool\""; return;
    case TypeTag::Int64: out += "\"int64\""; return;
    case TypeTag::Uint64: out += "\"uint64\""; return;
    case TypeTag::Float64: out += "\"float64\""; return;
    case TypeTag::String: out += "\"string\""; return;
    case TypeTag::Bytes: out += "\"bytes\""; return;
    case TypeTag::Uuid: out += "\"uuid\""; return;
    case TypeTag::Timestamp: out += "\"timestamp\""; return;
    case TypeTag::Optional:
      out += "{\"optional\":";
      append_type(out, type.inner());
      out += '}';
      return;
    case TypeTag::List:
      out += "{\"list\":";
      append_type(out, type.inner());
      out += '}';
      return;
    case TypeTag::Object: {
      out += "{\"object\":[";
      const std::vector<FieldDef>& children = type.children();
      for (size_t i = 0; i < children.size(); ++i) {
        if (i > 0) out += ',';
        append_field(out, children[i]);
      }
      out += "]}";
      return;
    }
    case TypeTag::Enum: {
      out += "{\"enum\":[";
      const std::vector<std::string>& variants = type.variants();
      for (size_t i = 0; i < variants.size(); ++i) {
        if (i > 0) out += ',';
        append_string(out, variants[i]);
      }
      out += "]}";
      return;
    }
    // Any tag not listed above is written as null.
    default:
      out += "null";
      return;
  }
}

// Each constraint is a one-member object, e.g. MinI64 with 5 gives {"min_i64":5}, and MaxLength
// with 10 gives {"max_length":10}. Email, url and nonempty carry the value true.
void append_constraint(std::string& out, const Constraint& c) {
  const auto member = [&](const char* name) {
    out += "{\"";
    out += name;
    out += "\":";
  };
  switch (c.kind) {
    case ConstraintKind::MinI64: member("min_i64"); out += std::to_string(c.i64); break;
    case ConstraintKind::MaxI64: member("max_i64"); out += std::to_string(c.i64); break;
    case ConstraintKind::MinU64: member("min_u64"); out += std::to_string(c.u64); break;
    case ConstraintKind::MaxU64: member("max_u64"); out += std::to_string(c.u64); break;
    case ConstraintKind::MinLength: member("min_length"); out += std::to_string(c.u64); break;
    case ConstraintKind::MaxLength: member("max_length"); out += std::to_string(c.u64); break;
    // Always with a point or exponent, so the reader takes it as a float.
    case ConstraintKind::MinF64: member("min_f64"); append_float_literal(out, c.f64); break;
    case ConstraintKind::MaxF64: member("max_f64"); append_float_literal(out, c.f64); break;
    case ConstraintKind::Regex: member("regex"); append_string(out, c.pattern); break;
    case ConstraintKind::Email: member("email"); out += "true"; break;
    case ConstraintKind::Url: member("url"); out += "true"; break;
    case ConstraintKind::NonEmpty: member("nonempty"); out += "true"; break;
  }
  out += '}';
}

void append_field(std::string& out, const FieldDef& field) {
  out += "{\"path\":";
  append_path(out, field.path);
  out += ",\"type\":";
  append_type(out, field.field_type);
  // For a field with no constraints the member is left out entirely rather than written as an
  // empty array.
  if (!field.constraints.empty()) {
    out += ",\"constraints\":[";
    for (size_t i = 0; i < field.constraints.size(); ++i) {
      if (i > 0) out += ',';
      append_constraint(out, field.constraints[i]);
    }
    out += ']';
  }
  out += '}';
}

}  // namespace

std::string fields_to_json(const std::vector<FieldDef>& fields) {
  std::string out = "[";
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ',';
    append_field(out, fields[i]);
  }
  out += ']';
  return out;
}

std::string indexes_to_json(const std::vector<IndexDef>& indexes) {
  std::string out = "[";
  for (size_t i = 0; i < indexes.size(); ++i) {
    if (i > 0) out += ',';
    out += "{\"name\":";
    append_string(out, indexes[i].name);
    out += ",\"path\":";
    append_path(out, indexes[i].path);
    out += ",\"kind\":";
    // Any kind other than Unique is written as "index".
    out += indexes[i].kind == IndexKind::Unique ? "\"unique\"" : "\"index\"";
    out += '}';
  }
  out += ']';
  return out;
}

}  // namespace quill::py
