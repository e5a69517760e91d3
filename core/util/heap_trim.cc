#include "core/util/heap_trim.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace quill {

namespace {
// Below this the free pages are few and the walk of the heap is not worth it.
constexpr std::size_t kTrimFrom = std::size_t{8} << 20;
}  // namespace

void return_free_heap_after_load(std::size_t freed_scale) {
  if (freed_scale < kTrimFrom) return;
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace quill
