/*
 * Checks one row value against a field's constraints and turns each failure into a `Validation`
 * error at the segments of `path`. `apply_constraints` walks the list and stops at the first
 * failure. `apply_one` switches on the constraint kind: it first confirms the value's variant is a
 * kind that constraint accepts, then tests it. The length constraints share `sized_value`. `Regex`
 * reruns the declared-pattern checks and then searches through the process-wide `RegexCache`, so a
 * pattern that passed schema checks but does not compile is reported here.
 */
#include "core/schema/constraint_check.h"

#include <string>
#include <string_view>
#include <utility>

#include "core/schema/pattern_check.h"
#include "core/schema/regex_cache.h"
#include "core/util/float_format.h"

namespace quill {

namespace {

// Every error from this file goes through here, so even errors that `check_pattern` and
// `RegexCache` create with an empty path end up at the row location.
EngineError fail_at(const PathNode* path, std::string message) {
  return EngineError::validation(path_segments(path), std::move(message));
}

// "value <v> is below minimum <m>" / "value <v> is above maximum <m>".
std::string bound_message(std::string value, bool below, std::string bound) {
  std::string out = "value " + std::move(value);
  out += below ? " is below minimum " : " is above maximum ";
  out += bound;
  return out;
}

// The kind name and length of a string (UTF-8 bytes), bytes or list value;
// false for any other value.
bool sized_value(const RowValue& value, std::string_view& kind, uint64_t& length) {
  const RowVariant& v = value.variant();
  // Strings are measured in bytes, not characters: "é" has length 2 against a `MaxLength` of 1 and
  // fails.
  if (const auto* s = std::get_if<std::string>(&v)) {
    kind = "string";
    length = s->size();
  } else if (const auto* b = std::get_if<Bytes>(&v)) {
    kind = "bytes";
    length = b->data.size();
  } else if (const auto* l = std::get_if<List>(&v)) {
    kind = "list";
    length = l->items.size();
  } else {
    return false;
  }
  return true;
}

const std::string* string_of(const RowValue& value) {
  return std::get_if<std::string>(&value.variant());
}

Status check_regex(const std::string& pattern, const std::string& text, const PathNode* path) {
  // The shape checks run before the cache is consulted, so a pattern rejected here is never
  // compiled or cached.
  Status pattern_ok = check_pattern(pattern);
  if (!pattern_ok.ok()) return fail_at(path, pattern_ok.error().text());
  Result<bool> found = RegexCache::global().search(pattern, text);
  if (!found.ok()) return fail_at(path, found.error().text());
  if (!*found) return fail_at(path, "string does not match regex");
  return ok_status();
}

Status apply_one(const Constraint& c, const RowValue& value, const PathNode* path) {
  const RowVariant& v = value.variant();
  switch (c.kind) {
    case ConstraintKind::MinI64:
    case ConstraintKind::MaxI64: {
      const bool is_min = c.kind == ConstraintKind::MinI64;
      const int64_t* x = std::get_if<int64_t>(&v);
      if (!x) return fail_at(path, is_min ? "MinI64 constraint requires int64"
                                          : "MaxI64 constraint requires int64");
      // Bounds are inclusive: with `c.i64` = 5, value 5 passes and value 3 fails with "value 3 is
      // below minimum 5".
      if (is_min ? *x < c.i64 : *x > c.i64)
        return fail_at(path, bound_message(std::to_string(*x), is_min, std::to_string(c.i64)));
      return ok_status();
    }
    case ConstraintKind::MinU64:
    case ConstraintKind::MaxU64: {
      const bool is_min = c.kind == ConstraintKind::MinU64;
      const uint64_t* x = std::get_if<uint64_t>(&v);
      if (!x) return fail_at(path, is_min ? "MinU64 constraint requires uint64"
                                          : "MaxU64 constraint requires uint64");
      // An int64 value never meets a `MinU64`/`MaxU64` bound, even when it is non-negative; it
      // fails with the wrong-kind message above.
      if (is_min ? *x < c.u64 : *x > c.u64)
        return fail_at(path, bound_message(std::to_string(*x), is_min, std::to_string(c.u64)));
      return ok_status();
    }
    case ConstraintKind::MinF64:
    case ConstraintKind::MaxF64: {
      const bool is_min = c.kind == ConstraintKind::MinF64;
      const double* x = std::get_if<double>(&v);
      if (!x) return fail_at(path, is_min ? "MinF64 constraint requires float64"
                                          : "MaxF64 constraint requires float64");
      // IEEE comparisons: a NaN value passes both bounds.
      if (is_min ? c.f64 > *x : *x > c.f64)
        return fail_at(path, bound_message(format_float(*x), is_min, format_float(c.f64)));
      return ok_status();
    }
    case ConstraintKind::MinLength:
    case ConstraintKind::MaxLength: {
      const bool is_min = c.kind == ConstraintKind::MinLength;
      std::string_view kind;
      uint64_t length = 0;
      if (!sized_value(value, kind, length))
        return fail_at(path, is_min ? "MinLength applies to string, bytes, or list"
                                    : "MaxLength applies to string, bytes, or list");
      // Inclusive as well: `MaxLength` 3 on a four-item list gives "list length 4 is above maximum
      // 3".
      if (is_min ? length < c.u64 : length > c.u64) {
        std::string message(kind);
        message += " length " + std::to_string(length);
        message += is_min ? " is below minimum " : " is above maximum ";
        message += std::to_string(c.u64);
        return fail_at(path, std::move(message));
      }
      return ok_status();
    }
    case ConstraintKind::Regex: {
      const std::string* s = string_of(value);
      if (!s) return fail_at(path, "Regex constraint requires string");
      return check_regex(c.pattern, *s, path);
    }
    case ConstraintKind::Email: {
      const std::string* s = string_of(value);
      if (!s) return fail_at(path, "Email constraint requires string");
      // The two characters may appear anywhere and in any order, so "a.b@c" passes.
      if (s->find('@') == std::string::npos || s->find('.') == std::string::npos)
        return fail_at(path, "string is not a valid email shape");
      return ok_status();
    }
    case ConstraintKind::Url: {
      const std::string* s = string_of(value);
      if (!s) return fail_at(path, "Url constraint requires string");
      const std::string_view text(*s);
      if (!text.starts_with("http://") && !text.starts_with("https://"))
        return fail_at(path, "string must be an http(s) URL");
      return ok_status();
    }
    case ConstraintKind::NonEmpty: {
      std::string_view kind;
      uint64_t length = 0;
      if (!sized_value(value, kind, length))
        return fail_at(path, "NonEmpty applies to string, bytes, or list.");
      if (length == 0) return fail_at(path, std::string(kind) + " must be non-empty");
      return ok_status();
    }
  }
  // Reached only for a kind the switch does not list, and such a constraint passes.
  return ok_status();
}

}  // namespace

Status apply_constraints(const std::vector<Constraint>& constraints, const RowValue& value,
                         const PathNode* path) {
  // Later constraints are not evaluated once one fails, so the reported error follows declaration
  // order.
  for (const Constraint& c : constraints) QS_TRY(apply_one(c, value, path));
  return ok_status();
}

}  // namespace quill
