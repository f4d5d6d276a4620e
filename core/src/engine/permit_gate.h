// The permit gate of one engine run: all N workers exist for the whole run, but only
// `limit` of them may transfer at once. The pace thread moves the limit.
//
// Locking: `active` is guarded by the gate's own lock, held alone and only for a few
// instructions. `limit` is an atomic written by set_limit and read under the lock by
// acquire. set_limit wakes nobody: waiters look at the limit again at least every
// `poll` interval.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "engine/events.h"

namespace tavlo {

class PermitGate {
 public:
  PermitGate(uint32_t limit, std::chrono::milliseconds poll);

  // Takes a permit, waiting while `limit` permits are out. Gives up (false, no permit) when
  // cancelled is set on entry or at any wake-up; waits in slices of at most `poll`.
  bool acquire(const EngineControls& controls);
  // Returns a permit (never below 0) and wakes one waiter.
  void release();
  uint32_t active_count() const;
  void set_limit(uint32_t limit) { limit_.exchange(limit); }
  uint32_t limit() const { return limit_.load(); }

 private:
  std::atomic<uint32_t> limit_;
  const std::chrono::milliseconds poll_;
  mutable std::mutex lock_;
  std::condition_variable wake_;
  uint32_t active_ = 0;
};

// A permit held for one work item; released on every way out of the item.
class Permit {
 public:
  explicit Permit(PermitGate& gate) : gate_(&gate) {}
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit() { release(); }
  void release() {
    if (gate_) gate_->release();
    gate_ = nullptr;
  }
  // Holds a permit just acquired from gate again (after a release).
  void reacquired(PermitGate& gate) {
    release();
    gate_ = &gate;
  }

 private:
  PermitGate* gate_;
};

}  // namespace tavlo
