// Row values: the value tree of a row.
//
// A `RowValue` holds one of the eight scalar variants (tags 0..7, as in
// `ScalarValue`), `Null` (8), a `List` (9) or an `Object` (10). Its variant
// index is its tag. An `Object` keeps its members sorted by the byte order of
// their names, names unique. A `Row` is an `Object` keyed by top-level field
// name.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/record/scalar.h"
#include "core/result.h"

namespace quill {

class RowValue;

struct Null {
  friend bool operator==(const Null&, const Null&) = default;
};

struct List {
  std::vector<RowValue> items;
  friend bool operator==(const List& a, const List& b);
};

// A map from member name to value, sorted by byte order of names.
class Object {
 public:
  using Member = std::pair<std::string, RowValue>;

  Object() = default;

  // Returns the member's value, or nullptr when absent.
  const RowValue* find(std::string_view name) const;
  RowValue* find(std::string_view name);
  // Inserts or replaces a member; returns a reference to the stored value.
  RowValue& set(std::string name, RowValue value);
  // Removes a member; returns whether one was removed.
  bool erase(std::string_view name);

  size_t size() const;
  bool empty() const;
  void reserve(size_t n);
  // Appends a member known to sort after every present member (decoders).
  // Falls back to `set` when the order does not hold.
  void push_sorted(std::string name, RowValue value);

  std::vector<Member>::const_iterator begin() const { return members_.begin(); }
  std::vector<Member>::const_iterator end() const { return members_.end(); }
  const std::vector<Member>& members() const { return members_; }

  friend bool operator==(const Object& a, const Object& b);

 private:
  std::vector<Member> members_;
};

using Row = Object;

using RowVariant = std::variant<bool, int64_t, uint64_t, double, std::string, Bytes, Uuid,
                                Timestamp, Null, List, Object>;

class RowValue {
 public:
  RowValue() : v_(Null{}) {}
  template <class T,
            class = std::enable_if_t<std::is_constructible_v<RowVariant, T&&> &&
                                     !std::is_same_v<std::decay_t<T>, RowValue>>>
  RowValue(T&& v) : v_(std::forward<T>(v)) {}  // NOLINT
  explicit RowValue(const ScalarValue& s);
  explicit RowValue(ScalarValue&& s);

  // Tag 0..10: the variant index.
  uint8_t tag() const { return static_cast<uint8_t>(v_.index()); }
  bool is_scalar() const { return v_.index() <= 7; }
  bool is_null() const { return v_.index() == 8; }
  bool is_list() const { return v_.index() == 9; }
  bool is_object() const { return v_.index() == 10; }

  const RowVariant& variant() const { return v_; }
  RowVariant& variant() { return v_; }

  const List& list() const { return std::get<List>(v_); }
  List& list() { return std::get<List>(v_); }
  const Object& object() const { return std::get<Object>(v_); }
  Object& object() { return std::get<Object>(v_); }

  // Structural equality: same variant and, for floats, the same bits (so a
  // NaN equals itself and -0.0 differs from +0.0), as for `ScalarValue`.
  friend bool operator==(const RowValue& a, const RowValue& b);

 private:
  RowVariant v_;
};

inline size_t Object::size() const { return members_.size(); }
inline bool Object::empty() const { return members_.empty(); }
inline void Object::reserve(size_t n) { members_.reserve(n); }

// A non-empty list of non-empty UTF-8 segments; written for people joined
// with ".".
class FieldPath {
 public:
  FieldPath() = default;
  explicit FieldPath(std::vector<std::string> segments) : segments_(std::move(segments)) {}
  static FieldPath single(std::string segment) { return FieldPath({std::move(segment)}); }

  // Rejects an empty path or an empty segment with `InvalidFieldPath`.
  static Result<FieldPath> make(std::vector<std::string> segments);

  const std::vector<std::string>& segments() const { return segments_; }
  size_t size() const { return segments_.size(); }
  bool empty() const { return segments_.empty(); }
  const std::string& operator[](size_t i) const { return segments_[i]; }
  const std::string& first() const { return segments_.front(); }
  const std::string& last() const { return segments_.back(); }
  bool is_single(std::string_view name) const {
    return segments_.size() == 1 && segments_[0] == name;
  }
  std::string joined() const;

  friend bool operator==(const FieldPath&, const FieldPath&) = default;
  friend auto operator<=>(const FieldPath&, const FieldPath&) = default;

 private:
  std::vector<std::string> segments_;
};

// The scalar of a row value (tags 0..7), or nothing for Null, List, Object.
std::optional<ScalarValue> as_scalar(const RowValue& v);

// Walks `path` through `row`; nothing when a member is absent or a non-final
// step is not an Object.
const RowValue* value_at_path(const Row& row, const FieldPath& path);
std::optional<ScalarValue> scalar_at_path(const Row& row, const FieldPath& path);

// Sets the value at `path`, creating intermediate Objects; fails with
// `RecordPayloadTypeMismatch` when an intermediate member is not an Object.
Status set_at_path(Row& row, const FieldPath& path, RowValue value);

}  // namespace quill
