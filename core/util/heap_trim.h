// Handing freed heap memory back to the operating system.
#pragma once

#include <cstddef>

namespace quill {

// After a load that freed scratch memory of about `freed_scale` bytes (the
// segment list and buffers of an open are of the order of the image): asks
// the C library to return its free heap pages to the system, so the
// process's resident memory is what the loaded state holds. Does nothing
// for small loads, where the call would cost more than it returns, or where
// the C library offers no such call.
void return_free_heap_after_load(std::size_t freed_scale);

}  // namespace quill
