// Byte stores for crash tests.
//
// `FaultInjectingStore` wraps a store and makes a chosen call fail: the Nth
// read, write, set-length or sync from the moment the fault is armed, with a
// chosen error. A failing write may first write a prefix of its bytes (a torn
// write). Loop N = 1, 2, ... until the operation under test succeeds to reach
// every failure point.
//
// `PowerCutStore` is an in-memory store that remembers what a power cut
// could leave behind: the image as of the last sync, and the ordered writes
// and length changes since. `image_after_power_cut(k, partial)` is the synced
// image with the first k unsynced changes applied and, optionally, a prefix
// of change k + 1's bytes. (Real disks may also reorder unsynced writes;
// prefixes are the model the engine's recovery is designed for.)
// `image_with_growth_lost()` is the one reordering modelled: the writes in
// place reached the disk, the growth of the file did not.
//
// Both are for tests only and header-only.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/storage.h"

namespace quill {

enum class FaultOp : uint8_t { Read = 0, Write = 1, SetLength = 2, Sync = 3 };

class FaultInjectingStore final : public ByteStore {
 public:
  // Wraps `inner`, which must outlive this store.
  explicit FaultInjectingStore(ByteStore& inner) : inner_(&inner) {}
  // Owns an in-memory store holding `initial`.
  explicit FaultInjectingStore(std::string initial = {})
      : owned_(std::make_unique<VecStore>(std::move(initial))), inner_(owned_.get()) {}

  // Makes the `nth` call (1 = the next one) of `op` fail with `error`. A
  // failing write first writes min(torn_prefix, size) of its bytes. When
  // `sticky`, every later call of `op` fails too (a device that stays dead).
  void fail_nth(FaultOp op, uint64_t nth, EngineError error, size_t torn_prefix = 0,
                bool sticky = false) {
    std::lock_guard<std::mutex> guard(mutex_);
    Slot& slot = slots_[index(op)];
    slot.fault = Fault{slot.calls + nth, std::move(error), torn_prefix, sticky};
  }

  // Disarms every fault.
  void clear_faults() {
    std::lock_guard<std::mutex> guard(mutex_);
    for (Slot& slot : slots_) slot.fault.reset();
  }

  // Calls of `op` so far, failed ones included.
  uint64_t calls(FaultOp op) const {
    std::lock_guard<std::mutex> guard(mutex_);
    return slots_[index(op)].calls;
  }
  // Faults that have fired so far.
  uint64_t faults_fired() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return fired_;
  }

  ByteStore& inner() { return *inner_; }
  // The owned in-memory store, or null when wrapping another store.
  VecStore* owned() { return owned_.get(); }

  Result<uint64_t> length() const override { return inner_->length(); }

  Status read_at(uint64_t offset, void* dest, size_t n) const override {
    if (auto fault = take_fault(FaultOp::Read)) return std::move(fault->error);
    return inner_->read_at(offset, dest, n);
  }

  Status write_at(uint64_t offset, std::string_view data) override {
    if (auto fault = take_fault(FaultOp::Write)) {
      const size_t torn = std::min(fault->torn_prefix, data.size());
      if (torn > 0) (void)inner_->write_at(offset, data.substr(0, torn));
      return std::move(fault->error);
    }
    return inner_->write_at(offset, data);
  }

  Status set_length(uint64_t new_length) override {
    if (auto fault = take_fault(FaultOp::SetLength)) return std::move(fault->error);
    return inner_->set_length(new_length);
  }

  Status sync() override {
    if (auto fault = take_fault(FaultOp::Sync)) return std::move(fault->error);
    return inner_->sync();
  }

 private:
  struct Fault {
    uint64_t at_call;  // fires when the call count reaches this
    EngineError error;
    size_t torn_prefix;
    bool sticky;
  };
  struct Slot {
    uint64_t calls = 0;
    std::optional<Fault> fault;
  };

