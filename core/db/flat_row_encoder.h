// Rows of flat primitive schemas encoded straight from their field values.
//
// When every field of a collection's current schema is a top-level field
// whose type is a primitive or an Optional of a primitive (and the primary
// key is primitive), a row needs no tree on its way into the store. Given one
// value per field, `FlatRowEncoder::encode` makes the checks row validation
// makes (primary key, nulls, types, constraints) and writes the insert
// record payload and the packed stored row in one pass over the values,
// byte for byte what the tree path (`prepare_row`) makes of the same row.
//
// The encoder only ever accepts: a row that the tree path would refuse, or
// that the encoder does not know how to write, is declined, and the caller
// hands that row to the tree path, which reports its error in its usual
// order.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/catalog/catalog.h"
#include "core/db/encoded_rows.h"
#include "core/record/packed_row.h"

namespace quill {

// One field's value: a scalar of the field's primitive type, or nothing for
// Null. Texts and byte strings are views the caller keeps alive during
// `encode`.
using FlatValue = std::optional<ScalarRef>;

class FlatRowEncoder {
 public:
  // An encoder for the current schema version of `collection`, or nothing
  // when that schema is not of the kind described above.
  static std::optional<FlatRowEncoder> make(const CollectionInfo& collection);

  // The field definitions, in schema order: `encode` takes one value per
  // definition, in this order.
  const std::vector<FieldDef>& fields() const { return schema_->fields; }

  // Encodes one row into `out` and returns true, or returns false and
  // leaves `out` as it was when the tree path must take the row. `out`
  // must hold rows of this encoder's schema only.
  bool encode(std::span<const FlatValue> values, EncodedRows& out) const;

 private:
  struct Field {
    const FieldDef* def = nullptr;
    TypeTag tag = TypeTag::Bool;  // the primitive type, Optional unwrapped
    bool optional = false;
    bool primary = false;
  };

  FlatRowEncoder() = default;

  bool accepts(std::span<const FlatValue> values) const;

  std::shared_ptr<const SchemaVersion> schema_;
  uint32_t collection_id_ = 0;
  uint32_t schema_version_ = 0;
  size_t primary_ = 0;                  // position of the primary field
  std::vector<Field> fields_;           // schema order
  std::vector<uint32_t> member_order_;  // positions in byte order of the names
  // Per position: the packed member's name length and name bytes.
  std::vector<std::string> member_prefixes_;
  // Version, collection id, schema version and the insert operation.
  std::string record_header_;
};

}  // namespace quill
