/*
 * Runs each CRC-32C entry point on fixed inputs with known results, checks the hardware path
 * against the table path on random buffers, and checks that chunked extension equals a single
 * pass. implementations() gives the list every test walks.
 */
#include "core/util/crc32c.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace quill {
namespace {

using Crc = uint32_t (*)(uint32_t, const void*, size_t);

struct Implementation {
  const char* name;
  Crc fn;
};

std::vector<Implementation> implementations() {
  std::vector<Implementation> out{{"extend", crc32c_extend}, {"portable", crc32c_portable}};
  // The hardware entry is listed only when the instruction exists; elsewhere it would just repeat
  // the portable path.
  if (crc32c_hardware_available()) out.push_back({"hardware", crc32c_hardware});
  return out;
}

TEST(Crc32cTest, PublishedVectors) {
  const std::string digits = "123456789";
  const std::string zeros(32, '\0');
  const std::string ones(32, '\xff');
  std::string ascending(32, '\0');
  for (int i = 0; i < 32; ++i) ascending[i] = static_cast<char>(i);
  for (const Implementation& impl : implementations()) {
    SCOPED_TRACE(impl.name);
    EXPECT_EQ(impl.fn(0, digits.data(), digits.size()), 0xE3069283u);
    EXPECT_EQ(impl.fn(0, zeros.data(), zeros.size()), 0x8A9136AAu);
    EXPECT_EQ(impl.fn(0, ones.data(), ones.size()), 0x62A8AB43u);
    EXPECT_EQ(impl.fn(0, ascending.data(), ascending.size()), 0x46DD794Eu);
    // Zero bytes leave the register as it was, so a seed of 0 returns 0.
    EXPECT_EQ(impl.fn(0, nullptr, 0), 0u);
  }
  EXPECT_EQ(crc32c(digits), 0xE3069283u);
}

// Random buffers of random length at every alignment, long enough to cross
// the hardware path's three-stream blocks several times.
TEST(Crc32cTest, HardwareMatchesTableOnRandomInputs) {
  if (!crc32c_hardware_available()) GTEST_SKIP() << "no CRC-32C instruction on this processor";
  std::mt19937_64 rng(0x5eed);
  // 16 spare bytes keep any offset 0..15 plus a length up to 20000 inside the buffer.
  std::vector<unsigned char> buf(20000 + 16);
  for (auto& b : buf) b = static_cast<unsigned char>(rng());
  std::uniform_int_distribution<size_t> len_dist(0, 20000);
  for (int round = 0; round < 400; ++round) {
    const size_t align = static_cast<size_t>(rng() % 16);
    // Lengths 0..63 cover every mix of 8-, 4-, 2- and 1-byte tails; longer random lengths cross
    // the 768-byte three-stream loop many times.
    const size_t len = round < 64 ? static_cast<size_t>(round) : len_dist(rng);
    const uint32_t seed = static_cast<uint32_t>(rng());
    ASSERT_EQ(crc32c_hardware(seed, buf.data() + align, len), crc32c_portable(seed, buf.data() + align, len))
        << "len " << len << " align " << align;
  }
}

TEST(Crc32cTest, ChunkedEqualsWhole) {
  std::mt19937_64 rng(42);
  std::string data(50000, '\0');
  for (auto& c : data) c = static_cast<char>(rng());
  const uint32_t whole = crc32c(data);
  for (const Implementation& impl : implementations()) {
    SCOPED_TRACE(impl.name);
    ASSERT_EQ(impl.fn(0, data.data(), data.size()), whole);
    // 1 and 7 never fill an 8-byte word; 8192 is ten 768-byte rounds plus 512; 1537 is two rounds
    // plus one byte.
    for (size_t chunk : {1u, 7u, 8192u, 1537u}) {
      uint32_t crc = 0;
      for (size_t pos = 0; pos < data.size(); pos += chunk) {
        const size_t n = std::min(chunk, data.size() - pos);
        crc = impl.fn(crc, data.data() + pos, n);
      }
      EXPECT_EQ(crc, whole) << "chunk " << chunk;
    }
  }
}

}  // namespace
}  // namespace quill
