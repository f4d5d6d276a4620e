#include "engine/run_shared.h"

#include <algorithm>
#include <exception>

#include "engine/texts.h"

namespace tavlo {

namespace {

EngineSources usable(EngineSources s) {
  if (s.bases.empty()) s.bases.emplace_back();
  if (s.start >= s.bases.size()) s.start = 0;
  return s;
}

}  // namespace

EngineShared::EngineShared(std::string install_folder_, EngineSources sources_, uint64_t slice_size_,
                           uint64_t byte_total_, uint32_t initial_limit, State state, EngineControls controls_,
                           EngineOptions options)
    : install_folder(std::move(install_folder_)),
      sources(usable(std::move(sources_))),
      slice_size(slice_size_),
      byte_total(byte_total_),
      controls(std::move(controls_)),
      timing(options.timing),
      clock(options.clock ? std::move(options.clock) : system_clock()),
      make_source(std::move(options.make_source)),
      keep_awake(std::move(options.keep_awake)),
      gate(initial_limit, options.timing.pause_check),
      tracker(std::move(state)),
      bucket(sources.max_speed > 0 ? std::make_unique<TokenBucket>(sources.max_speed, clock->now()) : nullptr) {}

void EngineShared::add_failure(const std::string& path) {
  std::lock_guard<std::mutex> guard(failures_lock_);
  failures_.push_back(path);
}

uint32_t EngineShared::failure_count() {
  std::lock_guard<std::mutex> guard(failures_lock_);
  return static_cast<uint32_t>(failures_.size());
}

void EngineShared::fail_fatally(std::string message) {
  {
    std::lock_guard<std::mutex> guard(fatal_lock_);
    if (!fatal_) fatal_ = std::move(message);
  }
  controls.cancel();
}

std::optional<std::string> EngineShared::take_fatal() {
  std::lock_guard<std::mutex> guard(fatal_lock_);
  std::optional<std::string> out = std::move(fatal_);
  fatal_.reset();
  return out;
}

std::unique_ptr<RangeSource> EngineShared::new_source(const std::string& content_base) const {
  if (make_source) return make_source(content_base);
  return std::make_unique<Fetcher>(content_base);
}

std::optional<uint64_t> EngineShared::pace_received(uint64_t bytes) {
  if (!bucket) return 0;
  const auto wait = bucket->take(bytes, clock->now());
  if (wait <= std::chrono::nanoseconds::zero()) return 0;
  const auto before = clock->now();
  const auto until = before + wait;
  // In steps, so that a cancel or a pause is seen however low the cap (a block at 1 byte
  // per second owes days).
  for (auto now = before; now < until; now = clock->now()) {
    if (controls.is_cancelled() || controls.is_paused()) return std::nullopt;
    clock->sleep_for(std::min(timing.pause_check, std::chrono::ceil<std::chrono::milliseconds>(until - now)));
  }
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(clock->now() - before).count());
}

std::string thread_start_text(const ThreadStartError& e) {
  if (e.kind == ThreadStartError::Kind::Refused) return texts::thread_refused(e.what);
  return texts::internal_error(e.what);
}

void run_guarded(EngineShared& run, const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    try {
      run.fail_fatally(texts::internal_error(e.what()));
    } catch (...) {
      run.controls.cancel();
    }
  } catch (...) {
    try {
      run.fail_fatally(texts::internal_error("unknown exception"));
    } catch (...) {
      run.controls.cancel();
    }
  }
}

}  // namespace tavlo
