/*
 * Counts the permits out under one mutex against a limit that can move meanwhile. Lowering the
 * limit takes no permit back: the count shrinks as holders call release or keep_or_release.
 */
#include "core/engine/permit_gate.h"

namespace tavlo {

PermitGate::PermitGate(uint32_t limit, std::chrono::milliseconds poll) : limit_(limit), poll_(poll) {}

bool PermitGate::acquire(const EngineControls& controls) {
  std::unique_lock<std::mutex> guard(lock_);
  if (controls.is_cancelled()) return false;
  for (;;) {
    if (active_ < limit_.load()) {
      ++active_;
      return true;
    }
    // Nothing notifies wake_ on a cancel, so poll_ bounds how long a waiter sleeps before looking.
    wake_.wait_for(guard, poll_);
    if (controls.is_cancelled()) return false;
  }
}

void PermitGate::release() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (active_ > 0) --active_;
  }
  wake_.notify_one();
}

bool PermitGate::keep_or_release() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    // active_ includes the caller's own permit, so equality keeps it: at limit 4, a count of 5
    // gives one back.
    if (active_ <= limit_.load()) return true;
    if (active_ > 0) --active_;
  }
  wake_.notify_one();
  return false;
}

void PermitGate::set_limit(uint32_t limit) {
  {
    // Under the lock, so that a waiter between its look at the limit and its wait hears it.
    std::lock_guard<std::mutex> guard(lock_);
    limit_.exchange(limit);
  }
  wake_.notify_all();
}

uint32_t PermitGate::active_count() const {
  std::lock_guard<std::mutex> guard(lock_);
  return active_;
}

}  // namespace tavlo
