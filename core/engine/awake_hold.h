// Keeps the system from sleeping while a run or a verification pass works: a PC that sleeps
// mid-download drops its connections. The thread that watches the pause flag holds it, since
// the system's request belongs to the thread that made it.
#pragma once

#include <functional>
#include <utility>

#include "core/platform/platform.h"

namespace tavlo {

// Asks the system to stay awake (true) or lets it sleep again (false).
using KeepAwake = std::function<void(bool)>;

class AwakeHold {
 public:
  // keep null: platform::keep_system_awake.
  explicit AwakeHold(KeepAwake keep) : keep_(keep ? std::move(keep) : KeepAwake(platform::keep_system_awake)) {}
  ~AwakeHold() { want(false); }
  AwakeHold(const AwakeHold&) = delete;
  AwakeHold& operator=(const AwakeHold&) = delete;

  // true while the work goes on, false while it is paused; the system hears only changes.
  void want(bool awake) {
    if (awake == on_) return;
    on_ = awake;
    keep_(awake);
  }

 private:
  KeepAwake keep_;
  bool on_ = false;
};

}  // namespace tavlo
