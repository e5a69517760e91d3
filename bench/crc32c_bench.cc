// CRC-32C throughput for the hardware and table paths, beside a plain memcpy
// of the same buffer as the bound set by memory bandwidth.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "core/util/crc32c.h"

namespace quill {
namespace {

// Fills the buffer from a generator with a fixed seed, so every run and all three benchmarks work
// on the same bytes; each byte keeps only the low 8 bits of a 64-bit draw.
std::vector<unsigned char> random_buffer(size_t n) {
  std::vector<unsigned char> buf(n);
  std::mt19937_64 rng(7);
  for (auto& b : buf) b = static_cast<unsigned char>(rng());
  return buf;
}

void BM_Crc32cHardware(benchmark::State& state) {
  // Reports this size as an error and returns when the CPU lacks the instruction, so the table and
  // memcpy rows still run and report.
  if (!crc32c_hardware_available()) {
    state.SkipWithError("no CRC-32C instruction");
    return;
  }
  const auto buf = random_buffer(static_cast<size_t>(state.range(0)));
  // DoNotOptimize keeps each checksum live, so the call is not dropped as unused.
  for (auto _ : state) benchmark::DoNotOptimize(crc32c_hardware(0, buf.data(), buf.size()));
  // Throughput is iterations times buffer size, e.g. 1,000 iterations over 64 KiB count 65,536,000
  // bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Crc32cTable(benchmark::State& state) {
  const auto buf = random_buffer(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(crc32c_portable(0, buf.data(), buf.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Memcpy(benchmark::State& state) {
  const auto src = random_buffer(static_cast<size_t>(state.range(0)));
  std::vector<unsigned char> dst(src.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    // Marking the destination as used and memory as clobbered keeps the compiler from removing the
    // copy as a dead store.
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// Each benchmark runs at 4 KiB, 64 KiB and 1 MiB.
BENCHMARK(BM_Crc32cHardware)->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_Crc32cTable)->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_Memcpy)->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20);

}  // namespace
}  // namespace quill
