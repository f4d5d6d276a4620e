#include "engine/run_shared.h"

#include <algorithm>
#include <exception>

#include "base/error.h"
#include "engine/texts.h"

namespace tavlo {

namespace {

EngineSources usable(EngineSources s) {
  if (s.bases.empty()) s.bases.emplace_back();
  if (s.start >= s.bases.size()) s.start = 0;
  return s;
}

// The run's durability step: the one given, else one flush of the install folder's file
// system where there is such a flush and the folder opens; null otherwise.
std::function<IoStatus()> durability_step_for(const std::string& install_folder, std::function<IoStatus()> given) {
  if (given) return given;
  if (!platform::FlushBatch::covers_file_system()) return {};
  auto batch = platform::FlushBatch::open(install_folder);
  if (!batch) return {};
  return [b = std::make_shared<platform::FlushBatch>(std::move(batch).value())] { return b->flush(); };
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
      bucket(sources.max_speed > 0 ? std::make_unique<TokenBucket>(sources.max_speed, clock->now()) : nullptr),
      health(sources.bases.size()) {
  auto step = durability_step_for(install_folder, std::move(options.durability_step));
  durable_at_save = static_cast<bool>(step);
  tracker.set_durability_step(std::move(step));
}

BaseHealth::BaseHealth(size_t count) : failures_in_row_(count, 0), set_aside_(count, false), no_ranges_(count, false) {}

bool BaseHealth::failed(size_t b) {
  std::lock_guard<std::mutex> guard(lock_);
  if (b >= set_aside_.size() || set_aside_[b] || ++failures_in_row_[b] < SET_ASIDE_AFTER) return false;
  for (size_t o = 0; o < set_aside_.size(); ++o) {
    if (o != b && !set_aside_[o] && !no_ranges_[o]) {
      set_aside_[b] = true;
      return true;
    }
  }
  return false;
}

void BaseHealth::succeeded(size_t b) {
  std::lock_guard<std::mutex> guard(lock_);
  if (b < failures_in_row_.size()) failures_in_row_[b] = 0;
}

bool BaseHealth::ignored_ranges(size_t b) {
  std::lock_guard<std::mutex> guard(lock_);
  if (b < no_ranges_.size()) no_ranges_[b] = true;
  return std::find(no_ranges_.begin(), no_ranges_.end(), false) != no_ranges_.end();
}

bool BaseHealth::in_use(size_t b) const {
  std::lock_guard<std::mutex> guard(lock_);
  return b < set_aside_.size() && !set_aside_[b] && !no_ranges_[b];
}

size_t BaseHealth::next_after(size_t from, const std::vector<bool>& avoid) const {
  std::lock_guard<std::mutex> guard(lock_);
  const size_t n = set_aside_.size();
  auto avoided = [&](size_t b) { return b < avoid.size() && avoid[b]; };
  auto in_use_locked = [&](size_t b) { return !set_aside_[b] && !no_ranges_[b]; };
  const std::function<bool(size_t)> tiers[] = {
      [&](size_t b) { return in_use_locked(b) && !avoided(b); },
      [&](size_t b) { return !no_ranges_[b] && !avoided(b); },
      [&](size_t b) { return in_use_locked(b); },
      [&](size_t b) { return !no_ranges_[b]; },
  };
  for (const auto& fits : tiers) {
    for (size_t k = 1; k <= n; ++k) {
      const size_t b = (from + k) % n;
      if (fits(b)) return b;
    }
  }
  return from;
}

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

std::unique_ptr<RangeSource> EngineShared::new_source(const std::string& content_base,
                                                      const EventSender* events) const {
  if (make_source) return make_source(content_base);
  FetchConnectionNote note;
  if (events != nullptr) {
    note = [events](const std::string& origin, const std::string& protocol) {
      events->send(event::Connected{origin, protocol});
    };
  }
  // A cancel ends a request under way at once (a server that went quiet holds it for up to
  // the read time-out otherwise); the worker then abandons its item.
  return std::make_unique<Fetcher>(
      content_base, FetchTimeouts{}, [c = controls] { return c.is_cancelled(); }, std::move(note));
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
  } catch (...) {
    try {
      run.fail_fatally(texts::internal_error(caught_exception().message));
    } catch (...) {
      run.controls.cancel();
    }
  }
}

}  // namespace tavlo
