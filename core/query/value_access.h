// Reading scalars of stored rows in place: comparison against a predicate's
// value and sort keys, without copying the row's strings or bytes.
#pragma once

#include <string>

#include "core/record/packed_row.h"
#include "core/record/row_value.h"
#include "core/record/scalar.h"

namespace quill {

// `compare` (record/scalar.h) of the scalar held by `value` against `other`;
// Incomparable when `value` is Null, a list or an object.
Ordering compare_stored(const RowValue& value, const ScalarValue& other);

// Appends `sort_key` of the scalar held by `value` and returns true; returns
// false (appending nothing) when `value` is absent, Null, a list or an
// object.
bool append_stored_sort_key(const RowValue* value, std::string& out);

// The same two reads on a value of a packed row, in place.
Ordering compare_stored(const PackedValue& value, const ScalarValue& other);
bool append_stored_sort_key(const PackedValue& value, std::string& out);

}  // namespace quill
