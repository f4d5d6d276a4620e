#include "gui/console/console_ui.h"

#include <iostream>
#include <memory>
#include <thread>

#include "gui/console/terminal.h"
#include "gui/rate_log.h"

namespace tavlo::console {

namespace {

volatile std::sig_atomic_t g_interrupts = 0;

void on_interrupt(int) { g_interrupts = g_interrupts + 1; }

}  // namespace

InterruptCounter::InterruptCounter() {
  g_interrupts = 0;
  previous_ = platform::on_interrupt(on_interrupt);
}

InterruptCounter::~InterruptCounter() { platform::restore_interrupt(previous_); }

const volatile std::sig_atomic_t* InterruptCounter::count() const { return &g_interrupts; }

ConsoleUi::ConsoleUi(const volatile std::sig_atomic_t* interrupts, std::optional<ConsoleIo> io,
                     std::chrono::milliseconds close_poll)
    : interrupts_(interrupts), io_(std::move(io)), close_poll_(close_poll) {}

std::optional<std::string> ConsoleUi::pick_install_folder(const std::string& default_text) {
  (void)default_text;
  return std::nullopt;
}

bool ConsoleUi::take_events(EventReceiver& events, const EventSender* relay, EngineRunRecord* record) {
  EngineEvent e;
  EventReceiver::Status status;
  while ((status = events.try_recv(e)) == EventReceiver::Status::Received) {
    if (record) {
      if (const auto* failed = std::get_if<event::FileFailed>(&e)) {
        record->failed.emplace_back(failed->path, failed->error);
      } else if (is_terminal(e)) {
        record->terminal = e;
      }
    }
    if (relay) relay->send(std::move(e));
  }
  return status != EventReceiver::Status::Closed;
}

ProgressOutcome ConsoleUi::run_progress_window(ProgressModel model, EventReceiver& events, EngineControls controls,
                                               bool keep_open) {
  EngineRunRecord* record = nullptr;
  if (keep_open) {
    last_engine_run_ = EngineRunRecord{};
    record = &*last_engine_run_;
  }

  ProgressOutcome outcome;
  if (interrupted()) {
    controls.cancel();  // Ctrl-C came before this window: as q at once
  } else {
    // The display reads a channel of its own, fed from the run's channel on this thread
    // before each of its ticks, so that the run's channel stays here to be waited on and
    // every event passes through the record.
    EventChannel relay = EventChannel::make();
    bool relay_open = true;
    auto feed = [&] {
      if (relay_open && !take_events(events, &relay.sender, record)) {
        relay.sender.release();
        relay_open = false;
      }
    };

    ConsoleIo io;
    std::unique_ptr<KeySource> keys;
    std::optional<RateLog> rate_log;
    if (io_) {
      io = *io_;
    } else {
      rate_log = RateLog::open_from_environment(std::chrono::steady_clock::now());
      keys = open_stdin_keys();
      io = terminal_io(keys.get());
    }
    io.interrupted = interrupts_;
    auto wait = io.sleep;
    // On the real terminal a tick's wait ends early when the run's channel closes, so the
    // display ends with the run instead of up to a tick later.
    const bool wake_on_close = !io_;
    io.sleep = [&](std::chrono::milliseconds d) {
      if (wake_on_close && relay_open)
        events.wait_closed_for(d);
      else
        wait(d);
      feed();
    };
    feed();
    auto shown =
        run_console_progress(std::move(model), std::move(relay.receiver), controls, keep_open, std::move(rate_log), io);
    outcome.retry_requested = shown.outcome.retry_requested;
  }

  // The run behind the window saves its progress last; wait for that unless Ctrl-C comes
  // again.
  const std::sig_atomic_t seen = interrupts_ ? *interrupts_ : 0;
  while (take_events(events, nullptr, record)) {
    if (interrupts_ && *interrupts_ != seen) break;
    std::this_thread::sleep_for(close_poll_);
  }
  return outcome;
}

}  // namespace tavlo::console
