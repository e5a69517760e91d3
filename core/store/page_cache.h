// The file store's page cache: the most recently used pages of one file.
//
// A page is the bytes of the file from page_number × page_size, at most
// page_size of them (the last page of a file may be shorter). The cache holds
// at most `capacity` pages and evicts the least recently used one to make
// room. All methods take the cache's own mutex and hold it only for map and
// list work and memcpy; the caller does the file I/O with the mutex released.
//
// A page read from the file goes in only if no invalidation happened since
// the reader looked the page up: `lookup_and_copy` hands out the current
// invalidation generation on a miss, and `insert` drops the page when the
// generation has moved on. Without this a reader that read the file before a
// concurrent write, and inserted after the write's invalidation, would leave
// a stale page behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>

#include "absl/container/flat_hash_map.h"

namespace quill {

class PageCache {
 public:
  // `page_size` is raised to at least 512 and `capacity` to at least 1.
  PageCache(size_t page_size, size_t capacity);
  PageCache(const PageCache&) = delete;
  PageCache& operator=(const PageCache&) = delete;

  size_t page_size() const { return page_size_; }
  size_t capacity() const { return capacity_; }

  // On a hit whose cached bytes cover [from, from + n) of the page: copies
  // them into `dest`, makes the page the most recently used and returns true.
  // Otherwise returns false and sets `miss_generation` for `insert`.
  bool lookup_and_copy(uint64_t page_number, size_t from, size_t n, void* dest,
                       uint64_t& miss_generation);

  // Inserts (or replaces) a page read from the file, as the most recently
  // used, unless an invalidation happened after `miss_generation` was taken.
  void insert(uint64_t page_number, std::string bytes, uint64_t miss_generation);

  // Drops the cached pages first..last (inclusive).
  void invalidate_pages(uint64_t first, uint64_t last);

  // Drops every page not wholly below `new_length`: pages that start at or
  // past it and the page that straddles it.
  void invalidate_from_length(uint64_t new_length);

  size_t cached_pages() const;
  bool contains(uint64_t page_number) const;

 private:
  struct Page {
    uint64_t number;
    std::string bytes;
  };
  using Recency = std::list<Page>;  // least recently used at the front

  void erase_locked(uint64_t page_number);
  template <class Predicate>
  void erase_if_locked(Predicate drop);

  const size_t page_size_;
  const size_t capacity_;

  mutable std::mutex mutex_;
  Recency recency_;
  absl::flat_hash_map<uint64_t, Recency::iterator> index_;
  uint64_t generation_ = 0;  // bumped by every invalidation
};

}  // namespace quill
