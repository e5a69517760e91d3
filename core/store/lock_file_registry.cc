#include "core/store/lock_file_registry.h"

namespace quill {

LockFileRegistry& LockFileRegistry::instance() {
  // Never destroyed: file stores dropped during static destruction still
  // reach it safely.
  static LockFileRegistry* const registry = new LockFileRegistry();
  return *registry;
}

bool LockFileRegistry::contains(const std::string& lock_path) {
  std::lock_guard<std::mutex> guard(mutex_);
  return entries_.find(lock_path) != entries_.end();
}

void LockFileRegistry::release(const std::string& lock_path) {
  UniqueFd closing;  // closed after the mutex is released
  {
    std::lock_guard<std::mutex> guard(mutex_);
    const auto found = entries_.find(lock_path);
    if (found == entries_.end()) return;
    if (found->second.references > 0) --found->second.references;
    if (found->second.references > 0) return;
    closing = std::move(found->second.lock_file);
    entries_.erase(found);
  }
}

}  // namespace quill
