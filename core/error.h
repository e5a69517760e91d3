// The engine's one error type.
//
// Every fallible engine operation returns `Result<T>` (see result.h) holding
// either its value or one `EngineError`. An error has a category, a variant
// within the category, the variant's fields, a rendered message and a details
// map (text keys to text values, iterated in ascending byte order of keys).
// Nothing in the engine throws; errors are values.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quill {

enum class ErrorCategory : uint8_t {
  Io = 0,
  Format = 1,
  Schema = 2,
  Validation = 3,
  Transaction = 4,
  Query = 5,
  NotImplemented = 6,
};

// Kinds of I/O failure. Operating-system failures carry their errno; the
// engine's own I/O failures use the named kinds.
enum class IoKind : uint8_t {
  Os = 0,  // an operating-system error; see `os_errno()`
  InvalidInput,
  UnexpectedEof,
  WriteZero,
  WouldBlock,
  AlreadyExists,
  PermissionDenied,
  Other,
};

enum class FormatVariant : uint8_t {
  BadMagic,
  TruncatedHeader,
  UnsupportedVersion,
  TruncatedSuperblock,
  BadSuperblockMagic,
  BadSuperblockChecksum,
  TruncatedSegmentHeader,
  BadSegmentMagic,
  BadSegmentHeaderChecksum,
  BadSegmentPayloadChecksum,
  SegmentPayloadPastEof,
  InvalidCatalogPayload,
  TruncatedRecordPayload,
  RecordPayloadTypeMismatch,
  InvalidRecordUtf8,
  RecordPayloadUnsupportedType,
  UnknownRecordPayloadVersion,
  TrailingRecordPayload,
  InvalidTxnPayload,
  InvalidCheckpointPayload,
  UncleanLogTail,
};

enum class SchemaVariant : uint8_t {
  InvalidFieldPath,
  DuplicateCollectionName,
  UnknownCollection,
  UnknownCollectionName,
  InvalidCollectionName,
  InvalidSchemaVersion,
  SchemaVersionExhausted,
  UnexpectedCollectionId,
  NoPrimaryKey,
  PrimaryFieldNotFound,
  PrimaryFieldMissingInSchema,
  RowMissingPrimary,
  RowUnknownField,
  RowMissingField,
  UniqueIndexViolation,
  IncompatibleSchemaChange,
  MigrationRequired,
  IndexRowMissing,
  PrimaryKeyTypeMismatch,
};

enum class TransactionVariant : uint8_t {
  NestedTransaction,
  NoActiveTransaction,
};

using Details = std::map<std::string, std::string>;

class EngineError {
 public:
  // ---- Io ----
  static EngineError io(IoKind kind, std::string text);
  // An operating-system error: the text is the platform's description of errno.
  static EngineError os(int errno_value);

  // ---- Format ----
  static EngineError bad_magic(std::array<uint8_t, 4> got);
  static EngineError truncated_header(uint64_t got, uint64_t expected);
  static EngineError unsupported_version(uint16_t major, uint16_t minor);
  static EngineError truncated_superblock(uint64_t got, uint64_t expected);
  static EngineError bad_superblock_magic(std::array<uint8_t, 4> got);
  static EngineError bad_superblock_checksum();
  static EngineError truncated_segment_header(uint64_t got, uint64_t expected);
  static EngineError bad_segment_magic(std::array<uint8_t, 4> got);
  static EngineError bad_segment_header_checksum();
  static EngineError bad_segment_payload_checksum();
  static EngineError segment_payload_past_eof();
  static EngineError invalid_catalog_payload(std::string text);
  static EngineError truncated_record_payload();
  static EngineError record_payload_type_mismatch();
  static EngineError invalid_record_utf8();
  static EngineError record_payload_unsupported_type();
  static EngineError unknown_record_payload_version(uint16_t version);
  static EngineError trailing_record_payload();
  static EngineError invalid_txn_payload(std::string text);
  static EngineError invalid_checkpoint_payload(std::string text);
  static EngineError unclean_log_tail(std::string reason, uint64_t safe_end);
  // The same variant from an auto-truncate open that would not cut: whole
  // committed groups follow the damage at `damage_offset`.
  static EngineError unclean_log_tail_not_cut(std::string reason, uint64_t safe_end,
                                              uint64_t damage_offset);

  // ---- Schema ----
  static EngineError invalid_field_path();
  static EngineError duplicate_collection_name(std::string name);
  static EngineError unknown_collection(uint32_t id);
  static EngineError unknown_collection_name(std::string name);
  static EngineError invalid_collection_name();
  static EngineError invalid_schema_version(uint32_t expected, uint32_t got);
  static EngineError schema_version_exhausted();
  static EngineError unexpected_collection_id(uint32_t expected, uint32_t got);
  static EngineError no_primary_key(uint32_t collection_id);
  static EngineError primary_field_not_found(std::string name);
  static EngineError primary_field_missing_in_schema(std::string name);
  static EngineError row_missing_primary(std::string name);
  static EngineError row_unknown_field(std::string name);
  static EngineError row_missing_field(std::string name);
  static EngineError unique_index_violation();
  static EngineError incompatible_schema_change(std::string text);
  static EngineError migration_required(std::string text);
  static EngineError index_row_missing(std::string index_name, uint32_t collection_id);
  static EngineError primary_key_type_mismatch(uint32_t collection_id);

  // ---- Validation ----
  static EngineError validation(std::vector<std::string> path, std::string message);

  // ---- Transaction ----
  static EngineError nested_transaction();
  static EngineError no_active_transaction();

  // ---- Query ----
  static EngineError query(std::string message);

  // ---- NotImplemented ----
  static EngineError not_implemented();

  EngineError(const EngineError& other);
  EngineError& operator=(const EngineError& other);
  EngineError(EngineError&&) noexcept;
  EngineError& operator=(EngineError&&) noexcept;
  ~EngineError();

  ErrorCategory category() const;
  // Index of the variant within its category (0 for Validation, Query,
  // NotImplemented; the IoKind for Io).
  uint8_t variant_index() const;

  bool is(FormatVariant v) const;
  bool is(SchemaVariant v) const;
  bool is(TransactionVariant v) const;

  // The full message, category prefix included.
  std::string message() const;
  // The details map (sorted by key).
  Details details() const;
  // The "variant" code ("bad_magic", ...); empty for categories without one.
  std::string_view variant_code() const;

  // Io only: kind, the text after "i/o error: " and the errno (0 if none).
  IoKind io_kind() const;
  const std::string& io_text() const;
  int os_errno() const;

  // Validation only: the path segments and the message without prefix.
  const std::vector<std::string>& validation_path() const;
  // Validation and Query: their message field; Format/Schema: the carried
  // text (InvalidCatalogPayload, IncompatibleSchemaChange, ...).
  const std::string& text() const;

  // UncleanLogTail: the safe end and (auto-truncate refusals) the damage offset.
  uint64_t number1() const;
  uint64_t number2() const;

  // The error's fields; defined in error.cc.
  struct Rep;

 private:
  explicit EngineError(std::unique_ptr<Rep> rep);
  std::unique_ptr<Rep> rep_;
};

// Renders `text` in the quoted rendering used inside messages: between double
// quotes, a backslash before an inner quote or backslash, \n \r \t \0, and
// other control characters as \u{hex}.
std::string render_quoted(std::string_view text);

// Renders four bytes as "[54, 44, 42, 30]".
std::string hex_list(const std::array<uint8_t, 4>& bytes);

}  // namespace quill
