/*
 * Checks an engine state for consistency and reports each problem as one sentence. `Checker` walks
 * every packed row once. It checks that the row's primary-key value gives the key it is stored
 * under, and that each index entry the row calls for is held, counting the held ones. Only when
 * that count differs from the index table's total does it scan every entry for strays. Problems
 * collect up to `max_problems`; after that, rows are only counted and the stray scan stops early.
 */
#include "core/db/state_check.h"

#include <optional>
#include <string_view>
#include <utility>

#include "core/error.h"
#include "core/query/value_text.h"
#include "core/record/packed_row.h"

namespace quill {

namespace {

// A primary key's bytes as a value text, e.g. String("a"); the bytes in hex
// when they cannot be read as the primary field's type.
std::string key_text(const CollectionInfo* collection, std::string_view key) {
  std::string out;
  if (collection) {
    if (const FieldDef* primary = collection->current().primary_def()) {
      TypeTag tag = primary->field_type.tag();
      if (auto value = decode_scalar_key(key, tag)) {
        append_value_text(out, *value);
        return out;
      }
    }
  }
  // Each byte becomes two hex digits, high half first: a byte 0x3c gives "3c".
  static constexpr char kHex[] = "0123456789abcdef";
  out = "0x";
  for (unsigned char c : key) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string collection_text(const CollectionInfo* collection, uint32_t id) {
  // A known collection is named by its quoted name; otherwise only its id is shown, since there is
  // no name to read.
  if (collection) return "collection " + render_quoted(collection->name);
  return "collection id " + std::to_string(id);
}

class Checker {
 public:
  Checker(const EngineState& state, size_t max_problems)
      : state_(state), max_problems_(max_problems) {}

  StateCheckReport run() {
    uint64_t held_entries = 0;
    state_.rows.for_each_packed(
        [&](uint32_t collection_id, std::string_view primary_key, const PackedRow& row) {
          ++report_.rows;
          // Once the report is full, rows are still counted but no longer checked, so
          // `report_.rows` is always the full row count.
          if (full()) return;
          held_entries += check_row(collection_id, primary_key, row);
        });
    report_.index_entries = state_.indexes.entry_count();
    // Every entry the rows call for is distinct and held; when the index
    // table holds more than those, some entry names no row or a stale key.
    if (!full() && held_entries != report_.index_entries) find_stray_entries();
    return std::move(report_);
  }

 private:
  bool full() const { return report_.problems.size() >= max_problems_; }
  void problem(std::string text) {
    // Past the limit, text is dropped silently; with a limit of 4 and ten faulty entries the
    // report holds the first 4 found.
    if (!full()) report_.problems.push_back(std::move(text));
  }

  // Checks one row; returns how many of its index entries the table holds.
  uint64_t check_row(uint32_t collection_id, std::string_view primary_key, const PackedRow& row) {
    const CollectionInfo* collection = state_.catalog->collection(collection_id);
    // Without a collection there is no schema to compute entries from, so the row adds nothing to
    // the held count.
    if (!collection) {
      problem("row " + key_text(nullptr, primary_key) + " belongs to unknown " +
              collection_text(nullptr, collection_id));
      return 0;
    }
    // The row is unpacked once; the same tree serves the primary-key lookup and the index
    // computation.
    const Row tree = row.unpack();
    const std::string where =
        "row " + key_text(collection, primary_key) + " of " + collection_text(collection, collection_id);
    if (collection->primary_field) {
      const RowValue* value = tree.find(*collection->primary_field);
      std::optional<ScalarValue> scalar = value ? as_scalar(*value) : std::nullopt;
      if (!scalar) {
        problem(where + " has no primary-key value");
      } else if (scalar_key(*scalar) != primary_key) {
        problem(where + " is stored under a key its primary-key value does not give");
      }
    }
    // `entries_` is a buffer reused across rows; `compute_index_entries` appends to it, so it must
    // be emptied first.
    entries_.clear();
    compute_index_entries(collection_id, tree, primary_key, collection->current().indexes,
                          IndexOp::Insert, entries_);
    uint64_t held = 0;
    for (const IndexEntry& entry : entries_) {
      // An entry counts as held only when collection, index name, kind, key and primary key all
      // match.
      if (state_.indexes.holds(collection_id, entry.index_name, entry.kind, entry.key,
                               entry.primary_key)) {
        ++held;
      } else {
        problem(where + " is missing from index " + render_quoted(entry.index_name));
      }
    }
    return held;
  }

  void find_stray_entries() {
    for (const IndexEntry& entry : state_.indexes.all_entries()) {
      if (full()) return;
      const CollectionInfo* collection = state_.catalog->collection(entry.collection_id);
      const std::string where = "index " + render_quoted(entry.index_name) + " of " +
                                collection_text(collection, entry.collection_id);
      // The entry's primary key must still name a row of its collection.
      const PackedRow* row = state_.rows.find(entry.collection_id, entry.primary_key);
      if (!row) {
        problem(where + " names missing row " + key_text(collection, entry.primary_key));
        continue;
      }
      entries_.clear();
      // For an unknown collection `entries_` stays empty, so the entry is reported as holding a
      // key the row lacks.
      if (collection)
        compute_index_entries(entry.collection_id, *row, entry.primary_key,
                              collection->current().indexes, IndexOp::Insert, entries_);
      bool expected = false;
      for (const IndexEntry& wanted : entries_) {
        // Collection and primary key already match by construction, so index name and key decide.
        if (wanted.index_name == entry.index_name && wanted.key == entry.key) {
          expected = true;
          break;
        }
      }
      if (!expected)
        problem(where + " holds a key that row " + key_text(collection, entry.primary_key) +
                " does not have");
    }
  }

  const EngineState& state_;
  size_t max_problems_;
  StateCheckReport report_;
  // Scratch space shared by `check_row` and `find_stray_entries`; neither keeps its contents
  // between calls.
  std::vector<IndexEntry> entries_;
};

}  // namespace

StateCheckReport check_state(const EngineState& state, size_t max_problems) {
  return Checker(state, max_problems).run();
}

}  // namespace quill
