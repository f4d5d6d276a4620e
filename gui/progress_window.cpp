#include "gui/progress_window.h"

namespace tavlo {

ProgressWindow::ProgressWindow(ProgressModel model, EventReceiver receiver, EngineControls controls, bool keep_open,
                               std::optional<RateLog> rate_log, ProgressSurface& surface, Clock clock)
    : model_(std::move(model)),
      receiver_(std::move(receiver)),
      controls_(std::move(controls)),
      keep_open_(keep_open),
      rate_log_(std::move(rate_log)),
      surface_(surface),
      clock_(std::move(clock)) {}

void ProgressWindow::refresh() {
  if (ended_) return;
  shown_ = model_.view();
  const std::string* texts[CELL_COUNT] = {
      &shown_.title, &shown_.status,    &shown_.downloaded,   &shown_.percent,      &shown_.total,
      &shown_.speed, &shown_.time_left, &shown_.action_label, &shown_.install_line,
  };
  for (size_t i = 0; i < CELL_COUNT; ++i) {
    if (cells_[i].update(*texts[i])) surface_.set_text(static_cast<CellId>(i), *texts[i]);
  }
  if (shown_.retry_enabled != retry_enabled_) {
    retry_enabled_ = shown_.retry_enabled;
    surface_.set_retry_enabled(retry_enabled_);
  }
  const auto bar = static_cast<int32_t>(shown_.bar_position);
  if (bar != last_bar_position_) {
    last_bar_position_ = bar;
    surface_.set_bar_position(bar);
  }
  const std::pair<TaskbarMark, uint32_t> taskbar{shown_.taskbar, shown_.bar_position};
  if (taskbar != last_taskbar_) {
    last_taskbar_ = taskbar;
    surface_.set_taskbar(taskbar.first, taskbar.second);
  }
  surface_.refreshed();
}

void ProgressWindow::tick() {
  if (ended_) return;
  bool changed = false;
  EngineEvent e;
  EventReceiver::Status status;
  bool run_ended = false;
  while ((status = receiver_.try_recv(e)) == EventReceiver::Status::Received) {
    if (rate_log_) rate_log_->log_event(e, clock_());
    model_.apply(e);
    changed = true;
    if (is_terminal(e)) run_ended = saw_terminal_ = true;
  }
  channel_closed_ = status == EventReceiver::Status::Closed;

  const MonotonicInstant now = clock_();
  model_.sample(now);
  if (rate_log_) rate_log_->write_row(now, model_.done_bytes, model_.samples.rate());
  if (changed || model_.phase == Phase::Downloading) refresh();
  const bool user_waited_for =
      model_.phase == Phase::Done || model_.phase == Phase::Failed || model_.phase == Phase::Aborted;
  if (run_ended && keep_open_ && !model_.stopping && user_waited_for) surface_.attention();
  const bool stop_over = model_.stopping && (channel_closed_ || now >= *stop_deadline_);
  if ((channel_closed_ && (!keep_open_ || !saw_terminal_)) || stop_over) end_window();
}

void ProgressWindow::press_action() {
  if (ended_ || model_.stopping) return;
  if (model_.phase == Phase::Done) {
    outcome_.play_requested = true;
    end_window();
    return;
  }
  // Never disabled: in Verifying and in the end phases it still toggles pause.
  if (!model_.paused) {
    model_.paused = true;
    controls_.pause();
  } else {
    model_.paused = false;
    controls_.resume();
  }
  refresh();
}

void ProgressWindow::press_retry() {
  if (ended_ || model_.stopping) return;
  outcome_.retry_requested = true;
  controls_.cancel();
  end_window();
}

void ProgressWindow::close() {
  if (ended_) return;
  controls_.cancel();
  end_window();
}

void ProgressWindow::stop_then_close(std::chrono::milliseconds bound) {
  if (ended_) return;
  controls_.cancel();
  const MonotonicInstant deadline = clock_() + bound;
  if (!stop_deadline_ || deadline < *stop_deadline_) stop_deadline_ = deadline;
  if (channel_closed_) return end_window();
  model_.stopping = true;
  refresh();
}

void ProgressWindow::creation_failed() {
  if (ended_) return;
  outcome_ = ProgressOutcome{};
  controls_.cancel();
  ended_ = true;
}

void ProgressWindow::finish() {
  if (ended_) return;
  end_window();
}

void ProgressWindow::end_window() {
  ended_ = true;
  surface_.destroy();
}

}  // namespace tavlo
