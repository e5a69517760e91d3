// The scalar and row value encodings that record payloads are made of.
// Internal to the record payload codec; the layouts are in value_codec.cc.
#pragma once

#include <cstdint>
#include <string>

#include "core/record/field_type.h"
#include "core/record/row_value.h"
#include "core/record/scalar.h"
#include "core/result.h"
#include "core/util/bytes.h"

namespace quill::record_codec {

// Appends the scalar encoding of `value` (tag byte, then body). Fails for an
// over-long or non-UTF-8 string, which no reader would accept.
Status write_scalar(const ScalarValue& value, std::string& out);

// A payload holds at most kMaxRecordListElements values that take no bytes
// at all (an Object whose members, if any, are all such Objects), so a few
// stored bytes cannot claim an unbounded number of values. The writer and
// the reader count them the same way, each over one whole payload, and both
// refuse the one past the bound with the list-count text.

// Writes values into one payload, counting the values that take no bytes.
class ValueWriter {
 public:
  explicit ValueWriter(std::string& out) : out_(out) {}

  std::string& out() { return out_; }

  // Appends the row value encoding of `value` under `type`.
  Status write_value(const FieldType& type, const RowValue& value);

 private:
  Status write_object(const FieldType& type, const RowValue& value);

  std::string& out_;
  uint32_t zero_width_values_ = 0;
};

// Reads values from one payload, counting the values that take no bytes.
class ValueReader {
 public:
  explicit ValueReader(ByteReader& in) : in_(in) {}

  ByteReader& in() { return in_; }

  // Scalar decoding under an expected type: the tag byte, then a primitive
  // body. A non-primitive expected type is `RecordPayloadUnsupportedType`.
  Status read_scalar(const FieldType& type, RowValue& out);
  Status read_scalar(const FieldType& type, ScalarValue& out);

  // Row value decoding under a declared type.
  Status read_value(const FieldType& type, RowValue& out);

  // Reads one row value under `type` exactly as `read_value` does (the same
  // checks and errors, in the same order) and appends it to `out` in the
  // packed row layout (record/packed_row.h) instead of building it: scalars,
  // optionals and enums go straight from the payload's bytes to the packed
  // bytes; lists and objects are built and then packed. On failure `out`
  // may hold part of the value; callers discard it.
  Status read_value_packed(const FieldType& type, std::string& out);

 private:
  Status read_list(const FieldType& element_type, RowValue& out);
  Status read_object(const FieldType& type, RowValue& out);

  ByteReader& in_;
  uint32_t zero_width_values_ = 0;
};

}  // namespace quill::record_codec
