/*
 * Keeps two process-wide maps keyed by canonical path: one records whether a writable handle is
 * open for a path, the other holds the SharedStateSlot through which read-only handles in this
 * process see the writer's latest state. A slot holds one immutable snapshot behind its own mutex.
 * publish builds the replacement before locking and swaps it in with the next generation. current
 * blocks from a successful take_back_unheld until the following publish. Map entries are never
 * erased: releasing a writer only clears its flag, and a later writer's publish_writer_state
 * reuses the existing slot, so readers still holding it follow the new writer.
 */
#include "core/db/registry.h"

#include <limits>
#include <map>
#include <utility>

namespace quill {

namespace {

// Called only for a new slot's first snapshot (generation 0); later snapshots are built by
// SharedStateSlot::publish, which sets the generation under the slot's lock.
std::shared_ptr<const LiveSnapshot> make_snapshot(const EngineState& state, uint64_t log_start,
                                                  uint16_t format_minor, uint64_t generation) {
  auto snapshot = std::make_shared<LiveSnapshot>();
  snapshot->state = state;
  snapshot->log_start = log_start;
  snapshot->format_minor = format_minor;
  snapshot->generation = generation;
  return snapshot;
}

// Saturates instead of wrapping: 5 gives 6, but the maximum value gives itself, so a generation
// never falls back to 0.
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
  // A function-local static is initialised once even under concurrent first calls, so every caller
  // shares one map.
  static WriterMap* map = new WriterMap();  // process lifetime; never destroyed
  return *map;
}

HandleMap& handle_map() {
  static HandleMap* map = new HandleMap();  // process lifetime; never destroyed
  return *map;
}

}  // namespace

std::shared_ptr<const LiveSnapshot> SharedStateSlot::current() const {
  std::unique_lock lock(mutex_);
  // Waits only while snapshot_ is null, between a successful take_back_unheld and the next
  // publish; publish's notify_all wakes it, and the predicate absorbs spurious wakeups.
  republished_.wait(lock, [this] { return snapshot_ != nullptr; });
  return snapshot_;
}

void SharedStateSlot::publish(const EngineState& state, uint64_t log_start,
                              uint16_t format_minor) {
  // Built outside the lock; readers see the old or the new one whole.
  auto fresh = std::make_shared<LiveSnapshot>();
  fresh->state = state;
  fresh->log_start = log_start;
  fresh->format_minor = format_minor;
  std::shared_ptr<const LiveSnapshot> replaced;
  {
    std::lock_guard lock(mutex_);
    // After a take-back, numbering continues from the saved generation: taken back at 7, the next
    // publish gives 8.
    fresh->generation = next_generation(snapshot_ ? snapshot_->generation : taken_back_generation_);
    replaced = std::exchange(snapshot_, std::move(fresh));
  }
  // Notified after unlocking; waiters recheck snapshot_ under the mutex, so this publication
  // cannot be missed.
  republished_.notify_all();
  // The replaced snapshot is released outside the lock.
}

bool SharedStateSlot::take_back_unheld() {
  std::shared_ptr<const LiveSnapshot> taken;
  {
    std::lock_guard lock(mutex_);
    // A use_count of 1 means the slot's own pointer is the only owner; a snapshot still held by a
    // reader from current() stays, and an already taken-back (null) one also gives false.
    if (!snapshot_ || snapshot_.use_count() != 1) return false;
    taken_back_generation_ = snapshot_->generation;
    taken = std::move(snapshot_);
  }
  return true;  // `taken` is released outside the lock
}

void SharedStateSlot::set_writer_file(std::optional<FileIdentity> file) {
  std::lock_guard lock(mutex_);
  writer_file_ = file;
}

std::optional<FileIdentity> SharedStateSlot::writer_file() const {
  std::lock_guard lock(mutex_);
  return writer_file_;
}

namespace registry {

Status register_writer(const std::string& canonical, const std::string& display_path) {
  WriterMap& map = writer_map();
  std::lock_guard lock(map.mutex);
  // operator[] inserts a false flag for a path seen for the first time, so a new path and a
  // released one register alike.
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
  // The entry stays with its flag cleared; releasing a path never registered does nothing.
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
  // The map mutex stays held across publish, so two calls for one path cannot both create a slot;
  // here the slot's mutex is taken inside the map's.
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
