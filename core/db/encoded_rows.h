// Rows handed to the write path already encoded, or as trees.
//
// Rows of the common schema (every field a top-level field of a primitive
// type or an Optional of one) are encoded while they are converted: each one
// arrives as its insert record payload, its primary-key bytes and its packed
// stored row, checked as row validation would check it (flat_row_encoder.h).
// Every other row arrives as a tree and takes the ordinary preparation. The
// encoded rows name the schema version they were encoded under; when the
// collection's current version is another one by the time they are written,
// each is unpacked and prepared as a tree instead.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/catalog/catalog.h"
#include "core/record/packed_row.h"
#include "core/record/row_value.h"

namespace quill {

struct EncodedRows {
  struct Item {
    // The packed stored row; null when `tree` holds the row instead.
    RowPtr stored;
    Row tree;
    uint32_t record_offset = 0;
    uint32_t record_size = 0;
    uint32_t key_offset = 0;
    uint32_t key_size = 0;
  };

  // The schema version the encoded rows were checked and encoded under, its
  // collection and its number (null when no row is encoded).
  std::shared_ptr<const SchemaVersion> schema;
  uint32_t collection_id = 0;
  uint32_t schema_version = 0;

  // The encoded rows' insert record payloads and primary-key bytes, back to
  // back, in the order of the rows.
  std::string records;
  std::string keys;
  std::vector<Item> rows;
  // Where an encoder builds a packed row before it is copied into its block.
  std::string packing;

  // Appends a row that takes the ordinary preparation.
  void add_tree(Row row) {
    Item item;
    item.tree = std::move(row);
    rows.push_back(std::move(item));
  }
  size_t size() const { return rows.size(); }
  bool empty() const { return rows.empty(); }

  // Whether the encoded rows were made for `current`, the current schema
  // version (numbered `version`) of collection `collection_id`.
  bool encoded_for(uint32_t id, uint32_t version, const SchemaVersion* current) const {
    return schema && schema.get() == current && collection_id == id && schema_version == version;
  }
  std::string_view key_of(const Item& item) const {
    return std::string_view(keys).substr(item.key_offset, item.key_size);
  }
};

}  // namespace quill
