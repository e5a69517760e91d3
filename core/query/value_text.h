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

// The variant name and the payload in parentheses.
void append_value_text(std::string& out, const ScalarValue& value);

void append_path_text(std::string& out, const FieldPath& path);

void append_predicate_text(std::string& out, const Predicate& predicate);

}  // namespace quill
