// Ordering result rows by one field: the order of the materialising
// executor, over the whole result or, for a small limit, a bounded
// selection of the first rows.
//
// Rows compare by the sort key of their scalar at the order path, rows
// without one after rows with one; ties break by the sort key of the
// primary field's value, and the whole comparison, tie-break included, is
// negated for `Desc`. Rows that still tie keep their production order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/engine_state.h"
#include "core/query/query.h"

namespace quill {

// Largest limit that is answered by a bounded selection instead of a sort
// of every row.
inline constexpr uint64_t kPartialSelectionLimit = 1024;

class OrderedRows {
 public:
  // `primary_field`: the tie-break field (none: ties keep production order).
  OrderedRows(const OrderTerm& order, std::optional<FieldPath> primary_field,
              std::optional<uint64_t> limit);

  // Adds the next row in production order.
  void add(const RowPtr& row);
  // The first `limit` rows (all without a limit) in order.
  std::vector<RowPtr> finish();

 private:
  struct Keyed {
    std::string value_key;  // sort key, empty when missing
    std::string tie_key;    // sort key of the primary field's value
    RowPtr row;
    uint64_t ordinal = 0;
    bool missing = false;
    bool tie_missing = false;
  };
  // Whether `a` comes before `b`.
  bool before(const Keyed& a, const Keyed& b) const;
  void value_key_of(const PackedRow& row, Keyed& out) const;
  void tie_key_of(const PackedRow& row, Keyed& out) const;

  OrderTerm order_;
  std::optional<FieldPath> primary_field_;
  std::optional<uint64_t> limit_;
  bool bounded_ = false;    // keeps only the first `limit_` rows, as a heap
  std::vector<Keyed> rows_;  // a max-heap (last row first) when bounded
  Keyed scratch_;
  uint64_t next_ordinal_ = 0;
};

}  // namespace quill
