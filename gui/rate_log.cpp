#include "gui/rate_log.h"

#include <fmt/format.h>

#include <type_traits>

#include "core/net/url.h"
#include "core/util/text.h"

namespace tavlo {

namespace {

// A text as a comment line holds it: on one line, and without the credentials a content
// base may carry (the log is meant to be passed around).
std::string loggable(std::string_view text) { return fold_line_breaks(hide_url_credentials(text)); }

}  // namespace

std::optional<RateLog> RateLog::open(const std::string& path, MonotonicInstant now) {
  // Append keeps the content and shares the file for reading, writing and deleting; the
  // system puts every write at the end of the file as it is then, so two faces (or two
  // programs) logging to one file interleave their lines instead of overwriting them.
  auto file = platform::File::open(path, platform::File::Mode::Append);
  if (!file) return std::nullopt;
  RateLog log(std::move(*file), now);
  log.write(RATE_LOG_HEADER);
  return log;
}

std::optional<RateLog> RateLog::open_from_environment(MonotonicInstant now) {
  auto path = platform::environment_variable(RATE_LOG_ENV);
  if (!path) return std::nullopt;
  return RateLog::open(*path, now);
}

void RateLog::write(const std::string& text) { (void)file_.write_all(text.data(), text.size()); }

uint64_t RateLog::ms_since_start(MonotonicInstant now) const {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - started_at_).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

void RateLog::log_event(const EngineEvent& e, MonotonicInstant now) {
  std::visit(
      [&](const auto& ev) {
        using T = std::decay_t<decltype(ev)>;
        if constexpr (std::is_same_v<T, event::FileStarted>) {
          ++files_seen_;
        } else if constexpr (std::is_same_v<T, event::Workers>) {
          workers_ = ev.limit;
        } else if constexpr (std::is_same_v<T, event::FileFailed>) {
          if (fail_lines_ < RATE_LOG_MAX_FAIL_LINES) {
            write(
                fmt::format("# {} FAIL {}: {}\n", ms_since_start(now), fold_line_breaks(ev.path), loggable(ev.error)));
          }
          ++fail_lines_;
        } else if constexpr (std::is_same_v<T, event::Finished>) {
          write(fmt::format("# {} DONE\n", ms_since_start(now)));
        } else if constexpr (std::is_same_v<T, event::FinishedWithFailures>) {
          write(fmt::format("# {} FAILED {} file\n", ms_since_start(now), ev.failed_files));
        } else if constexpr (std::is_same_v<T, event::Fatal>) {
          write(fmt::format("# {} ABORT {}\n", ms_since_start(now), loggable(ev.message)));
        } else if constexpr (std::is_same_v<T, event::SourceSwitched>) {
          std::string line =
              fmt::format("# {} SWITCH {} -> {}", ms_since_start(now), loggable(ev.from), loggable(ev.to));
          if (!ev.reason.empty()) line += ": " + loggable(ev.reason);
          write(line + "\n");
        } else if constexpr (std::is_same_v<T, event::SourceSetAside>) {
          write(fmt::format("# {} SET ASIDE {}: {}\n", ms_since_start(now), loggable(ev.base), loggable(ev.reason)));
        } else if constexpr (std::is_same_v<T, event::Connected>) {
          write(fmt::format("# {} CONNECT {} {}\n", ms_since_start(now), loggable(ev.origin), loggable(ev.protocol)));
        }
        // Progress and Cancelled leave no trace in the log.
      },
      e);
}

void RateLog::write_row(MonotonicInstant now, uint64_t done_bytes, double rate) {
  std::string row = fmt::format("{},{},{},{},", ms_since_start(now), done_bytes, files_seen_, format_fixed(rate, 0));
  if (workers_) row += fmt::to_string(*workers_);
  row += '\n';
  write(row);
}

}  // namespace tavlo
