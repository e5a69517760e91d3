#include "core/util/crc32c.h"

#include <cstring>

#include "core/util/bytes.h"

#if defined(QS_X86_64)
#include <nmmintrin.h>
#endif

namespace quill {
namespace {

// The CRC works on a 32-bit register: it starts as the complement of the CRC
// so far, absorbs the bytes, and is complemented again at the end.

constexpr uint32_t kReflectedPolynomial = 0x82F63B78u;  // 0x1EDC6F41 bit-reversed

// Slicing-by-8 tables: `t[0]` advances the register over one byte; `t[k]`
// gives the effect of a byte that still has k more bytes to travel, so eight
// bytes are absorbed with eight independent lookups.
struct SliceTables {
  uint32_t t[8][256];
};

constexpr SliceTables make_slice_tables() {
  SliceTables s{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int bit = 0; bit < 8; ++bit) c = (c >> 1) ^ ((c & 1u) ? kReflectedPolynomial : 0u);
    s.t[0][i] = c;
  }
  for (int k = 1; k < 8; ++k) {
    for (uint32_t i = 0; i < 256; ++i) s.t[k][i] = (s.t[k - 1][i] >> 8) ^ s.t[0][s.t[k - 1][i] & 0xffu];
  }
  return s;
}

constexpr SliceTables kSlice = make_slice_tables();

uint32_t table_update(uint32_t reg, const unsigned char* p, size_t n) {
  const auto& t = kSlice.t;
  while (n >= 8) {
    const uint64_t v = load_u64(p) ^ reg;
    reg = t[7][v & 0xff] ^ t[6][(v >> 8) & 0xff] ^ t[5][(v >> 16) & 0xff] ^ t[4][(v >> 24) & 0xff] ^
          t[3][(v >> 32) & 0xff] ^ t[2][(v >> 40) & 0xff] ^ t[1][(v >> 48) & 0xff] ^ t[0][v >> 56];
    p += 8;
    n -= 8;
  }
  while (n > 0) {
    reg = (reg >> 8) ^ t[0][(reg ^ *p++) & 0xffu];
    --n;
  }
  return reg;
}

#if defined(QS_X86_64)

// The hardware path runs three independent CRC streams over three adjacent
// blocks, because the instruction's latency is three times its issue rate.
// The streams are joined with the identity
//   reg(s, A B C) = zeros(reg(s, A), 2L) ^ zeros(reg(0, B), L) ^ reg(0, C)
// where L is the block length and zeros(r, m) advances register r over m zero
// bytes. zeros(., m) is linear in the register, so it is a table lookup per
// register byte.
constexpr size_t kStreamBlock = 256;

struct ZeroAdvance {
  uint32_t t[4][256];

  uint32_t apply(uint32_t reg) const {
    return t[0][reg & 0xff] ^ t[1][(reg >> 8) & 0xff] ^ t[2][(reg >> 16) & 0xff] ^ t[3][reg >> 24];
  }
};

ZeroAdvance make_zero_advance(size_t zero_bytes) {
  // Image of each single register bit, then every byte value per position.
  uint32_t bit_image[32];
  for (int bit = 0; bit < 32; ++bit) {
    uint32_t reg = 1u << bit;
    for (size_t i = 0; i < zero_bytes; ++i) reg = (reg >> 8) ^ kSlice.t[0][reg & 0xffu];
    bit_image[bit] = reg;
  }
  ZeroAdvance z{};
  for (int pos = 0; pos < 4; ++pos) {
    for (uint32_t b = 0; b < 256; ++b) {
      uint32_t v = 0;
      for (int j = 0; j < 8; ++j) {
        if ((b >> j) & 1u) v ^= bit_image[8 * pos + j];
      }
      z.t[pos][b] = v;
    }
  }
  return z;
}

struct StreamJoin {
  ZeroAdvance one_block = make_zero_advance(kStreamBlock);
  ZeroAdvance two_blocks = make_zero_advance(2 * kStreamBlock);
};

const StreamJoin& stream_join() {
  static const StreamJoin join;
  return join;
}

inline uint64_t load8(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline uint32_t load4(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline uint16_t load2(const unsigned char* p) {
  uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Loads are unaligned: on the processors that have the instruction an
// unaligned load costs what an aligned one does, and most inputs here are
// short (segment headers, small payloads), where walking byte by byte to an
// alignment would cost more than the bytes themselves.
__attribute__((target("sse4.2"))) uint32_t hardware_update(uint32_t reg, const unsigned char* p,
                                                           size_t n) {
  if (n >= 3 * kStreamBlock) {
    const StreamJoin& join = stream_join();
    do {
      uint64_t c0 = reg;
      uint64_t c1 = 0;
      uint64_t c2 = 0;
      for (size_t i = 0; i < kStreamBlock; i += 8) {
        c0 = _mm_crc32_u64(c0, load8(p + i));
        c1 = _mm_crc32_u64(c1, load8(p + kStreamBlock + i));
        c2 = _mm_crc32_u64(c2, load8(p + 2 * kStreamBlock + i));
      }
      reg = join.two_blocks.apply(static_cast<uint32_t>(c0)) ^
            join.one_block.apply(static_cast<uint32_t>(c1)) ^ static_cast<uint32_t>(c2);
      p += 3 * kStreamBlock;
      n -= 3 * kStreamBlock;
    } while (n >= 3 * kStreamBlock);
  }
  uint64_t c = reg;
  while (n >= 8) {
    c = _mm_crc32_u64(c, load8(p));
    p += 8;
    n -= 8;
  }
  reg = static_cast<uint32_t>(c);
  if (n >= 4) {
    reg = _mm_crc32_u32(reg, load4(p));
    p += 4;
    n -= 4;
  }
  if (n >= 2) {
    reg = _mm_crc32_u16(reg, load2(p));
    p += 2;
    n -= 2;
  }
  if (n > 0) reg = _mm_crc32_u8(reg, *p);
  return reg;
}

#endif  // QS_X86_64

}  // namespace

uint32_t crc32c_portable(uint32_t crc, const void* data, size_t n) {
  return ~table_update(~crc, static_cast<const unsigned char*>(data), n);
}

bool crc32c_hardware_available() {
#if defined(QS_X86_64)
  static const bool available = __builtin_cpu_supports("sse4.2");
  return available;
#else
  return false;
#endif
}

uint32_t crc32c_hardware(uint32_t crc, const void* data, size_t n) {
#if defined(QS_X86_64)
  if (crc32c_hardware_available())
    return ~hardware_update(~crc, static_cast<const unsigned char*>(data), n);
#endif
  return crc32c_portable(crc, data, n);
}

uint32_t crc32c_extend(uint32_t crc, const void* data, size_t n) {
#if defined(QS_X86_64)
  if (crc32c_hardware_available())
    return ~hardware_update(~crc, static_cast<const unsigned char*>(data), n);
#endif
  return crc32c_portable(crc, data, n);
}

}  // namespace quill
