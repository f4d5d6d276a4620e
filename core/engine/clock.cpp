/*
 * Implements the engine's clock on the steady clock, with one shared instance for all callers and
 * a sleep that can end early.
 */
#include "core/engine/clock.h"

#include <algorithm>
#include <thread>

namespace tavlo {

namespace {

class SystemClock final : public EngineClock {
 public:
  TimePoint now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
  // In steps of STOP_STEP, asking stop before each.
  void sleep_unless(std::chrono::milliseconds d, const std::function<bool()>& stop) override {
    const TimePoint until = now() + d;
    // The remainder is measured afresh each round, so late wake-ups do not add up: 250 ms is slept
    // as about 100, 100 and 50.
    for (TimePoint t = now(); t < until && !(stop && stop()); t = now())
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - t, STOP_STEP));
  }

 private:
  static constexpr std::chrono::milliseconds STOP_STEP{100};
};

}  // namespace

std::shared_ptr<EngineClock> system_clock() {
  static const std::shared_ptr<EngineClock> clock = std::make_shared<SystemClock>();
  return clock;
}

}  // namespace tavlo
