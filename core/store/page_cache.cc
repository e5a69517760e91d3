#include "core/store/page_cache.h"

#include <algorithm>
#include <cstring>

namespace quill {

PageCache::PageCache(size_t page_size, size_t capacity)
    : page_size_(std::max<size_t>(page_size, 512)), capacity_(std::max<size_t>(capacity, 1)) {
  index_.reserve(capacity_);
}

bool PageCache::lookup_and_copy(uint64_t page_number, size_t from, size_t n, void* dest,
                                uint64_t& miss_generation) {
  std::lock_guard<std::mutex> guard(mutex_);
  const auto found = index_.find(page_number);
  // A cached last page may be shorter than the file is now (the file grew
  // through a write to a later page); such a page serves only what it holds.
  if (found == index_.end() || found->second->bytes.size() < from + n) {
    miss_generation = generation_;
    return false;
  }
  const Recency::iterator page = found->second;
  recency_.splice(recency_.end(), recency_, page);
  if (n) std::memcpy(dest, page->bytes.data() + from, n);
  return true;
}

void PageCache::insert(uint64_t page_number, std::string bytes, uint64_t miss_generation) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (miss_generation != generation_) return;
  const auto found = index_.find(page_number);
  if (found != index_.end()) {
    found->second->bytes = std::move(bytes);
    recency_.splice(recency_.end(), recency_, found->second);
    return;
  }
  while (index_.size() >= capacity_) {
    index_.erase(recency_.front().number);
    recency_.pop_front();
  }
  recency_.push_back(Page{page_number, std::move(bytes)});
  index_.emplace(page_number, std::prev(recency_.end()));
}

void PageCache::erase_locked(uint64_t page_number) {
  const auto found = index_.find(page_number);
  if (found == index_.end()) return;
  recency_.erase(found->second);
  index_.erase(found);
}

template <class Predicate>
void PageCache::erase_if_locked(Predicate drop) {
  for (auto it = recency_.begin(); it != recency_.end();) {
    if (drop(it->number)) {
      index_.erase(it->number);
      it = recency_.erase(it);
    } else {
      ++it;
    }
  }
}

void PageCache::invalidate_pages(uint64_t first, uint64_t last) {
  std::lock_guard<std::mutex> guard(mutex_);
  ++generation_;
  if (first > last) return;
  // Walk whichever is shorter: the page range or the cached pages.
  if (last - first < index_.size()) {
    for (uint64_t page = first;; ++page) {
      erase_locked(page);
      if (page == last) break;
    }
  } else {
    erase_if_locked([&](uint64_t page) { return page >= first && page <= last; });
  }
}

void PageCache::invalidate_from_length(uint64_t new_length) {
  std::lock_guard<std::mutex> guard(mutex_);
  ++generation_;
  // Page p is wholly below the length when (p + 1) × page_size <= length,
  // that is p < length / page_size.
  const uint64_t whole_pages = new_length / page_size_;
  erase_if_locked([&](uint64_t page) { return page >= whole_pages; });
}

size_t PageCache::cached_pages() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return index_.size();
}

bool PageCache::contains(uint64_t page_number) const {
  std::lock_guard<std::mutex> guard(mutex_);
  return index_.contains(page_number);
}

}  // namespace quill
