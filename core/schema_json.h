// Schema definitions from JSON.
//
// A collection's schema arrives as two JSON texts: `fields_json`, the array
// of field definitions, and `indexes_json`, the array of secondary index
// definitions. These functions turn them into `FieldDef` and `IndexDef`
// lists, or into one message that the caller reports as it is (the Python
// layer raises it as ValueError). A message is not an `EngineError`; the one
// message that comes from the error model is the invalid-path message, given
// in full ("schema error: invalid field path").
//
// Accepted shapes:
//   field      {"path": [segment, ...], "type": TYPE, "constraints": [C, ...]?}
//   TYPE       "bool" | "int64" | "uint64" | "float64" | "string" | "bytes" |
//              "uuid" | "timestamp" | {"optional": TYPE} | {"list": TYPE} |
//              {"object": [field, ...]} | {"enum": [text, ...]}
//   C          an object; the first of "min_i64", "max_i64", "min_u64",
//              "max_u64", "min_f64", "max_f64", "min_length", "max_length",
//              "regex", "email", "url", "nonempty" whose value is acceptable
//              decides
//   index      {"name": text, "path": [segment, ...],
//               "kind": "unique" | "index" | "non_unique"}
// Keys not named here are ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/record/field_type.h"

namespace quill {

// The message of a schema text that could not be read.
struct SchemaJsonError {
  std::string message;
};

// A value read from a schema text, or the message saying why it could not be.
template <class T>
class [[nodiscard]] Parsed {
 public:
  Parsed(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Parsed(SchemaJsonError error)                                         // NOLINT
      : state_(std::in_place_index<1>, std::move(error.message)) {}

  bool ok() const { return state_.index() == 0; }
  const T& value() const& { return std::get<0>(state_); }
  T& value() & { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  const std::string& message() const { return std::get<1>(state_); }

 private:
  std::variant<T, std::string> state_;
};

// Declared types deeper than this are refused while reading, so that a
// hostile text cannot exhaust the stack. The catalog stores at most depth 32,
// so no schema that could ever be registered comes near it.
inline constexpr uint32_t kMaxDeclaredTypeDepth = 256;

// Reads `fields_json`: the field definitions in array order.
Parsed<std::vector<FieldDef>> parse_fields_json(std::string_view fields_json);

// Reads `indexes_json` against the fields already read from `fields_json`:
// the index definitions in array order. An absent text, or one holding only
// white space, declares no index.
// The field an index path addresses: a definition declared with exactly that
// path (the first in list order), else a walk from the top-level field named
// by the first segment through `Object` children (looking through `Optional`
// wrappers). Null when neither finds one.
const FieldType* resolve_index_path(const FieldPath& path, const std::vector<FieldDef>& fields);

Parsed<std::vector<IndexDef>> parse_indexes_json(std::optional<std::string_view> indexes_json,
                                                 const std::vector<FieldDef>& fields);

}  // namespace quill
