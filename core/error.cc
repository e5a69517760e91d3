/*
 * Implements the engine's single error value: static factories fill a heap-held Rep with a
 * category, a one-byte variant and whichever of the numeric, byte, text and path fields that
 * variant needs, and accessors read those fields back. message() and details() dispatch first on
 * category and then on variant to build the prefixed message and the sorted key map. For Format,
 * Schema and Transaction errors, the code strings come from three tables indexed by the variant
 * byte. render_quoted and hex_list format names and magic bytes inside messages. Copying an error
 * deep-copies its Rep, so copies never share state.
 */
#include "core/error.h"

#include <cstring>
#include <utility>

namespace quill {

// Holds every field any category can carry. Each factory sets only the fields its variant needs
// and leaves the rest at these defaults, so message() and details() must read exactly the fields
// their factory wrote.
struct EngineError::Rep {
  ErrorCategory category = ErrorCategory::NotImplemented;
  uint8_t variant = 0;  // FormatVariant / SchemaVariant / TransactionVariant / IoKind
  // Set only by EngineError::os(); stays 0 for every other error, including Io errors built with
  // io().
  int os_errno = 0;
  // Meaning depends on the variant: the got count for truncations, the major version, the record
  // payload version, a collection id, the expected value for schema mismatches, or the safe end
  // for UncleanLogTail.
  uint64_t n1 = 0;
  // The second number: the expected count for truncations, the minor version, the got value for
  // schema mismatches, or the damage offset for a refused auto-truncate. It is 0 where the factory
  // passes nothing.
  uint64_t n2 = 0;
  // Filled only by the three magic-byte variants, and rendered through hex_list.
  std::array<uint8_t, 4> bytes{};
  // Carries the OS description, a reason, a collection or field name, an index name, or a free
  // message, depending on the factory.
  std::string text;
  // Used only by Validation errors; message() and details() join it with dots.
  std::vector<std::string> path;
  // UncleanLogTail from an auto-truncate open that refused to cut (n2 is the
  // damage offset).
  bool not_cut = false;
};

namespace {

using Rep = std::unique_ptr<EngineError::Rep>;

// Indexed by the FormatVariant byte, so the entries must stay in exactly the enum's order.
// variant_code() returns these strings as views, which stay valid because the array is static.
const char* const kFormatCodes[] = {
    "bad_magic",
    "truncated_header",
    "unsupported_version",
    "truncated_superblock",
    "bad_superblock_magic",
    "bad_superblock_checksum",
    "truncated_segment_header",
    "bad_segment_magic",
    "bad_segment_header_checksum",
    "bad_segment_payload_checksum",
    "segment_payload_past_eof",
    "invalid_catalog_payload",
    "truncated_record_payload",
    "record_payload_type_mismatch",
    "invalid_record_utf8",
    "record_payload_unsupported_type",
    "unknown_record_payload_version",
    "trailing_record_payload",
    "invalid_txn_payload",
    "invalid_checkpoint_payload",
    "unclean_log_tail",
};

// Indexed by the SchemaVariant byte; reordering either this table or the enum changes which code
// each error reports.
const char* const kSchemaCodes[] = {
    "invalid_field_path",
    "duplicate_collection_name",
    "unknown_collection",
    "unknown_collection_name",
    "invalid_collection_name",
    "invalid_schema_version",
    "schema_version_exhausted",
    "unexpected_collection_id",
    "no_primary_key",
    "primary_field_not_found",
    "primary_field_missing_in_schema",
    "row_missing_primary",
    "row_unknown_field",
    "row_missing_field",
    "unique_index_violation",
    "incompatible_schema_change",
    "migration_required",
    "index_row_missing",
    "primary_key_type_mismatch",
};

// Indexed by the TransactionVariant byte, in the same way as the other two tables.
const char* const kTransactionCodes[] = {
    "nested_transaction",
    "no_active_transaction",
};

// Checks only that the table length equals the last enumerator plus one. Adding an enumerator
// without a code fails to compile, but swapping two entries still compiles.
static_assert(sizeof(kFormatCodes) / sizeof(kFormatCodes[0]) ==
              static_cast<size_t>(FormatVariant::UncleanLogTail) + 1);
static_assert(sizeof(kSchemaCodes) / sizeof(kSchemaCodes[0]) ==
              static_cast<size_t>(SchemaVariant::PrimaryKeyTypeMismatch) + 1);

// Every factory goes through here, so each Rep starts with zero numbers, zero bytes, empty text
// and path, and not_cut false.
Rep make(ErrorCategory category, uint8_t variant) {
  auto rep = std::make_unique<EngineError::Rep>();
  rep->category = category;
  rep->variant = variant;
  return rep;
}

Rep make_format(FormatVariant v) { return make(ErrorCategory::Format, static_cast<uint8_t>(v)); }
Rep make_schema(SchemaVariant v) { return make(ErrorCategory::Schema, static_cast<uint8_t>(v)); }

// Stores the two numbers in n1 then n2; callers pass them in the order that format_message and
// format_details expect, for example got before expected.
Rep format_numbers(FormatVariant v, uint64_t a, uint64_t b) {
  auto rep = make_format(v);
  rep->n1 = a;
  rep->n2 = b;
  return rep;
}

Rep format_bytes(FormatVariant v, std::array<uint8_t, 4> got) {
  auto rep = make_format(v);
  rep->bytes = got;
  return rep;
}

Rep format_text(FormatVariant v, std::string text) {
  auto rep = make_format(v);
  rep->text = std::move(text);
  return rep;
}

Rep schema_text(SchemaVariant v, std::string text) {
  auto rep = make_schema(v);
  rep->text = std::move(text);
  return rep;
}

Rep schema_numbers(SchemaVariant v, uint64_t a, uint64_t b) {
  auto rep = make_schema(v);
  rep->n1 = a;
  rep->n2 = b;
  return rep;
}

// Renders in plain decimal, with no grouping, so 4096 becomes "4096".
std::string dec(uint64_t n) { return std::to_string(n); }

// Joins segments with single dots: {"a","b","c"} gives "a.b.c", {"a"} gives "a", and an empty
// vector gives "".
std::string joined(const std::vector<std::string>& segments) {
  std::string out;
  for (size_t i = 0; i < segments.size(); ++i) {
    if (i) out.push_back('.');
    out += segments[i];
  }
  return out;
}

// Builds only the text after the "format error: " prefix, which message() adds. Each case reads
// only the fields its factory filled.
std::string format_message(const EngineError::Rep& r) {
  switch (static_cast<FormatVariant>(r.variant)) {
    case FormatVariant::BadMagic:
      return "bad magic bytes: expected \"TDB0\", got " + hex_list(r.bytes);
    case FormatVariant::TruncatedHeader:
      return "truncated header: got " + dec(r.n1) + " bytes, expected " + dec(r.n2);
    case FormatVariant::UnsupportedVersion:
      return "unsupported format version " + dec(r.n1) + "." + dec(r.n2);
    case FormatVariant::TruncatedSuperblock:
      return "truncated superblock: got " + dec(r.n1) + " bytes, expected " + dec(r.n2);
    case FormatVariant::BadSuperblockMagic:
      return "bad superblock magic bytes: expected \"TSB0\", got " + hex_list(r.bytes);
    case FormatVariant::BadSuperblockChecksum:
      return "superblock checksum mismatch";
    case FormatVariant::TruncatedSegmentHeader:
      return "truncated segment header: got " + dec(r.n1) + " bytes, expected " + dec(r.n2);
    case FormatVariant::BadSegmentMagic:
      return "bad segment magic bytes: expected \"TSG0\", got " + hex_list(r.bytes);
    case FormatVariant::BadSegmentHeaderChecksum:
      return "segment header checksum mismatch";
    case FormatVariant::BadSegmentPayloadChecksum:
      return "segment payload checksum mismatch";
    case FormatVariant::SegmentPayloadPastEof:
      return "segment payload extends past end of file";
    case FormatVariant::InvalidCatalogPayload:
      return "invalid catalog payload: " + r.text;
    case FormatVariant::TruncatedRecordPayload:
      return "truncated record payload";
    case FormatVariant::RecordPayloadTypeMismatch:
      return "record payload type does not match schema";
    case FormatVariant::InvalidRecordUtf8:
      return "invalid UTF-8 in record string";
    case FormatVariant::RecordPayloadUnsupportedType:
      return "unsupported type in record payload v1";
    case FormatVariant::UnknownRecordPayloadVersion:
      return "unknown record payload version " + dec(r.n1);
    case FormatVariant::TrailingRecordPayload:
      return "trailing bytes in record payload";
    case FormatVariant::InvalidTxnPayload:
      return "invalid transaction marker payload: " + r.text;
    case FormatVariant::InvalidCheckpointPayload:
      return "invalid checkpoint payload: " + r.text;
    // Two forms share this variant. For example, with reason "bad crc", safe end 100 and damage at
    // 120, the not_cut form reads "...following the damage at offset 120): bad crc; safe truncate
    // end offset 100". The strict form has no damage offset.
    case FormatVariant::UncleanLogTail:
      if (r.not_cut)
        return "unclean log tail (auto-truncate refused: whole committed groups follow the damage "
               "at offset " +
               dec(r.n2) + "): " + r.text + "; safe truncate end offset " + dec(r.n1);
      return "unclean log tail (strict open): " + r.text + "; safe truncate end offset " +
             dec(r.n1);
  }
  // Reached only when the variant byte matches no enumerator, in which case the caller gets just
  // its prefix.
  return {};
}

// Builds the text after "schema error: ". Names pass through render_quoted, so quotes and control
// characters in user-supplied names appear escaped.
std::string schema_message(const EngineError::Rep& r) {
  switch (static_cast<SchemaVariant>(r.variant)) {
    case SchemaVariant::InvalidFieldPath:
      return "invalid field path";
    case SchemaVariant::DuplicateCollectionName:
      return "duplicate collection name: " + render_quoted(r.text);
    case SchemaVariant::UnknownCollection:
      return "unknown collection id " + dec(r.n1);
    case SchemaVariant::UnknownCollectionName:
      return "unknown collection name " + render_quoted(r.text);
    case SchemaVariant::InvalidCollectionName:
      return "invalid collection name";
    case SchemaVariant::InvalidSchemaVersion:
      return "invalid schema version: expected " + dec(r.n1) + ", got " + dec(r.n2);
    case SchemaVariant::SchemaVersionExhausted:
      return "schema version limit reached (u32::MAX); cannot register another schema version";
    case SchemaVariant::UnexpectedCollectionId:
      return "unexpected collection id in catalog replay: expected " + dec(r.n1) + ", got " +
             dec(r.n2);
    case SchemaVariant::NoPrimaryKey:
      return "collection " + dec(r.n1) + " has no primary key (upgrade catalog or re-register)";
    case SchemaVariant::PrimaryFieldNotFound:
      return "primary field " + render_quoted(r.text) + " not found as a top-level field";
    case SchemaVariant::PrimaryFieldMissingInSchema:
      return "schema update must retain top-level primary field " + render_quoted(r.text);
    case SchemaVariant::RowMissingPrimary:
      return "insert row missing primary key field " + render_quoted(r.text);
    case SchemaVariant::RowUnknownField:
      return "insert row has unknown field " + render_quoted(r.text);
    case SchemaVariant::RowMissingField:
      return "insert row missing field " + render_quoted(r.text);
    case SchemaVariant::UniqueIndexViolation:
      return "unique index violation";
    case SchemaVariant::IncompatibleSchemaChange:
      return "incompatible schema change: " + r.text;
    case SchemaVariant::MigrationRequired:
      return "migration required: " + r.text;
    case SchemaVariant::IndexRowMissing:
      return "index " + render_quoted(r.text) + " on collection " + dec(r.n1) + " references missing row";
    case SchemaVariant::PrimaryKeyTypeMismatch:
      return "primary key type mismatch for collection " + dec(r.n1);
  }
  return {};
}

// Adds only the variant-specific keys; details() adds "variant" afterwards. Variants that carry no
// fields, such as the checksum mismatches, fall to default and contribute nothing.
void format_details(const EngineError::Rep& r, Details& d) {
  switch (static_cast<FormatVariant>(r.variant)) {
    case FormatVariant::BadMagic:
    case FormatVariant::BadSuperblockMagic:
    case FormatVariant::BadSegmentMagic:
      d["got"] = hex_list(r.bytes);
      break;
    case FormatVariant::TruncatedHeader:
    case FormatVariant::TruncatedSuperblock:
    case FormatVariant::TruncatedSegmentHeader:
      d["got"] = dec(r.n1);
      d["expected"] = dec(r.n2);
      break;
    case FormatVariant::UnsupportedVersion:
      d["major"] = dec(r.n1);
      d["minor"] = dec(r.n2);
      break;
    case FormatVariant::InvalidCatalogPayload:
    case FormatVariant::InvalidTxnPayload:
    case FormatVariant::InvalidCheckpointPayload:
      d["message"] = r.text;
      break;
    case FormatVariant::UnknownRecordPayloadVersion:
      d["got"] = dec(r.n1);
      break;
    case FormatVariant::UncleanLogTail:
      d["reason"] = r.text;
      d["safe_end"] = dec(r.n1);
      // The key appears only for refused auto-truncates, so a strict-open error's map holds just
      // reason, safe_end and variant.
      if (r.not_cut) d["damage_offset"] = dec(r.n2);
      break;
    default:
      break;
  }
}

// The key names mirror the message fields: the text becomes "name" for the name-carrying variants,
// and n1/n2 become "expected"/"got" in the same order as the factories store them.
void schema_details(const EngineError::Rep& r, Details& d) {
  switch (static_cast<SchemaVariant>(r.variant)) {
    case SchemaVariant::DuplicateCollectionName:
    case SchemaVariant::UnknownCollectionName:
    case SchemaVariant::PrimaryFieldNotFound:
    case SchemaVariant::PrimaryFieldMissingInSchema:
    case SchemaVariant::RowMissingPrimary:
    case SchemaVariant::RowUnknownField:
    case SchemaVariant::RowMissingField:
      d["name"] = r.text;
      break;
    case SchemaVariant::UnknownCollection:
      d["id"] = dec(r.n1);
      break;
    case SchemaVariant::InvalidSchemaVersion:
    case SchemaVariant::UnexpectedCollectionId:
      d["expected"] = dec(r.n1);
      d["got"] = dec(r.n2);
      break;
    case SchemaVariant::NoPrimaryKey:
    case SchemaVariant::PrimaryKeyTypeMismatch:
      d["collection_id"] = dec(r.n1);
      break;
    case SchemaVariant::IncompatibleSchemaChange:
    case SchemaVariant::MigrationRequired:
      d["message"] = r.text;
      break;
    // The only schema variant that fills both text and n1, so both keys are set.
    case SchemaVariant::IndexRowMissing:
      d["collection_id"] = dec(r.n1);
      d["index_name"] = r.text;
      break;
    default:
      break;
  }
}

}  // namespace

// Private, so errors can only be created through the static factories, each of which supplies a
// filled Rep.
EngineError::EngineError(std::unique_ptr<Rep> rep) : rep_(std::move(rep)) {}
EngineError::~EngineError() = default;
// Moving transfers the Rep and leaves the source with a null rep_. Every accessor dereferences
// rep_, so a moved-from error should only be assigned to or destroyed.
EngineError::EngineError(EngineError&&) noexcept = default;
EngineError& EngineError::operator=(EngineError&&) noexcept = default;

// Deep-copies the Rep so the two errors can diverge independently. A moved-from source with a null
// rep_ yields another null rep_ instead of dereferencing it.
EngineError::EngineError(const EngineError& other)
    : rep_(other.rep_ ? std::make_unique<Rep>(*other.rep_) : nullptr) {}

EngineError& EngineError::operator=(const EngineError& other) {
  // The self-check avoids a pointless reallocation when an error is assigned to itself.
  if (this != &other) rep_ = other.rep_ ? std::make_unique<Rep>(*other.rep_) : nullptr;
  return *this;
}

// ---- Io ----
EngineError EngineError::io(IoKind kind, std::string text) {
  // The kind is stored in the shared variant byte, which is why io_kind() and variant_index()
  // return the same value for Io errors.
  auto rep = make(ErrorCategory::Io, static_cast<uint8_t>(kind));
  rep->text = std::move(text);
  return EngineError(std::move(rep));
}

// Produces an Io error of kind Os that keeps both the raw errno and its text, so callers can
// branch on os_errno() while message() shows the description.
EngineError EngineError::os(int errno_value) {
  auto rep = make(ErrorCategory::Io, static_cast<uint8_t>(IoKind::Os));
  rep->os_errno = errno_value;
  // Gives strerror_r a place to write the description when it does not return a static string.
  char buffer[256];
  // GNU strerror_r returns a pointer that may or may not be `buffer`.
  const char* text = strerror_r(errno_value, buffer, sizeof buffer);
  // Copies the characters into the string now, because buffer goes out of scope when this function
  // returns.
  rep->text = text;
  return EngineError(std::move(rep));
}

// ---- Format ----
EngineError EngineError::bad_magic(std::array<uint8_t, 4> got) {
  return EngineError(format_bytes(FormatVariant::BadMagic, got));
}
EngineError EngineError::truncated_header(uint64_t got, uint64_t expected) {
  return EngineError(format_numbers(FormatVariant::TruncatedHeader, got, expected));
}
EngineError EngineError::unsupported_version(uint16_t major, uint16_t minor) {
  // Both 16-bit parts widen into the 64-bit slots; message() shows them as "major.minor", for
  // example "2.1".
  return EngineError(format_numbers(FormatVariant::UnsupportedVersion, major, minor));
}
EngineError EngineError::truncated_superblock(uint64_t got, uint64_t expected) {
  return EngineError(format_numbers(FormatVariant::TruncatedSuperblock, got, expected));
}
EngineError EngineError::bad_superblock_magic(std::array<uint8_t, 4> got) {
  return EngineError(format_bytes(FormatVariant::BadSuperblockMagic, got));
}
EngineError EngineError::bad_superblock_checksum() {
  return EngineError(make_format(FormatVariant::BadSuperblockChecksum));
}
EngineError EngineError::truncated_segment_header(uint64_t got, uint64_t expected) {
  return EngineError(format_numbers(FormatVariant::TruncatedSegmentHeader, got, expected));
}
EngineError EngineError::bad_segment_magic(std::array<uint8_t, 4> got) {
  return EngineError(format_bytes(FormatVariant::BadSegmentMagic, got));
}
EngineError EngineError::bad_segment_header_checksum() {
  return EngineError(make_format(FormatVariant::BadSegmentHeaderChecksum));
}
EngineError EngineError::bad_segment_payload_checksum() {
  return EngineError(make_format(FormatVariant::BadSegmentPayloadChecksum));
}
EngineError EngineError::segment_payload_past_eof() {
  return EngineError(make_format(FormatVariant::SegmentPayloadPastEof));
}
EngineError EngineError::invalid_catalog_payload(std::string text) {
  return EngineError(format_text(FormatVariant::InvalidCatalogPayload, std::move(text)));
}
EngineError EngineError::truncated_record_payload() {
  return EngineError(make_format(FormatVariant::TruncatedRecordPayload));
}
EngineError EngineError::record_payload_type_mismatch() {
  return EngineError(make_format(FormatVariant::RecordPayloadTypeMismatch));
}
EngineError EngineError::invalid_record_utf8() {
  return EngineError(make_format(FormatVariant::InvalidRecordUtf8));
}
EngineError EngineError::record_payload_unsupported_type() {
  return EngineError(make_format(FormatVariant::RecordPayloadUnsupportedType));
}
EngineError EngineError::unknown_record_payload_version(uint16_t version) {
  // n2 stays 0 and is read by neither format_message nor format_details for this variant.
  return EngineError(format_numbers(FormatVariant::UnknownRecordPayloadVersion, version, 0));
}
EngineError EngineError::trailing_record_payload() {
  return EngineError(make_format(FormatVariant::TrailingRecordPayload));
}
EngineError EngineError::invalid_txn_payload(std::string text) {
  return EngineError(format_text(FormatVariant::InvalidTxnPayload, std::move(text)));
}
EngineError EngineError::invalid_checkpoint_payload(std::string text) {
  return EngineError(format_text(FormatVariant::InvalidCheckpointPayload, std::move(text)));
}
EngineError EngineError::unclean_log_tail(std::string reason, uint64_t safe_end) {
  // not_cut stays false, which selects the "(strict open)" message and leaves damage_offset out of
  // details.
  auto rep = format_text(FormatVariant::UncleanLogTail, std::move(reason));
  rep->n1 = safe_end;
  return EngineError(std::move(rep));
}
EngineError EngineError::unclean_log_tail_not_cut(std::string reason, uint64_t safe_end,
                                                  uint64_t damage_offset) {
  // Same variant as unclean_log_tail, so is(FormatVariant::UncleanLogTail) matches both; only
  // not_cut and n2 tell them apart.
  auto rep = format_text(FormatVariant::UncleanLogTail, std::move(reason));
  rep->n1 = safe_end;
  rep->n2 = damage_offset;
  rep->not_cut = true;
  return EngineError(std::move(rep));
}

// ---- Schema ----
EngineError EngineError::invalid_field_path() {
  return EngineError(make_schema(SchemaVariant::InvalidFieldPath));
}
EngineError EngineError::duplicate_collection_name(std::string name) {
  return EngineError(schema_text(SchemaVariant::DuplicateCollectionName, std::move(name)));
}
EngineError EngineError::unknown_collection(uint32_t id) {
  // The 32-bit id widens into n1; n2 stays 0.
  return EngineError(schema_numbers(SchemaVariant::UnknownCollection, id, 0));
}
EngineError EngineError::unknown_collection_name(std::string name) {
  return EngineError(schema_text(SchemaVariant::UnknownCollectionName, std::move(name)));
}
EngineError EngineError::invalid_collection_name() {
  return EngineError(make_schema(SchemaVariant::InvalidCollectionName));
}
EngineError EngineError::invalid_schema_version(uint32_t expected, uint32_t got) {
  return EngineError(schema_numbers(SchemaVariant::InvalidSchemaVersion, expected, got));
}
EngineError EngineError::schema_version_exhausted() {
  return EngineError(make_schema(SchemaVariant::SchemaVersionExhausted));
}
EngineError EngineError::unexpected_collection_id(uint32_t expected, uint32_t got) {
  return EngineError(schema_numbers(SchemaVariant::UnexpectedCollectionId, expected, got));
}
EngineError EngineError::no_primary_key(uint32_t collection_id) {
  return EngineError(schema_numbers(SchemaVariant::NoPrimaryKey, collection_id, 0));
}
EngineError EngineError::primary_field_not_found(std::string name) {
  return EngineError(schema_text(SchemaVariant::PrimaryFieldNotFound, std::move(name)));
}
EngineError EngineError::primary_field_missing_in_schema(std::string name) {
  return EngineError(schema_text(SchemaVariant::PrimaryFieldMissingInSchema, std::move(name)));
}
EngineError EngineError::row_missing_primary(std::string name) {
  return EngineError(schema_text(SchemaVariant::RowMissingPrimary, std::move(name)));
}
EngineError EngineError::row_unknown_field(std::string name) {
  return EngineError(schema_text(SchemaVariant::RowUnknownField, std::move(name)));
}
EngineError EngineError::row_missing_field(std::string name) {
  return EngineError(schema_text(SchemaVariant::RowMissingField, std::move(name)));
}
EngineError EngineError::unique_index_violation() {
  return EngineError(make_schema(SchemaVariant::UniqueIndexViolation));
}
EngineError EngineError::incompatible_schema_change(std::string text) {
  return EngineError(schema_text(SchemaVariant::IncompatibleSchemaChange, std::move(text)));
}
EngineError EngineError::migration_required(std::string text) {
  return EngineError(schema_text(SchemaVariant::MigrationRequired, std::move(text)));
}
EngineError EngineError::index_row_missing(std::string index_name, uint32_t collection_id) {
  // The index name goes in text and the collection in n1, matching the keys that schema_details
  // reads.
  auto rep = schema_text(SchemaVariant::IndexRowMissing, std::move(index_name));
  rep->n1 = collection_id;
  return EngineError(std::move(rep));
}
EngineError EngineError::primary_key_type_mismatch(uint32_t collection_id) {
  return EngineError(schema_numbers(SchemaVariant::PrimaryKeyTypeMismatch, collection_id, 0));
}

// ---- Validation, Transaction, Query, NotImplemented ----
EngineError EngineError::validation(std::vector<std::string> path, std::string message) {
  // Validation has a single variant, so the byte is 0 and variant_code() returns an empty view.
  auto rep = make(ErrorCategory::Validation, 0);
  rep->path = std::move(path);
  rep->text = std::move(message);
  return EngineError(std::move(rep));
}
EngineError EngineError::nested_transaction() {
  // The byte selects the entry in kTransactionCodes and the sentence in message().
  return EngineError(
      make(ErrorCategory::Transaction, static_cast<uint8_t>(TransactionVariant::NestedTransaction)));
}
EngineError EngineError::no_active_transaction() {
  return EngineError(make(ErrorCategory::Transaction,
                          static_cast<uint8_t>(TransactionVariant::NoActiveTransaction)));
}
EngineError EngineError::query(std::string message) {
  // Query has one variant; only the text distinguishes one query error from another.
  auto rep = make(ErrorCategory::Query, 0);
  rep->text = std::move(message);
  return EngineError(std::move(rep));
}
EngineError EngineError::not_implemented() {
  // Carries no fields; message() and details() treat it as the bare message "not implemented" with
  // an empty map.
  return EngineError(make(ErrorCategory::NotImplemented, 0));
}

// ---- Accessors ----
ErrorCategory EngineError::category() const { return rep_->category; }
// For Io this is the IoKind; for Validation, Query and NotImplemented it is always 0.
uint8_t EngineError::variant_index() const { return rep_->variant; }

// Compares the category as well as the byte, because variant numbers overlap across categories:
// FormatVariant::BadMagic and SchemaVariant::InvalidFieldPath are both 0.
bool EngineError::is(FormatVariant v) const {
  return rep_->category == ErrorCategory::Format && rep_->variant == static_cast<uint8_t>(v);
}
bool EngineError::is(SchemaVariant v) const {
  return rep_->category == ErrorCategory::Schema && rep_->variant == static_cast<uint8_t>(v);
}
bool EngineError::is(TransactionVariant v) const {
  return rep_->category == ErrorCategory::Transaction &&
         rep_->variant == static_cast<uint8_t>(v);
}

// Returns an empty view for Io, Validation, Query and NotImplemented. The non-empty views point
// into static tables, so holding them is fine after the error is destroyed.
std::string_view EngineError::variant_code() const {
  switch (rep_->category) {
    case ErrorCategory::Format:
      return kFormatCodes[rep_->variant];
    case ErrorCategory::Schema:
      return kSchemaCodes[rep_->variant];
    case ErrorCategory::Transaction:
      return kTransactionCodes[rep_->variant];
    default:
      return {};
  }
}

// Prepends the category prefix. For example, a Validation error with path {"user","age"} and text
// "must be positive" gives "validation error at user.age: must be positive".
std::string EngineError::message() const {
  const Rep& r = *rep_;
  switch (r.category) {
    case ErrorCategory::Io:
      return "i/o error: " + r.text;
    case ErrorCategory::Format:
      return "format error: " + format_message(r);
    case ErrorCategory::Schema:
      return "schema error: " + schema_message(r);
    case ErrorCategory::Validation:
      if (r.path.empty()) return "validation error: " + r.text;
      return "validation error at " + joined(r.path) + ": " + r.text;
    case ErrorCategory::Transaction:
      // Any byte other than NestedTransaction renders as the "no active transaction" sentence.
      return r.variant == static_cast<uint8_t>(TransactionVariant::NestedTransaction)
                 ? "transaction error: nested transactions are not supported"
                 : "transaction error: no active transaction";
    case ErrorCategory::Query:
      return "query error: " + r.text;
    case ErrorCategory::NotImplemented:
      return "not implemented";
  }
  return {};
}

// Because Details is a std::map, the order of insertion does not matter; iteration is always by
// ascending key.
Details EngineError::details() const {
  const Rep& r = *rep_;
  Details d;
  switch (r.category) {
    case ErrorCategory::Format:
      format_details(r, d);
      // Set after format_details, so this value would override any "variant" key a per-variant
      // case wrote.
      d["variant"] = std::string(variant_code());
      break;
    case ErrorCategory::Schema:
      schema_details(r, d);
      d["variant"] = std::string(variant_code());
      break;
    case ErrorCategory::Transaction:
      d["variant"] = std::string(variant_code());
      break;
    case ErrorCategory::Validation:
      // The key is omitted rather than set to "" when the path is empty, matching message()'s
      // prefix without "at".
      if (!r.path.empty()) d["path"] = joined(r.path);
      d["message"] = r.text;
      break;
    case ErrorCategory::Query:
      d["message"] = r.text;
      break;
    case ErrorCategory::Io:
    case ErrorCategory::NotImplemented:
      break;
  }
  return d;
}

// Meaningful only for Io errors; for other categories it reinterprets their variant byte as an
// IoKind.
IoKind EngineError::io_kind() const { return static_cast<IoKind>(rep_->variant); }
const std::string& EngineError::io_text() const { return rep_->text; }
int EngineError::os_errno() const { return rep_->os_errno; }
const std::vector<std::string>& EngineError::validation_path() const { return rep_->path; }
const std::string& EngineError::text() const { return rep_->text; }
// number1 and number2 return the raw n1 and n2, whose meaning is set per variant by the factories,
// and 0 where a factory did not set them.
uint64_t EngineError::number1() const { return rep_->n1; }
uint64_t EngineError::number2() const { return rep_->n2; }

// ---- Renderings ----
std::string render_quoted(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  size_t i = 0;
  // Walks the bytes, decoding one or two bytes at a time into a code point only to decide whether
  // to escape them; output otherwise keeps the original bytes.
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    uint32_t cp = 0;
    size_t len = 1;
    // ASCII decodes to itself, so the escapes for quotes, backslashes, \n, \r, \t and \0 all apply
    // here.
    if (c < 0x80) {
      cp = c;
    } else if ((c & 0xE0) == 0xC0 && i + 1 < text.size()) {
      // Two-byte sequences cover U+0080..U+07FF, which holds the C1 controls.
      cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu);
      len = 2;
    } else {
      // Longer sequences hold no control characters: copy the byte through.
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        // Escapes C0 controls below 0x20 except the named ones, DEL (0x7F) and the C1 range
        // 0x80..0x9F; everything else printable is copied through.
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
          out += "\\u{";
          bool started = false;
          // Scans nibbles from the top and skips leading zeros. shift == 0 forces at least one
          // digit, so 0x1B gives "1b" and 0x7 gives "7".
          for (int shift = 28; shift >= 0; shift -= 4) {
            const uint32_t nibble = (cp >> shift) & 0xF;
            if (nibble || started || shift == 0) {
              out.push_back(kHex[nibble]);
              started = true;
            }
          }
          out.push_back('}');
        } else {
          // Appends the original one or two source bytes, not a re-encoding of cp, so well-formed
          // input round-trips byte for byte.
          out.append(text.substr(i, len));
        }
    }
    // Advances by the decoded length so a continuation byte is never examined as a separate
    // character.
    i += len;
  }
  out.push_back('"');
  return out;
}

// Always produces exactly four two-digit lower-case hex entries with no "0x" prefix; for example,
// {0x00, 0xff, 0x10, 0x0a} gives "[00, ff, 10, 0a]".
std::string hex_list(const std::array<uint8_t, 4>& bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "[";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ", ";
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0xF]);
  }
  out.push_back(']');
  return out;
}

}  // namespace quill
