// Cutting a row down to a list of field paths.
#include <optional>
#include <utility>

#include "core/query/execute.h"

namespace quill {

namespace {

// Objects merge member by member; anything else is replaced.
void merge_into(RowValue& existing, RowValue incoming) {
  if (!existing.is_object() || !incoming.is_object()) {
    existing = std::move(incoming);
    return;
  }
  for (const auto& [name, value] : incoming.object()) {
    if (RowValue* held = existing.object().find(name))
      merge_into(*held, value);
    else
      existing.object().set(name, value);
  }
}

// Places a copy of each requested value in the output; `value_of` reads the
// value at a path of the source row as a tree, or nothing.
template <class ValueOf>
Row project(const std::vector<FieldPath>& fields, ValueOf&& value_of) {
  Row out;
  for (const FieldPath& path : fields) {
    std::optional<RowValue> value = value_of(path);
    if (!value) continue;
    // The value wrapped in objects for the segments after the first.
    RowValue nested = std::move(*value);
    for (size_t i = path.size(); i-- > 1;) {
      Object wrapper;
      wrapper.set(path[i], std::move(nested));
      nested = RowValue(std::move(wrapper));
    }
    if (RowValue* held = out.find(path.first()); held && path.size() > 1)
      merge_into(*held, std::move(nested));
    else
      out.set(path.first(), std::move(nested));
  }
  return out;
}

}  // namespace

Row project_row(const Row& row, const std::vector<FieldPath>& fields) {
  return project(fields, [&](const FieldPath& path) -> std::optional<RowValue> {
    const RowValue* value = value_at_path(row, path);
    if (!value) return std::nullopt;
    return *value;
  });
}

// Only the requested values are rebuilt as trees.
Row project_row(const PackedRow& row, const std::vector<FieldPath>& fields) {
  return project(fields, [&](const FieldPath& path) -> std::optional<RowValue> {
    const PackedValue value = value_at_path(row, path);
    if (!value) return std::nullopt;
    return value.unpack();
  });
}

}  // namespace quill
