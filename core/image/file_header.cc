/*
 * Builds and validates the fixed-size image header. encode_header fills a zeroed buffer with the
 * magic, format major, the given minor, the header length and a zero reserved field. decode_header
 * checks length, then magic, then version before returning the stored fields.
 */
#include "core/image/file_header.h"

#include <cstring>

#include "core/util/bytes.h"

namespace quill {
namespace {

constexpr char kHeaderMagic[4] = {'T', 'D', 'B', '0'};

}  // namespace

std::string encode_header(uint16_t minor) {
  std::string out(kFileHeaderSize, '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  std::memcpy(p, kHeaderMagic, 4);
  store_u16(p + 4, kFormatMajor);
  store_u16(p + 6, minor);
  store_u32(p + 8, static_cast<uint32_t>(kFileHeaderSize));
  store_u64(p + 12, 0);  // reserved
  return out;
}

Result<FileHeader> decode_header(std::string_view bytes) {
  if (bytes.size() < kFileHeaderSize) return EngineError::truncated_header(bytes.size(), kFileHeaderSize);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  if (std::memcmp(p, kHeaderMagic, 4) != 0) return EngineError::bad_magic({p[0], p[1], p[2], p[3]});
  const uint16_t major = load_u16(p + 4);
  const uint16_t minor = load_u16(p + 6);
  // Both ends of the minor range are inclusive, so a minor of 1 or 7 is refused, as is any nonzero
  // major.
  if (major != kFormatMajor || minor < kOldestFormatMinor || minor > kCurrentFormatMinor)
    return EngineError::unsupported_version(major, minor);
  return FileHeader{minor, load_u32(p + 8), load_u64(p + 12)};
}

}  // namespace quill
