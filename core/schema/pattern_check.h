// The checks a declared regular-expression pattern must pass before a schema
// holding it is accepted.
#pragma once

#include <string_view>
#include <vector>

#include "core/record/field_type.h"
#include "core/result.h"

namespace quill {

// The checks a `Regex` constraint's pattern must pass before it is accepted:
// at most 512 bytes, no quantifier ("*", "+", "?") directly after another,
// and no "(" left open. The scan reads bytes and does not interpret escapes or
// character classes. Failure: a `Validation` error with an empty path.
Status check_pattern(std::string_view pattern);

// Runs `check_pattern` on every `Regex` constraint of every definition,
// including the children of `Object` types at any depth, and returns the
// first failure. Patterns are not compiled here; one that passes these checks
// but does not compile is reported when a row first reaches it.
Status check_declared_constraints(const std::vector<FieldDef>& fields);

}  // namespace quill
