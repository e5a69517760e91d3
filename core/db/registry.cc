#include "core/db/registry.h"

#include <limits>
#include <map>

namespace quill {

namespace {

std::shared_ptr<const LiveSnapshot> make_snapshot(const EngineState& state, uint64_t log_start,
                                                  uint16_t format_minor, uint64_t generation) {
  auto snapshot = std::make_shared<LiveSnapshot>();
  snapshot->state = state;
  snapshot->log_start = log_start;
  snapshot->format_minor = format_minor;
  snapshot->generation = generation;
  return snapshot;
}

uint64_t next_generation(uint64_t g) {
  return g == std::numeric_limits<uint64_t>::max() ? g : g + 1;
}

struct WriterMap {
  std::mutex mutex;
  std::map<std::string, bool> writers;
};

struct HandleMap {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<SharedStateSlot>> slots;
};

WriterMap& writer_map() {
  static WriterMap* map = new WriterMap();  // process lifetime; never destroyed
  return *map;
}

HandleMap& handle_map() {
  static HandleMap* map = new HandleMap();  // process lifetime; never destroyed
  return *map;
}

}  // namespace

std::shared_ptr<const LiveSnapshot> SharedStateSlot::current() const {
  std::shared_lock lock(mutex_);
  return snapshot_;
}

void SharedStateSlot::publish(const EngineState& state, uint64_t log_start,
                              uint16_t format_minor) {
  // Build the new snapshot outside the lock; readers see the old or the new
  // one whole.
  std::shared_ptr<const LiveSnapshot> old = current();
  auto fresh =
      make_snapshot(state, log_start, format_minor, next_generation(old ? old->generation : 0));
  std::unique_lock lock(mutex_);
  if (snapshot_ && snapshot_->generation >= fresh->generation &&
      snapshot_->generation != std::numeric_limits<uint64_t>::max()) {
    // Another publisher got in between: keep the generation strictly rising.
    auto bumped = std::make_shared<LiveSnapshot>(*fresh);
    bumped->generation = next_generation(snapshot_->generation);
    fresh = std::move(bumped);
  }
  snapshot_.swap(fresh);
  lock.unlock();
  // The replaced snapshot (now in `fresh`) is released outside the lock.
}

void SharedStateSlot::set_writer_file(std::optional<FileIdentity> file) {
  std::unique_lock lock(mutex_);
  writer_file_ = file;
}

std::optional<FileIdentity> SharedStateSlot::writer_file() const {
  std::shared_lock lock(mutex_);
  return writer_file_;
}

namespace registry {

Status register_writer(const std::string& canonical, const std::string& display_path) {
  WriterMap& map = writer_map();
  std::lock_guard lock(map.mutex);
  bool& open = map.writers[canonical];
  if (open)
    return EngineError::io(IoKind::AlreadyExists,
                           "writable database already open in this process: " + display_path);
  open = true;
  return ok_status();
}

void release_writer(const std::string& canonical) {
  WriterMap& map = writer_map();
  std::lock_guard lock(map.mutex);
  auto it = map.writers.find(canonical);
  if (it != map.writers.end()) it->second = false;
}

bool has_writer(const std::string& canonical) {
  WriterMap& map = writer_map();
  std::lock_guard lock(map.mutex);
  auto it = map.writers.find(canonical);
  return it != map.writers.end() && it->second;
}

std::shared_ptr<SharedStateSlot> publish_writer_state(const std::string& canonical,
                                                      const EngineState& state,
                                                      uint64_t log_start, uint16_t format_minor) {
  HandleMap& map = handle_map();
  std::lock_guard lock(map.mutex);
  auto it = map.slots.find(canonical);
  if (it != map.slots.end()) {
    it->second->publish(state, log_start, format_minor);
    return it->second;
  }
  auto slot = std::make_shared<SharedStateSlot>(make_snapshot(state, log_start, format_minor, 0));
  map.slots.emplace(canonical, slot);
  return slot;
}

std::shared_ptr<SharedStateSlot> find_slot(const std::string& canonical) {
  HandleMap& map = handle_map();
  std::lock_guard lock(map.mutex);
  auto it = map.slots.find(canonical);
  return it == map.slots.end() ? nullptr : it->second;
}

}  // namespace registry

}  // namespace quill
