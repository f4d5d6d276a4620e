/*
 * Gathers failures from a run's threads; an exception caught by run_guarded ends up as the stored
 * fatal message plus a cancel.
 */
#include "core/engine/run_failures.h"

#include <exception>

#include "core/base/error.h"
#include "core/engine/texts.h"

namespace tavlo {

RunFailures::RunFailures(EngineControls controls) : controls_(std::move(controls)) {}

void RunFailures::add_failure(const std::string& path) {
  std::lock_guard<std::mutex> guard(failures_lock_);
  failures_.push_back(path);
}

uint32_t RunFailures::failure_count() {
  std::lock_guard<std::mutex> guard(failures_lock_);
  return static_cast<uint32_t>(failures_.size());
}

void RunFailures::fail_fatally(std::string message) {
  {
    std::lock_guard<std::mutex> guard(fatal_lock_);
    if (!fatal_) fatal_ = std::move(message);
  }
  // Comes after the store, so a thread that sees the cancel can already find the message.
  controls_.cancel();
}

std::optional<std::string> RunFailures::take_fatal() {
  std::lock_guard<std::mutex> guard(fatal_lock_);
  std::optional<std::string> out = std::move(fatal_);
  // A moved-from optional still holds a value, which would block the next message.
  fatal_.reset();
  return out;
}

void run_guarded(RunFailures& run, const std::function<void()>& body) {
  try {
    body();
  } catch (...) {
    try {
      run.fail_fatally(texts::internal_error(caught_exception().message));
    } catch (...) {
      // Building the message can throw too; the run is then cancelled without one.
      run.controls().cancel();
    }
  }
}

}  // namespace tavlo
