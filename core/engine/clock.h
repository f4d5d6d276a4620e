// Time as the engine's threads see it. Every period and back-off of an engine run and of
// the verification pass is measured with an EngineClock, so tests can step time by hand
// instead of sleeping for real.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace tavlo {

class EngineClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~EngineClock() = default;
  // A monotonic time. Called from several threads at once.
  virtual TimePoint now() = 0;
  // Blocks the calling thread for about d. Called from several threads at once.
  virtual void sleep_for(std::chrono::milliseconds d) = 0;
  // Blocks for about d, or less once stop says true. The default sleeps d without asking.
  virtual void sleep_unless(std::chrono::milliseconds d, const std::function<bool()>& stop) {
    (void)stop;
    sleep_for(d);
  }
};

// The system's monotonic clock and real sleeps; shared, never destroyed.
std::shared_ptr<EngineClock> system_clock();

}  // namespace tavlo
