// The location of the value being validated, kept as a chain of nodes on the
// call stack so that validating a row builds no path at all unless it fails.
//
// Each node adds one step below its parent: a member name, a list element
// index, or (at the root) every segment of a declared field path. The chain
// is turned into the path segments of an error only when one is reported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/record/row_value.h"

namespace quill {

struct PathNode {
  enum class Kind : uint8_t { Member, Element, Field };

  const PathNode* parent = nullptr;
  Kind kind = Kind::Member;
  std::string_view name;            // Member
  size_t index = 0;                 // Element
  const FieldPath* field = nullptr;  // Field

  static PathNode member(const PathNode* parent, std::string_view name) {
    return PathNode{parent, Kind::Member, name, 0, nullptr};
  }
  static PathNode element(const PathNode* parent, size_t index) {
    return PathNode{parent, Kind::Element, {}, index, nullptr};
  }
  static PathNode whole_field(const FieldPath& path) {
    return PathNode{nullptr, Kind::Field, {}, 0, &path};
  }
};

// The segments from the root to `node` (none for a null node); an element
// index is written in decimal.
inline std::vector<std::string> path_segments(const PathNode* node) {
  size_t depth = 0;
  for (const PathNode* n = node; n; n = n->parent)
    depth += n->kind == PathNode::Kind::Field ? n->field->size() : 1;
  std::vector<std::string> segments(depth);
  for (const PathNode* n = node; n; n = n->parent) {
    switch (n->kind) {
      case PathNode::Kind::Member:
        segments[--depth] = std::string(n->name);
        break;
      case PathNode::Kind::Element:
        segments[--depth] = std::to_string(n->index);
        break;
      case PathNode::Kind::Field:
        for (size_t i = n->field->size(); i > 0; --i) segments[--depth] = (*n->field)[i - 1];
        break;
    }
  }
  return segments;
}

}  // namespace quill
