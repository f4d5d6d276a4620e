// The progress window's behaviour, free of any platform: the 100 ms tick (drain events,
// apply, sample, log, refresh, close), the action and Retry buttons, closing, and the
// caches that keep idle ticks from touching the screen. A face (the Win32 window, the
// terminal) implements ProgressSurface and forwards its timer, buttons and close request
// to a ProgressWindow; everything it is asked to draw has already been checked for change.
//
// Threads: a ProgressWindow lives on one thread (the GUI thread). The event receiver is its
// only input from the engine side, drained without blocking; the controls are written
// with the atomic operations of EngineControls.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "core/engine/events.h"
#include "gui/progress_model.h"
#include "gui/rate_log.h"

namespace tavlo {

// Period of the face's timer.
constexpr std::chrono::milliseconds TICK_PERIOD{100};

// The nine text cells, in the order a refresh writes them.
enum class CellId : uint8_t {
  Title,
  Status,
  Downloaded,
  Percent,
  Total,
  Speed,
  TimeLeft,
  ActionLabel,
  InstallLine,
};
constexpr size_t CELL_COUNT = 9;

// What the caller asked for when the window ended.
struct ProgressOutcome {
  bool play_requested = false;
  bool retry_requested = false;
  bool operator==(const ProgressOutcome&) const = default;
};

// What a face draws. Each call is made only when the value differs from the last one
// written through it (byte comparison for texts).
class ProgressSurface {
 public:
  virtual ~ProgressSurface() = default;
  virtual void set_text(CellId cell, const std::string& text) = 0;
  virtual void set_retry_enabled(bool enabled) = 0;
  virtual void set_bar_position(int32_t position) = 0;
  // The taskbar button's copy of the bar (position 0 to BAR_SCALE); none by default.
  virtual void set_taskbar(TaskbarMark mark, uint32_t position) {
    (void)mark;
    (void)position;
  }
  // An engine run has just ended (done, failed files, fatal stop) while the window waits
  // for the user: a face may call the user's eye to it when it is not in front.
  virtual void attention() {}
  // End of one refresh; a face that draws in one go (a terminal line) draws here.
  virtual void refreshed() {}
  // Destroy the window: the face stops its timer and ends its loop. Called at most once.
  virtual void destroy() = 0;
};

// A text and the value last written to the screen for it.
struct TextCell {
  std::string last;  // initially empty, like a fresh control
  // Returns true (and caches text) when text differs from what was last written.
  bool update(const std::string& text) {
    if (text == last) return false;
    last = text;
    return true;
  }
};

class ProgressWindow {
 public:
  using Clock = std::function<MonotonicInstant()>;

  // keep_open false: the window destroys itself on the first tick that finds the channel
  // closed (the verification pass); true: it stays until the user acts (an engine run).
  // clock gives the monotonic time for rate samples and log stamps.
  ProgressWindow(
      ProgressModel model, EventReceiver receiver, EngineControls controls, bool keep_open,
      std::optional<RateLog> rate_log, ProgressSurface& surface,
      Clock clock = [] { return std::chrono::steady_clock::now(); });

  // Writes the view to the surface through the caches. Runs once the face's controls
  // exist, after each pause toggle and on ticks.
  void refresh();
  // One timer tick. Does nothing once the window has ended.
  void tick();
  // The action button: play in Done (ends the window), else toggle pause and refresh.
  void press_action();
  // The Retry button: request a retry, cancel the engine side, end the window.
  void press_retry();
  // Closing the window (close button, system menu, Alt+F4, q): cancel and end, no question.
  void close();
  // Closing while the work behind the window may still write (the program is to end after
  // it): cancel, show "Đang dừng...", and end once the channel has closed (the run's last
  // state save is done) or bound has passed, whichever comes first; ticks go on meanwhile
  // and the buttons do nothing. A second call can only bring the end closer.
  void stop_then_close(std::chrono::milliseconds bound);
  // The face could not be made: cancel; the outcome stays empty.
  void creation_failed();
  // Ends the window with no request and no cancel, as the closing of the channel does
  // with keep_open false; for a face that cannot wait for the user.
  void finish();

  // Whether a way out has been taken (destroy() has been called on the surface).
  bool ended() const { return ended_; }
  ProgressOutcome outcome() const { return outcome_; }
  const ProgressModel& model() const { return model_; }
  const EngineControls& controls() const { return controls_; }
  // The last view written by a refresh.
  const ProgressView& shown() const { return shown_; }
  const std::optional<RateLog>& rate_log() const { return rate_log_; }
  // Whether stop_then_close has been asked.
  bool stopping() const { return model_.stopping; }
  // Whether the last tick found the channel closed.
  bool channel_closed() const { return channel_closed_; }
  // Hands the receiving end back (the window then has none), so that the caller can wait
  // for the run behind it to end before starting another over the same folder.
  EventReceiver release_receiver() { return std::move(receiver_); }

 private:
  void end_window();

  ProgressModel model_;
  EventReceiver receiver_;
  EngineControls controls_;
  bool keep_open_;
  std::optional<RateLog> rate_log_;
  ProgressSurface& surface_;
  Clock clock_;

  std::array<TextCell, CELL_COUNT> cells_;
  int32_t last_bar_position_ = -1;
  std::optional<std::pair<TaskbarMark, uint32_t>> last_taskbar_;
  std::optional<MonotonicInstant> stop_deadline_;
  bool saw_terminal_ = false;
  bool retry_enabled_ = true;  // a fresh Retry button is enabled
  ProgressView shown_;
  bool channel_closed_ = false;
  bool ended_ = false;
  ProgressOutcome outcome_;
};

}  // namespace tavlo
