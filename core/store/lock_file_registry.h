// The process-wide registry of writer lock files.
//
// Maps a lock-file path ("<canonical database path>.writer.lock") to the descriptor
// holding the exclusive lock on that file and the number of writable file
// stores of this process that use it. The entry's presence means "a writer of
// this process owns the database at that path": a second writable open fails
// and a read-only open takes no lock of its own. The mutex guards only map
// work, except while a writable open creates and locks the lock file.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/util/posix_io.h"

namespace quill {

class LockFileRegistry {
 public:
  // The one registry of this process, created on first use.
  static LockFileRegistry& instance();

  struct Entry {
    uint64_t references = 0;
    UniqueFd lock_file;  // holds the exclusive lock on the lock file
  };

  // Exclusive access to the map for the duration of one step.
  class Locked {
   public:
    explicit Locked(LockFileRegistry& registry)
        : guard_(registry.mutex_), entries_(registry.entries_) {}
    std::unordered_map<std::string, Entry>& entries() { return entries_; }

   private:
    std::lock_guard<std::mutex> guard_;
    std::unordered_map<std::string, Entry>& entries_;
  };
  Locked lock() { return Locked(*this); }

  bool contains(const std::string& lock_path);
  // Lowers the entry's count by one (not below zero); at zero removes the
  // entry and closes its descriptor, which releases the exclusive lock.
  void release(const std::string& lock_path);

 private:
  LockFileRegistry() = default;

  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace quill
