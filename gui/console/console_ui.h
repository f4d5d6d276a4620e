// The terminal face of the startup sequence (ui.h) for `tavlo install` and `tavlo verify`:
// each progress window is the terminal progress display, and Ctrl-C, when counted, counts
// as q from the start of the command to its end.
//
// A terminal cannot leave a window open for a button nobody will press: a window ends by
// itself when its run has ended, unless Retry is enabled and keys can be read (then r
// retries through run()'s own Retry path and q ends). There is no play from a terminal:
// the outcome never asks for it, so run() never starts the game.
//
// Every window waits, after the display has ended, until the channel of its run has
// closed: the run has then saved its progress for the last time, and the process may
// end. A second Ctrl-C stops that wait.
//
// The record of the last engine run (its terminal event and every failed file) tells the
// command how things ended, since run() itself returns nothing for a closed window.
#pragma once

#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gui/console/console_progress.h"
#include "core/platform/platform.h"
#include "gui/ui.h"

namespace tavlo::console {

// What one engine run (a keep_open window) sent that the command reports.
struct EngineRunRecord {
  std::optional<EngineEvent> terminal;                      // absent: the run never ended
  std::vector<std::pair<std::string, std::string>> failed;  // path and error of every FileFailed
  // True only when the run ended with Finished: every file is in place.
  bool complete() const { return terminal && std::holds_alternative<event::Finished>(*terminal); }
};

// Counts SIGINT and SIGTERM for its life instead of letting them end the process; the
// previous handlers come back afterwards. One at a time.
class InterruptCounter {
 public:
  InterruptCounter();
  ~InterruptCounter();
  InterruptCounter(const InterruptCounter&) = delete;
  InterruptCounter& operator=(const InterruptCounter&) = delete;
  // Non-zero once an interrupt has come; counts them.
  const volatile std::sig_atomic_t* count() const;

 private:
  platform::InterruptHandlers previous_;
};

class ConsoleUi final : public Ui {
 public:
  // interrupts: a counter of Ctrl-C (null: none). io: everything the display touches, for
  // tests (its sleep also feeds the display); absent: the real terminal, keys, clock and
  // the rate log of TAVLO_RATE_LOG.
  explicit ConsoleUi(const volatile std::sig_atomic_t* interrupts, std::optional<ConsoleIo> io = std::nullopt,
                     std::chrono::milliseconds close_poll = std::chrono::milliseconds(20));

  // The folder always comes with the settings; asked anyway, there is nobody to answer.
  std::optional<std::string> pick_install_folder(const std::string& default_text) override;
  ProgressOutcome run_progress_window(ProgressModel model, EventReceiver& events, EngineControls controls,
                                      bool keep_open) override;

  // The last engine run shown, or nothing when none was started.
  const std::optional<EngineRunRecord>& last_engine_run() const { return last_engine_run_; }
  // Whether Ctrl-C has come.
  bool interrupted() const { return interrupts_ != nullptr && *interrupts_ != 0; }
  bool stop_requested() const override { return interrupted(); }

 private:
  // Takes what the run has sent into the record; forwards it when relay is given. Returns
  // false once the run's channel has closed.
  bool take_events(EventReceiver& events, const EventSender* relay, EngineRunRecord* record);

  const volatile std::sig_atomic_t* interrupts_;
  std::optional<ConsoleIo> io_;
  std::chrono::milliseconds close_poll_;
  std::optional<EngineRunRecord> last_engine_run_;
};

}  // namespace tavlo::console
