// The optional CSV rate log of a progress face, enabled by the environment variable
// TAVLO_RATE_LOG (the log file's path). Each face appends its own header, then comment
// lines for some events and one row per tick; texts in comment lines have their line breaks
// folded to spaces, so every entry is one line. Every write goes straight to the end of the
// file; write failures lose that line and are otherwise ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/engine/events.h"
#include "core/platform/platform.h"
#include "gui/progress_model.h"

namespace tavlo {

constexpr const char* RATE_LOG_ENV = "TAVLO_RATE_LOG";
constexpr const char* RATE_LOG_HEADER = "ms,done_bytes,files_seen,bytes_per_sec,workers\n";
// At most this many FAIL lines per log (per face); later failures still count elsewhere.
constexpr uint64_t RATE_LOG_MAX_FAIL_LINES = 20;

class RateLog {
 public:
  // Opens path for appending (created when missing, content kept; other writers' lines are
  // never overwritten), writes the header and starts the clock at now. Absent when the file
  // cannot be opened.
  static std::optional<RateLog> open(const std::string& path, MonotonicInstant now);
  // open() on the path named by TAVLO_RATE_LOG; absent when the variable is not set.
  static std::optional<RateLog> open_from_environment(MonotonicInstant now);

  // Counts or writes what an event means for the log; call before the model applies it.
  void log_event(const EngineEvent& e, MonotonicInstant now);
  // One row: ms, done bytes, files seen, the rate without decimals, workers (or nothing).
  void write_row(MonotonicInstant now, uint64_t done_bytes, double rate);

  uint64_t files_seen() const { return files_seen_; }
  uint64_t fail_lines() const { return fail_lines_; }
  std::optional<uint32_t> workers() const { return workers_; }

 private:
  RateLog(platform::File file, MonotonicInstant now) : file_(std::move(file)), started_at_(now) {}
  void write(const std::string& text);
  uint64_t ms_since_start(MonotonicInstant now) const;

  platform::File file_;
  MonotonicInstant started_at_;
  uint64_t files_seen_ = 0;
  uint64_t fail_lines_ = 0;
  std::optional<uint32_t> workers_;
};

}  // namespace tavlo
