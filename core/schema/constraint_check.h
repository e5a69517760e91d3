// Applying a field's constraint list to one value during row validation.
#pragma once

#include <vector>

#include "core/record/field_type.h"
#include "core/record/row_value.h"
#include "core/result.h"
#include "core/schema/validation_path.h"

namespace quill {

// Runs `constraints` on `value` in declaration order and reports the first
// failure as a `Validation` error at `path`. A constraint given a value of a
// kind it does not accept fails with its wrong-kind message; a numeric bound
// never accepts a number of another kind.
Status apply_constraints(const std::vector<Constraint>& constraints, const RowValue& value,
                         const PathNode* path);

}  // namespace quill
