// How a write lets readers in while it waits for the disk.
//
// A handle is not synchronised itself: its owner guards it with a
// readers-writer lock, writes holding it exclusively. A durable write spends
// most of its time in the append and sync of its group, during which it
// reads and changes nothing in memory but its byte store: the state readers
// use stays exactly as it was before the write. A handle given a gate tells
// it when that stretch begins and ends, so the owner can let readers of the
// in-memory state run meanwhile (while still keeping other writers, and
// anything that reads the byte store, out).
#pragma once

namespace quill {

class DiskWaitGate {
 public:
  // Called by the writing thread, which holds the owner's exclusive access,
  // just before the group's append and sync.
  virtual void readers_may_enter() noexcept = 0;
  // Called by the same thread after them; returns once the writer again
  // holds exclusive access.
  virtual void readers_must_leave() noexcept = 0;

 protected:
  ~DiskWaitGate() = default;
};

// Opens the gate for the life of the scope (nothing when there is no gate).
class DiskWaitScope {
 public:
  explicit DiskWaitScope(DiskWaitGate* gate) noexcept : gate_(gate) {
    if (gate_) gate_->readers_may_enter();
  }
  ~DiskWaitScope() {
    if (gate_) gate_->readers_must_leave();
  }
  DiskWaitScope(const DiskWaitScope&) = delete;
  DiskWaitScope& operator=(const DiskWaitScope&) = delete;

 private:
  DiskWaitGate* gate_;
};

}  // namespace quill
