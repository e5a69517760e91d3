/*
 * Implements OrderedRows: each added row gets a value key and a tie key from
 * `append_stored_sort_key`, plus a production ordinal, and `before` compares those three in turn.
 * With a limit from 1 to kPartialSelectionLimit, `rows_` is a heap whose front is the kept row
 * that comes last, so a full heap admits a new row only by evicting that front; otherwise every
 * row is kept and sorted in `finish`.
 */
#include "core/query/row_order.h"

#include <algorithm>
#include <utility>

#include "core/query/value_access.h"

namespace quill {

namespace {

// Present values first, then by key bytes (a proper prefix first).
int compare_present(bool a_missing, const std::string& a, bool b_missing, const std::string& b) {
  // For Desc the callers negate this result, which also moves missing values first.
  if (a_missing != b_missing) return a_missing ? 1 : -1;
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

OrderedRows::OrderedRows(const OrderTerm& order, std::optional<FieldPath> primary_field,
                         std::optional<uint64_t> limit)
    : order_(order), primary_field_(std::move(primary_field)), limit_(limit) {
  // Limit 0 is left out here; `add` then ignores every row. A limit above kPartialSelectionLimit
  // keeps every row and is applied in `finish`.
  bounded_ = limit_ && *limit_ >= 1 && *limit_ <= kPartialSelectionLimit;
  if (bounded_) rows_.reserve(static_cast<size_t>(*limit_));
}

bool OrderedRows::before(const Keyed& a, const Keyed& b) const {
  int c = compare_present(a.missing, a.value_key, b.missing, b.value_key);
  // The tie key is compared before the direction is applied, so under Desc the ties reverse too.
  if (c == 0) c = compare_present(a.tie_missing, a.tie_key, b.tie_missing, b.tie_key);
  if (order_.direction == SortDirection::Desc) c = -c;
  if (c != 0) return c < 0;
  // Ordinals are unique and never negated, so the order is total and rows that still tie keep
  // production order in either direction.
  return a.ordinal < b.ordinal;
}

void OrderedRows::value_key_of(const PackedRow& row, Keyed& out) const {
  out.value_key.clear();
  out.missing = !append_stored_sort_key(value_at_path(row, order_.path), out.value_key);
}

void OrderedRows::tie_key_of(const PackedRow& row, Keyed& out) const {
  out.tie_key.clear();
  out.tie_missing =
      !primary_field_ || !append_stored_sort_key(value_at_path(row, *primary_field_), out.tie_key);
}

void OrderedRows::add(const RowPtr& row) {
  if (limit_ && *limit_ == 0) return;
  auto later = [this](const Keyed& a, const Keyed& b) { return before(a, b); };
  scratch_.ordinal = next_ordinal_++;
  value_key_of(*row, scratch_);
  if (bounded_ && rows_.size() == *limit_) {
    // Full: the row enters only if it comes before the current last one. Most
    // rows are decided by their value alone, so the tie key is read only on
    // a tie.
    const Keyed& last = rows_.front();
    // Only equal value keys need the tie key; c < 0 admits the row at once.
    int c = compare_present(scratch_.missing, scratch_.value_key, last.missing, last.value_key);
    if (order_.direction == SortDirection::Desc) c = -c;
    if (c > 0) return;
    // The tie key is read even when the value alone decides, because the entry entering the heap
    // needs it for later comparisons.
    tie_key_of(*row, scratch_);
    if (c == 0 && !before(scratch_, last)) return;
    std::pop_heap(rows_.begin(), rows_.end(), later);
    // The swap puts the new keys into the freed slot and leaves the evicted strings in `scratch_`
    // for the next add to reuse.
    std::swap(rows_.back(), scratch_);
    rows_.back().row = row;
    std::push_heap(rows_.begin(), rows_.end(), later);
    return;
  }
  tie_key_of(*row, scratch_);
  rows_.push_back(std::move(scratch_));
  rows_.back().row = row;
  // `scratch_` was moved from, so it is reset before the next add uses it.
  scratch_ = Keyed();
  if (bounded_) std::push_heap(rows_.begin(), rows_.end(), later);
}

std::vector<RowPtr> OrderedRows::finish() {
  auto later = [this](const Keyed& a, const Keyed& b) { return before(a, b); };
  if (bounded_)
    std::sort_heap(rows_.begin(), rows_.end(), later);
  else
    std::sort(rows_.begin(), rows_.end(), later);  // total: ordinals differ
  size_t keep = rows_.size();
  // An unbounded limit above kPartialSelectionLimit is applied here by keeping only the head of
  // the sorted rows.
  if (limit_ && *limit_ < keep) keep = static_cast<size_t>(*limit_);
  std::vector<RowPtr> out;
  out.reserve(keep);
  for (size_t i = 0; i < keep; ++i) out.push_back(std::move(rows_[i].row));
  rows_.clear();
  return out;
}

}  // namespace quill
