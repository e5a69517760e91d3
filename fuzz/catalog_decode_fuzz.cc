// Feeds arbitrary bytes to the catalog payload reader. Whatever it accepts
// must be written back to a payload that reads as the same entry.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/catalog/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  quill::Result<quill::CatalogEntry> entry = quill::decode_catalog_entry(payload);
  if (!entry.ok()) return 0;
  quill::Result<quill::CatalogEntry> again =
      quill::decode_catalog_entry(quill::encode_catalog_entry(entry.value()));
  if (!again.ok() || !(again.value() == entry.value())) std::abort();
  if (!quill::check_entry_readable(entry.value()).ok()) std::abort();
  return 0;
}
