// The checks on declared regular-expression patterns.
#include "core/schema/pattern_check.h"

#include <cstdint>
#include <string>

namespace quill {

namespace {

// The limit counts bytes and is checked before the scan, so an over-long pattern reports its
// length and not a shape error.
constexpr size_t kMaxPatternBytes = 512;

// Declared ahead because it and `check_def_patterns` call each other while walking nested types.
Status check_type_patterns(const FieldType& type);

// A definition's own patterns are checked before the patterns of any Object children nested in its
// type.
Status check_def_patterns(const FieldDef& def) {
  for (const Constraint& c : def.constraints)
    if (c.kind == ConstraintKind::Regex) QS_TRY(check_pattern(c.pattern));
  return check_type_patterns(def.field_type);
}

// Descends through Optional and List wrappers to the children of Objects.
Status check_type_patterns(const FieldType& type) {
  switch (type.tag()) {
    case TypeTag::Optional:
    case TypeTag::List:
      return check_type_patterns(type.inner());
    case TypeTag::Object:
      for (const FieldDef& child : type.children()) QS_TRY(check_def_patterns(child));
      return ok_status();
    default:
      return ok_status();
  }
}

}  // namespace

Status check_pattern(std::string_view pattern) {
  if (pattern.size() > kMaxPatternBytes) {
    return EngineError::validation({}, "regex pattern length " + std::to_string(pattern.size()) +
                                           " exceeds maximum " +
                                           std::to_string(kMaxPatternBytes));
  }
  // Only unclosed "(" fail. A ")" with nothing open is ignored here, so "a)" passes and is left
  // for the compiler to reject.
  uint64_t open = 0;
  bool after_quantifier = false;
  for (const char ch : pattern) {
    if (ch == '(') {
      ++open;
    } else if (ch == ')') {
      if (open > 0) --open;
    }
    // Any other byte resets the flag: "a*b+" passes, while "a*+" and "a+?" fail.
    const bool quantifier = ch == '*' || ch == '+' || ch == '?';
    if (quantifier && after_quantifier)
      return EngineError::validation({}, "regex pattern contains nested quantifiers");
    after_quantifier = quantifier;
  }
  if (open > 0) return EngineError::validation({}, "regex pattern has unbalanced parentheses");
  return ok_status();
}

Status check_declared_constraints(const std::vector<FieldDef>& fields) {
  for (const FieldDef& def : fields) QS_TRY(check_def_patterns(def));
  return ok_status();
}

}  // namespace quill
