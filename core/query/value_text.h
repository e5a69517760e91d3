// The texts explain shows for values, paths and predicates:
//   Int64(-3)  Float64(1.0)  String("a\"b")  Bytes([1, 2, 255])
//   FieldPath(["address", "city"])
//   Gt { path: FieldPath(["age"]), value: Int64(30) }
//   And([Eq { ... }, Lt { ... }])
#pragma once

#include <string>

#include "core/query/query.h"
#include "core/record/row_value.h"
#include "core/record/scalar.h"

namespace quill {

// The shortest decimal text that reads back as `value`, with at least one
// digit after the point ("1.0"), in exponent form below 1e-4 and from 1e16 on
// in magnitude ("1e16", "1.5e-7"); zero is "0.0" or "-0.0"; "NaN", "inf",
// "-inf" for the special values.
void append_float64_text(std::string& out, double value);

// The variant name and the payload in parentheses.
void append_value_text(std::string& out, const ScalarValue& value);

void append_path_text(std::string& out, const FieldPath& path);

void append_predicate_text(std::string& out, const Predicate& predicate);

}  // namespace quill
