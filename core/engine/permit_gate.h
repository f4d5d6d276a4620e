// The permit gate of one engine run: all N workers exist for the whole run, but only
// `limit` of them may transfer at once. The pace thread moves the limit.
//
// Locking: `active` is guarded by the gate's own lock, held alone and only for a few
// instructions. `limit` is an atomic written by set_limit and read under the lock by
// acquire. set_limit wakes every waiter; waiters also look at the limit again at least
// every `poll` interval.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "core/engine/events.h"

namespace tavlo {

class PermitGate {
 public:
  PermitGate(uint32_t limit, std::chrono::milliseconds poll);

  // Takes a permit, waiting while `limit` permits are out. Gives up (false, no permit) when
  // cancelled is set on entry or at any wake-up; waits in slices of at most `poll`.
  bool acquire(const EngineControls& controls);
  // Returns a permit (never below 0) and wakes one waiter.
  void release();
  // A holder's permit goes on to its next item when no more permits are out than the limit
  // allows (true); otherwise it is returned (false). Handing it back and taking it again
  // would let a waiter take it in between, leaving the holder's warm connection idle.
  bool keep_or_release();
  uint32_t active_count() const;
  // Sets the limit and wakes every waiter, so that a raised limit is used at once.
  void set_limit(uint32_t limit);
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
  // Keeps the permit for the next item if the gate allows it (PermitGate::keep_or_release);
  // false when it was returned.
  bool keep() {
    if (gate_ && gate_->keep_or_release()) return true;
    gate_ = nullptr;
    return false;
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
