// Feeds arbitrary text to the schema readers: the input up to the first NUL
// byte is `fields_json`, the rest (when there is a NUL) is `indexes_json`.
// A schema that reads and that the catalog reader would accept must come
// back from the catalog unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "core/catalog/codec.h"
#include "core/schema_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find('\0');
  const std::string_view fields_json = input.substr(0, split);
  std::optional<std::string_view> indexes_json;
  if (split != std::string_view::npos) indexes_json = input.substr(split + 1);

  quill::Parsed<std::vector<quill::FieldDef>> fields = quill::parse_fields_json(fields_json);
  if (!fields.ok()) {
    if (fields.message().empty()) std::abort();
    return 0;
  }
  quill::Parsed<std::vector<quill::IndexDef>> indexes =
      quill::parse_indexes_json(indexes_json, fields.value());
  if (!indexes.ok()) {
    if (indexes.message().empty()) std::abort();
    return 0;
  }

  const quill::CatalogEntry entry =
      quill::NewSchemaVersion{1, 2, std::move(fields).value(), std::move(indexes).value()};
  if (!quill::check_entry_readable(entry).ok()) return 0;
  quill::Result<quill::CatalogEntry> back =
      quill::decode_catalog_entry(quill::encode_catalog_entry(entry));
  if (!back.ok() || !(back.value() == entry)) std::abort();
  return 0;
}
