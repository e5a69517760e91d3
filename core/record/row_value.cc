/*
 * Implements the row value tree declared in the header. Object members live in one vector kept
 * sorted by name bytes, so find, set and erase locate a name by binary search, while push_sorted
 * appends without searching when names arrive in order. RowValue equality compares float
 * alternatives by their bits and everything else through the variant's own equality. Scalar
 * conversion and the path helpers sit on top of Object: value_at_path only reads, and set_at_path
 * builds any missing Objects on the way down.
 */
#include "core/record/row_value.h"

#include <algorithm>
#include <cstring>

namespace quill {

namespace {

// Byte order of names. Member names are short and usually differ in their
// first byte, which is settled here without a call into memcmp.
inline bool name_less(std::string_view a, std::string_view b) {
  // Comparing the differing first bytes as unsigned char matches the ordering of the string_view
  // comparison below, so both branches agree; for example "B" (0x42) sorts before "a" (0x61).
  if (!a.empty() && !b.empty() && a[0] != b[0])
    return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
  return a < b;
}

// Binary search over members sorted by byte order of names.
template <class Members>
auto lower_bound_name(Members& members, std::string_view name) {
  // Returns the first member whose name is not less than `name`, or end; callers still have to
  // compare for equality to tell a hit from an insertion point.
  return std::lower_bound(members.begin(), members.end(), name,
                          [](const auto& m, std::string_view n) { return name_less(m.first, n); });
}

}  // namespace

bool operator==(const List& a, const List& b) { return a.items == b.items; }

bool operator==(const RowValue& a, const RowValue& b) {
  // Checked first so that a double in `a` guarantees a double in `b` for the std::get below.
  if (a.v_.index() != b.v_.index()) return false;
  if (const double* x = std::get_if<double>(&a.v_)) {
    const double y = std::get<double>(b.v_);
    return std::memcmp(x, &y, sizeof y) == 0;
  }
  // For List and Object alternatives this recurses through the operators in this file, so nested
  // doubles are compared bitwise too.
  return a.v_ == b.v_;
}
bool operator==(const Object& a, const Object& b) { return a.members_ == b.members_; }

const RowValue* Object::find(std::string_view name) const {
  auto it = lower_bound_name(members_, name);
  return (it != members_.end() && it->first == name) ? &it->second : nullptr;
}

RowValue* Object::find(std::string_view name) {
  auto it = lower_bound_name(members_, name);
  return (it != members_.end() && it->first == name) ? &it->second : nullptr;
}

RowValue& Object::set(std::string name, RowValue value) {
  auto it = lower_bound_name(members_, name);
  if (it != members_.end() && it->first == name) {
    it->second = std::move(value);
    return it->second;
  }
  // Inserting at the lower bound keeps the sort order but shifts later members, so references
  // returned earlier by set or find into this Object may no longer be valid.
  it = members_.emplace(it, std::move(name), std::move(value));
  return it->second;
}

bool Object::erase(std::string_view name) {
  auto it = lower_bound_name(members_, name);
  if (it == members_.end() || it->first != name) return false;
  members_.erase(it);
  return true;
}

void Object::push_sorted(std::string name, RowValue value) {
  // Only a name strictly greater than the last one is appended; an equal or smaller name goes
  // through set, which replaces a duplicate instead of adding a second member.
  if (members_.empty() || name_less(members_.back().first, name)) {
    members_.emplace_back(std::move(name), std::move(value));
  } else {
    set(std::move(name), std::move(value));
  }
}

RowValue::RowValue(const ScalarValue& s)
    : v_(std::visit([](const auto& x) { return RowVariant(x); }, s.variant())) {
  // Int64 and Timestamp are distinct alternatives, so visiting by type keeps
  // the tag; the alternative index of each scalar type is its tag.
}

RowValue::RowValue(ScalarValue&& s)
    : v_(std::visit([](auto&& x) { return RowVariant(std::move(x)); }, std::move(s.variant()))) {}

Result<FieldPath> FieldPath::make(std::vector<std::string> segments) {
  if (segments.empty()) return EngineError::invalid_field_path();
  for (const auto& s : segments)
    if (s.empty()) return EngineError::invalid_field_path();
  return FieldPath(std::move(segments));
}

// For example the segments {"address", "city"} join to "address.city".
std::string FieldPath::joined() const {
  std::string out;
  for (size_t i = 0; i < segments_.size(); ++i) {
    if (i) out.push_back('.');
    out += segments_[i];
  }
  return out;
}

std::optional<ScalarValue> as_scalar(const RowValue& v) {
  if (!v.is_scalar()) return std::nullopt;
  return std::visit(
      [](const auto& x) -> std::optional<ScalarValue> {
        using T = std::decay_t<decltype(x)>;
        // is_scalar has already limited the index to 0..7; the Null, List and Object exclusions
        // let this lambda compile for every alternative.
        if constexpr (std::is_constructible_v<ScalarVariant, const T&> &&
                      !std::is_same_v<T, Null> && !std::is_same_v<T, List> &&
                      !std::is_same_v<T, Object>) {
          return ScalarValue(x);
        } else {
          return std::nullopt;
        }
      },
      v.variant());
}

const RowValue* value_at_path(const Row& row, const FieldPath& path) {
  if (path.empty()) return nullptr;
  const RowValue* cur = row.find(path[0]);
  // The walk stops as soon as a member is missing, and cur is then nullptr.
  for (size_t i = 1; cur && i < path.size(); ++i) {
    if (!cur->is_object()) return nullptr;
    cur = cur->object().find(path[i]);
  }
  return cur;
}

std::optional<ScalarValue> scalar_at_path(const Row& row, const FieldPath& path) {
  const RowValue* v = value_at_path(row, path);
  if (!v) return std::nullopt;
  return as_scalar(*v);
}

Status set_at_path(Row& row, const FieldPath& path, RowValue value) {
  if (path.empty()) return EngineError::invalid_field_path();
  Object* cur = &row;
  // Only the segments before the last one are walked: for a.b.c, a and b are created as empty
  // Objects when absent. Objects created before a failing step stay in the row.
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    RowValue* member = cur->find(path[i]);
    if (!member) member = &cur->set(path[i], RowValue(Object{}));
    if (!member->is_object()) return EngineError::record_payload_type_mismatch();
    cur = &member->object();
  }
  // Replaces whatever is already stored under the last segment, including an Object built by
  // earlier paths.
  cur->set(path.last(), std::move(value));
  return ok_status();
}

}  // namespace quill
