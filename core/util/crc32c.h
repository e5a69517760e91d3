// CRC-32C (Castagnoli polynomial 0x1EDC6F41, reflected, initial value all
// ones, final complement): the checksum of every stored structure.
//
// `crc32c_extend` continues a finished CRC over more bytes, so a long input
// can be checksummed in chunks:
//
//   uint32_t crc = crc32c(first.data(), first.size());
//   crc = crc32c_extend(crc, second.data(), second.size());
//   // == crc32c over first + second
//
// On x86-64 processors with SSE4.2 the processor's CRC-32C instruction is
// used (chosen at run time); elsewhere a slicing-by-8 table computation. Both
// give identical results.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quill {

// Continues `crc` (the CRC-32C of the bytes before) over `n` bytes at `data`.
uint32_t crc32c_extend(uint32_t crc, const void* data, size_t n);

inline uint32_t crc32c(const void* data, size_t n) { return crc32c_extend(0, data, n); }
inline uint32_t crc32c(std::string_view bytes) { return crc32c_extend(0, bytes.data(), bytes.size()); }

// The two implementations behind `crc32c_extend`, exposed for tests and
// benchmarks. Both continue `crc` exactly like `crc32c_extend`.
uint32_t crc32c_portable(uint32_t crc, const void* data, size_t n);
// Whether this processor has the CRC-32C instruction.
bool crc32c_hardware_available();
// Uses the CRC-32C instruction; only valid when `crc32c_hardware_available()`
// (on other processors it falls back to the table computation).
uint32_t crc32c_hardware(uint32_t crc, const void* data, size_t n);

}  // namespace quill
