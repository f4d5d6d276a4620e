#include "engine/clock.h"

#include <thread>

namespace tavlo {

namespace {

class SystemClock final : public EngineClock {
 public:
  TimePoint now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
};

}  // namespace

std::shared_ptr<EngineClock> system_clock() {
  static const std::shared_ptr<EngineClock> clock = std::make_shared<SystemClock>();
  return clock;
}

}  // namespace tavlo
