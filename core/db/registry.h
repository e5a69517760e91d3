// Process-wide registries that coordinate handles on the same file, and the
// shared slot through which read-only handles of the writer's process see
// its state.
//
//   WriterRegistry   canonical path -> writer-open flag   (one writable handle per file)
//   HandleRegistry   canonical path -> SharedStateSlot    (read-only handles attach)
//
// Each is one map behind one mutex, created on first use and never removed.
// The path ":memory:" is never entered. The mutexes are held only for a map
// lookup or update, never across I/O, and never nested, except that a
// writable open's publish holds the HandleRegistry mutex while it takes the
// slot's write lock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "core/engine_state.h"
#include "core/result.h"
#include "core/util/posix_io.h"

namespace quill {

// An immutable copy of a writer's state at one moment. Readers hold it by
// reference; an old snapshot lives as long as someone holds it.
struct LiveSnapshot {
  EngineState state;
  uint64_t log_start = 0;
  uint16_t format_minor = 0;
  uint64_t generation = 0;
};

class SharedStateSlot {
 public:
  explicit SharedStateSlot(std::shared_ptr<const LiveSnapshot> first)
      : snapshot_(std::move(first)) {}

  // The current snapshot (taken under the lock, released at once). While the
  // writer has taken the snapshot back (`take_back_unheld`), waits for its
  // next publication: the writer is then changing its state in memory and
  // publishes right after.
  std::shared_ptr<const LiveSnapshot> current() const;
  // Replaces the snapshot with one of `state`; generation = old + 1 (saturating).
  void publish(const EngineState& state, uint64_t log_start, uint16_t format_minor);
  // Takes the snapshot back when nobody but the slot holds it, so that the
  // writer's state no longer shares its maps' nodes with it and the
  // writer's next change is made in place instead of copying the changed
  // paths. Returns whether it did; the writer publishes again after its
  // change either way, and a reader that asks in between waits for that.
  bool take_back_unheld();

  // The file the writer has open, so that a handle attaching to it can tell
  // whether the path still names that file. Set by the writer when it opens
  // and when compaction in place gives it a new file.
  void set_writer_file(std::optional<FileIdentity> file);
  std::optional<FileIdentity> writer_file() const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable republished_;
  // Null only while taken back by the writer.
  std::shared_ptr<const LiveSnapshot> snapshot_;
  // The generation of the snapshot taken back.
  uint64_t taken_back_generation_ = 0;
  std::optional<FileIdentity> writer_file_;
};

namespace registry {

// Registers a writer for `canonical`; fails with AlreadyExists
// "writable database already open in this process: " + `display_path` when
// one is registered.
Status register_writer(const std::string& canonical, const std::string& display_path);
void release_writer(const std::string& canonical);
bool has_writer(const std::string& canonical);

// Publishes the state of a newly opened writer: replaces the snapshot of an
// existing slot (generation + 1) or creates a slot at generation 0. Returns
// the slot.
std::shared_ptr<SharedStateSlot> publish_writer_state(const std::string& canonical,
                                                      const EngineState& state,
                                                      uint64_t log_start, uint16_t format_minor);
// The slot of `canonical`, or null.
std::shared_ptr<SharedStateSlot> find_slot(const std::string& canonical);

}  // namespace registry

}  // namespace quill
