// File store reads and writes: cached reads (which must not allocate),
// reads that miss the cache, and appends.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>

#include "core/store/file_store.h"

namespace {

// Incremented by the replacement operator new below; relaxed ordering is enough because only
// totals taken before and after a loop are read.
std::atomic<uint64_t> g_allocations{0};

}  // namespace

// Counts every allocation of this benchmark binary. The replacement pair
// uses malloc and free, which g++ cannot see matching through inlining.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
// A request for 0 bytes asks malloc for 1, so a distinct non-null pointer comes back; a failed
// malloc throws bad_alloc as the standard operator does.
void* operator new(size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Both delete forms hand the pointer to free, matching the malloc above.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace quill {
namespace {

constexpr size_t kPage = FileStore::kPageSize;

// Makes a fresh temporary directory, opens a store file in it and writes `pages` full pages of 'p'
// at offsets 0, kPage, 2*kPage and so on; write results are ignored.
struct BenchFile {
  explicit BenchFile(size_t pages) {
    std::string pattern = std::filesystem::temp_directory_path().string() + "/quill-bench-XXXXXX";
    dir = ::mkdtemp(pattern.data());
    store = std::move(FileStore::open(dir + "/bench.db", true)).value();
    const std::string page(kPage, 'p');
    for (size_t i = 0; i < pages; ++i) (void)store->write_at(i * kPage, page);
  }
  ~BenchFile() {
    // The store is released before the directory is removed, so its file is no longer held open
    // when it is deleted.
    store.reset();
    std::filesystem::remove_all(dir);
  }
  std::string dir;
  std::unique_ptr<FileStore> store;
};

void BM_CachedRead(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  BenchFile file(64);
  std::string dest(n, '\0');
  (void)file.store->read_at(0, dest.data(), n);  // warm the cache
  // Offsets step by 4099 bytes, so most reads start away from a page boundary; with n equal to
  // kPage a read then spans two pages.
  uint64_t offset = 0;
  // Counted after the warm-up read, so its allocations do not show; the per-read figure is the
  // count difference divided by iterations, and 0 means no read allocated.
  const uint64_t before = g_allocations.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(file.store->read_at(offset, dest.data(), n).ok());
    offset = (offset + 4099) % (kPage * 8);  // stays within the cached pages 0..8
  }
  state.counters["allocs_per_read"] = benchmark::Counter(
      static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_CachedRead)->Arg(16)->Arg(4096)->Arg(kPage);

// One 64-byte read per page, moving forward through the whole file and wrapping at its end.
void BM_UncachedPageRead(benchmark::State& state) {
  const size_t pages = FileStore::kCachePages * 2;  // walking it in order always misses
  BenchFile file(pages);
  char dest[64];
  size_t page = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(file.store->read_at(page * kPage, dest, sizeof dest).ok());
    page = (page + 1) % pages;
  }
}
BENCHMARK(BM_UncachedPageRead);

void BM_Append(benchmark::State& state) {
  BenchFile file(0);
  const std::string record(static_cast<size_t>(state.range(0)), 'r');
  uint64_t end = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(file.store->write_at(end, record).ok());
    end += record.size();
    // Once past 64 MiB the file is cut back to length 0 with timing paused, so the file stays
    // bounded and the truncation is not timed.
    if (end > (64u << 20)) {
      state.PauseTiming();
      (void)file.store->set_length(0);
      end = 0;
      state.ResumeTiming();
    }
  }
  // Counts only the record bytes, not the truncations.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * record.size()));
}
BENCHMARK(BM_Append)->Arg(128)->Arg(4096);

}  // namespace
}  // namespace quill
