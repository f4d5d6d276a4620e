// What ends a run badly, shared by all its threads: the failed files and the first fatal
// message. Each list has its own lock, held alone and only to append, count or take.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/events.h"

namespace tavlo {

class RunFailures {
 public:
  // controls: the run's, cancelled by a fatal stop.
  explicit RunFailures(EngineControls controls);

  // Appends a failed file's relative path to the failure list.
  void add_failure(const std::string& path);
  uint32_t failure_count();
  // Stores message unless a fatal message is already stored (the first one wins), then
  // sets cancelled.
  void fail_fatally(std::string message);
  // Takes the stored fatal message, leaving the slot empty.
  std::optional<std::string> take_fatal();
  const EngineControls& controls() const { return controls_; }

 private:
  const EngineControls controls_;
  std::mutex failures_lock_;
  std::vector<std::string> failures_;
  std::mutex fatal_lock_;
  std::optional<std::string> fatal_;
};

// Runs body, turning anything it throws into a fatal stop of the run with an internal
// error message, so that no thread of a run can end without the run hearing of it.
void run_guarded(RunFailures& run, const std::function<void()>& body);

}  // namespace tavlo
