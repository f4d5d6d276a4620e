#include "gui/progress_model.h"

#include <algorithm>
#include <type_traits>

#include "gui/texts.h"
#include "core/util/text.h"

namespace tavlo {

namespace {

// floor(a * m / d) for d > 0 with a 128-bit intermediate made of two 64-bit halves;
// saturates when the quotient does not fit in 64 bits.
uint64_t mul_div_floor(uint64_t a, uint32_t m, uint64_t d) {
  const uint64_t p0 = (a & 0xffffffffu) * m;
  const uint64_t p1 = (a >> 32) * m;
  const uint64_t lo = p0 + (p1 << 32);
  const uint64_t hi = (p1 >> 32) + (lo < p0 ? 1 : 0);
  if (hi >= d) return UINT64_MAX;
  // Shift-subtract division of hi:lo by d; rem stays below d.
  uint64_t rem = hi;
  uint64_t q = 0;
  for (int bit = 63; bit >= 0; --bit) {
    const bool carry = (rem >> 63) != 0;
    rem = (rem << 1) | ((lo >> bit) & 1u);
    q <<= 1;
    if (carry || rem >= d) {
      rem -= d;
      q |= 1;
    }
  }
  return q;
}

std::string status_line(const ProgressModel& m) {
  const bool working = m.phase == Phase::Verifying || m.phase == Phase::Downloading;
  if (m.stopping && working) return texts::STOPPING;
  switch (m.phase) {
    case Phase::Verifying:
      if (m.current_file.empty()) return texts::VERIFYING;
      return texts::verifying_file(m.current_file);
    case Phase::Downloading:
      if (m.current_file.empty()) return texts::PREPARING;
      return texts::downloading_file(m.current_file);
    case Phase::Done: return texts::DONE;
    case Phase::Failed:
      // The status is one line: a server's multi-line answer inside an error is folded here;
      // the model keeps the full text.
      return texts::files_failed(m.failed_paths.size(), fold_line_breaks(m.first_error));
    case Phase::Stopped: return texts::STOPPED;
    case Phase::Aborted: return fold_line_breaks(m.fatal_message);
  }
  return {};
}

TaskbarMark taskbar_mark(const ProgressModel& m) {
  switch (m.phase) {
    case Phase::Done: return TaskbarMark::None;
    case Phase::Failed:
    case Phase::Aborted: return TaskbarMark::Error;
    case Phase::Stopped: return TaskbarMark::Paused;
    case Phase::Verifying:
    case Phase::Downloading: break;
  }
  return m.paused || m.stopping ? TaskbarMark::Paused : TaskbarMark::Normal;
}

}  // namespace

uint32_t bar_position_of(uint64_t done, uint64_t total) {
  if (total == 0) return 0;
  return static_cast<uint32_t>(std::min<uint64_t>(mul_div_floor(done, BAR_SCALE, total), BAR_SCALE));
}

ProgressModel::ProgressModel(std::string product_name, uint64_t total_bytes, MonotonicInstant now)
    : started_at(now), planned_total(total_bytes), product(std::move(product_name)) {}

void ProgressModel::apply(const EngineEvent& e) {
  std::visit(
      [this](const auto& ev) {
        using T = std::decay_t<decltype(ev)>;
        if constexpr (std::is_same_v<T, event::Progress>) {
          done_bytes = std::max(done_bytes, ev.done_bytes);
          progress_total = ev.total_bytes;
        } else if constexpr (std::is_same_v<T, event::FileStarted>) {
          current_file = ev.path;
        } else if constexpr (std::is_same_v<T, event::Workers>) {
          // Only the rate log looks at worker counts.
        } else if constexpr (std::is_same_v<T, event::FileFailed>) {
          failed_paths.push_back(ev.path);
          if (first_error.empty()) first_error = ev.error;
          has_failures = true;
        } else if constexpr (std::is_same_v<T, event::Finished>) {
          has_failures = false;
          phase = Phase::Done;
        } else if constexpr (std::is_same_v<T, event::FinishedWithFailures>) {
          // The shown count is failed_paths, not the event's count.
          has_failures = true;
          phase = Phase::Failed;
        } else if constexpr (std::is_same_v<T, event::Cancelled>) {
          phase = Phase::Stopped;
        } else if constexpr (std::is_same_v<T, event::Fatal>) {
          fatal_message = ev.message;
          has_failures = false;
          phase = Phase::Aborted;
        }
      },
      e);
}

void ProgressModel::sample(MonotonicInstant now) {
  if (phase != Phase::Downloading || paused) return;
  auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - started_at);
  if (elapsed < std::chrono::nanoseconds::zero()) elapsed = std::chrono::nanoseconds::zero();
  samples.push(elapsed, done_bytes);
}

ProgressView ProgressModel::view() const {
  const double r = samples.rate();
  const bool running = phase == Phase::Downloading && !paused;

  std::optional<uint64_t> left;
  if (phase == Phase::Verifying) {
    left = std::nullopt;
  } else if (progress_total == 0 && phase != Phase::Done) {
    left = std::nullopt;
  } else if (phase == Phase::Done) {
    left = 0;
  } else if (paused) {
    left = std::nullopt;
  } else {
    left = estimate_remaining(done_bytes, progress_total, r);
  }

  ProgressView v;
  v.title = texts::window_title(product);
  v.status = status_line(*this);
  v.downloaded = format_size(done_bytes);
  v.percent = format_percent(done_bytes, progress_total, phase == Phase::Done);
  v.total = format_size(planned_total);
  const bool counting = phase == Phase::Downloading || phase == Phase::Verifying;
  v.run_total = progress_total == 0 && counting ? "--" : format_size(progress_total);
  v.speed = format_speed(running ? r : 0.0);
  v.time_left = format_remaining(left);
  v.action_label = phase == Phase::Done ? texts::PLAY : paused ? texts::RESUME : texts::PAUSE;
  v.install_line = install_dir_text.empty() ? std::string() : texts::install_line(install_dir_text);
  v.retry_enabled = has_failures;
  v.bar_position = phase == Phase::Done ? BAR_SCALE : bar_position_of(done_bytes, progress_total);
  v.taskbar = taskbar_mark(*this);
  return v;
}

}  // namespace tavlo
