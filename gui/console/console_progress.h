// The terminal face of the progress display, for `tavlo install` and `tavlo verify`. It
// runs the same ProgressWindow logic as the Win32 window and shows its view as one line:
// title, bar, the bytes this run has fetched of those it fetches, percent, speed, time left,
// status. On a terminal the line rewrites itself in place; otherwise a plain line is printed
// at most every plain_period (and at once when the phase changes), and once more at the end.
// Outside text (product name, paths, error texts) goes through to_terminal_text: no control
// character reaches the terminal raw.
//
// Keys (when stdin is an interactive terminal): p pauses or resumes (the action button
// outside Done), r retries while Retry is enabled, q (or Ctrl-C) closes: cancel and end.
//
// Ending: as the window does, plus one rule of its own: a terminal cannot be left open
// waiting forever, so with keep_open true it ends by itself once the channel has closed
// unless Retry is enabled and keys can be read (then it waits for r or q). There is no
// play from a terminal: in Done it ends with an empty outcome.
#pragma once

#include <chrono>
#include <csignal>
#include <functional>
#include <iosfwd>
#include <optional>

#include "gui/console/terminal.h"
#include "core/engine/events.h"
#include "gui/progress_model.h"
#include "gui/progress_window.h"
#include "gui/rate_log.h"

namespace tavlo::console {

// Everything the face touches outside itself, so tests can script it.
struct ConsoleIo {
  std::ostream* out = nullptr;
  bool tty = false;                                      // rewrite one line in place
  std::function<int()> columns;                          // terminal width, 0 or empty when unknown
  KeySource* keys = nullptr;                             // null: no keys
  std::function<MonotonicInstant()> clock;               // monotonic time
  std::function<void(std::chrono::milliseconds)> sleep;  // waits between ticks
  std::chrono::milliseconds tick_period = TICK_PERIOD;
  std::chrono::milliseconds plain_period{5000};             // minimum spacing of plain lines
  const volatile std::sig_atomic_t* interrupted = nullptr;  // non-zero: as q
};

struct ConsoleProgressResult {
  ProgressOutcome outcome;
  ProgressModel model;  // the model as it ended (phase, failures, fatal message)
};

// The real terminal: stdout, keys (null: none), the steady clock, real sleeps; no
// interrupt counter.
ConsoleIo terminal_io(KeySource* keys);

// Runs the face on the real terminal (stdout, stdin keys, the steady clock, the rate log
// of TAVLO_RATE_LOG) until it ends. Ctrl-C is taken as q while it runs.
ConsoleProgressResult run_console_progress(ProgressModel model, EventReceiver receiver, EngineControls controls,
                                           bool keep_open);

// The same with everything injected.
ConsoleProgressResult run_console_progress(ProgressModel model, EventReceiver receiver, EngineControls controls,
                                           bool keep_open, std::optional<RateLog> rate_log, const ConsoleIo& io);

// The one display line for a view (bar of bar_width characters), with what p and r do when
// show_keys, cut to at most max_columns display columns with "..." when max_columns > 0.
// Control characters in the title and the status are shown escaped.
std::string console_line(const ProgressView& view, int bar_width, int max_columns, bool show_keys);
// Display columns of UTF-8 text: combining marks take none, East Asian wide characters two.
int display_columns(const std::string& text);

}  // namespace tavlo::console