  static size_t index(FaultOp op) { return static_cast<size_t>(op); }

  // Counts the call and returns the fault that fires on it, if any.
  std::optional<Fault> take_fault(FaultOp op) const {
    std::lock_guard<std::mutex> guard(mutex_);
    Slot& slot = slots_[index(op)];
    ++slot.calls;
    if (!slot.fault || slot.calls < slot.fault->at_call) return std::nullopt;
    ++fired_;
    if (slot.fault->sticky) return slot.fault;
    std::optional<Fault> fired = std::move(slot.fault);
    slot.fault.reset();
    return fired;
  }

  std::unique_ptr<VecStore> owned_;
  ByteStore* inner_;
  mutable std::mutex mutex_;
  mutable std::array<Slot, 4> slots_;
  mutable uint64_t fired_ = 0;
};

class PowerCutStore final : public ByteStore {
 public:
  // One change not yet synced: a write (`data` at `offset`) or a length
  // change (`new_length`).
  struct Change {
    bool is_write;
    uint64_t offset;
    std::string data;
    uint64_t new_length;
  };

  explicit PowerCutStore(std::string initial = {})
      : current_(initial), synced_(std::move(initial)) {}

  Result<uint64_t> length() const override { return current_.length(); }
  Status read_at(uint64_t offset, void* dest, size_t n) const override {
    return current_.read_at(offset, dest, n);
  }
  Status write_at(uint64_t offset, std::string_view data) override {
    QS_TRY(current_.write_at(offset, data));
    unsynced_.push_back(Change{true, offset, std::string(data), 0});
    return ok_status();
  }
  Status set_length(uint64_t new_length) override {
    QS_TRY(current_.set_length(new_length));
    unsynced_.push_back(Change{false, 0, {}, new_length});
    return ok_status();
  }
  Status sync() override {
    synced_ = current_.bytes();
    unsynced_.clear();
    ++syncs_;
    return ok_status();
  }

  // The image as the store's user sees it now.
  const std::string& bytes() const { return current_.bytes(); }
  // The image as of the last sync: what survives a power cut for certain.
  const std::string& synced_image() const { return synced_; }
  const std::vector<Change>& unsynced_changes() const { return unsynced_; }
  uint64_t syncs() const { return syncs_; }

  // The synced image with the first `applied` unsynced changes and then the
  // first `partial_bytes` bytes of the next change when it is a write (a
  // write torn by the power cut). `applied` is clamped to the changes there
  // are.
  std::string image_after_power_cut(size_t applied, size_t partial_bytes = 0) const {
    VecStore image(synced_);
    applied = std::min(applied, unsynced_.size());
    for (size_t i = 0; i < applied; ++i) apply(image, unsynced_[i], unsynced_[i].data.size());
    if (applied < unsynced_.size() && partial_bytes > 0 && unsynced_[applied].is_write) {
      apply(image, unsynced_[applied], std::min(partial_bytes, unsynced_[applied].data.size()));
    }
    return image.bytes();
  }

  // The synced image with only those unsynced writes that lie wholly inside
  // it (overwrites in place, such as a superblock slot): a file system may
  // put them on the disk while every write that grows the file, and every
  // length change, is lost.
  std::string image_with_growth_lost() const {
    VecStore image(synced_);
    for (const Change& change : unsynced_)
      if (change.is_write && change.offset + change.data.size() <= synced_.size())
        apply(image, change, change.data.size());
    return image.bytes();
  }

 private:
  static void apply(VecStore& image, const Change& change, size_t write_bytes) {
    // These calls repeat ones that succeeded on `current_`, so they succeed.
    if (change.is_write) {
      (void)image.write_at(change.offset, std::string_view(change.data).substr(0, write_bytes));
    } else {
      (void)image.set_length(change.new_length);
    }
  }

  VecStore current_;
  std::string synced_;
  std::vector<Change> unsynced_;
  uint64_t syncs_ = 0;
};

}  // namespace quill
