// The flat row encoders of one open database, kept from call to call.
//
// Making a `FlatRowEncoder` costs about a tenth of a single insert of a
// small row, so each collection's encoder is made once for its current
// schema version and taken again by later calls until that version changes.
// The cache is only used while converting rows, which holds the interpreter
// lock: that lock is what guards it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/catalog/catalog.h"
#include "core/db/flat_row_encoder.h"

namespace quill::py {

class FlatEncoderCache {
 public:
  // The encoder for the current schema version of `collection`, or null
  // when `FlatRowEncoder::make` makes none for it. Shared, so that a caller
  // whose conversion runs Python code (an iterator of rows) that uses the
  // cache again keeps its encoder.
  std::shared_ptr<const FlatRowEncoder> get(const CollectionInfo& collection);

 private:
  struct Entry {
    // What the encoder was made from; the version is held, so its address
    // is not reused by another version while it is compared.
    std::shared_ptr<const SchemaVersion> version;
    uint32_t version_number = 0;
    std::optional<std::string> primary_field;
    std::shared_ptr<const FlatRowEncoder> encoder;
  };
  std::unordered_map<uint32_t, Entry> entries_;  // by collection id
};

}  // namespace quill::py
