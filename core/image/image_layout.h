// The layout of a database image: one byte sequence, the same in a database
// file and in the in-memory store.
//
//   | Offset | Length | Content                                        |
//   |--------|--------|------------------------------------------------|
//   | 0      | 32     | file header (file_header.h)                    |
//   | 32     | 4096   | superblock slot A (superblock.h)               |
//   | 4128   | 4096   | superblock slot B                              |
//   | 8224   | to end | the log: segments back to back (segment.h),    |
//   |        |        | no padding or alignment                        |
//
// Every append goes to max(image length, LOG_START). All stored integers are
// little-endian.
#pragma once

#include <cstdint>

namespace quill {

inline constexpr uint64_t kFileHeaderSize = 32;
inline constexpr uint64_t kSuperblockSize = 4096;
inline constexpr uint64_t kSlotAOffset = kFileHeaderSize;                  // 32
inline constexpr uint64_t kSlotBOffset = kSlotAOffset + kSuperblockSize;  // 4128
// Offset of the first segment of the log.
inline constexpr uint64_t kLogStart = kSlotBOffset + kSuperblockSize;  // 8224
inline constexpr uint64_t LOG_START = kLogStart;

static_assert(kLogStart == 8224);

}  // namespace quill
