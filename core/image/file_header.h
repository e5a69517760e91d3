// The 32-byte file header at offset 0 of every image.
//
//   | Offset | Width | Field         | Written          | On read                      |
//   |--------|-------|---------------|------------------|------------------------------|
//   | 0      | 4     | magic         | "TDB0"           | must match (BadMagic)        |
//   | 4      | 2     | format major  | 0                | must be 0                    |
//   | 6      | 2     | format minor  | 6 for new images | must be 2..6                 |
//   | 8      | 4     | header length | 32               | ignored; kept on rewrite     |
//   | 12     | 8     | reserved      | 0                | ignored; kept on rewrite     |
//   | 20     | 12    | padding       | zero             | ignored                      |
//
// Format minors: 2 is a legacy header-only image (re-initialised as minor 3,
// see pager.h); 3, 4 and 5 have an unframed log; 6 frames every data segment
// written from then on between transaction markers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/image/image_layout.h"
#include "core/result.h"

namespace quill {

inline constexpr uint16_t kFormatMajor = 0;
inline constexpr uint16_t kOldestFormatMinor = 2;
inline constexpr uint16_t kCurrentFormatMinor = 6;

struct FileHeader {
  uint16_t minor = 0;
  uint32_t header_length = 0;
  uint64_t reserved = 0;
};

// The 32 header bytes for a new image at `minor`.
std::string encode_header(uint16_t minor);

// Checks, in this order: at least 32 bytes (TruncatedHeader), the magic
// (BadMagic), major 0 and minor 2..6 (UnsupportedVersion (major, minor)).
Result<FileHeader> decode_header(std::string_view bytes);

}  // namespace quill
