#include "gui/console/console_progress.h"

#include <array>
#include <iostream>
#include <thread>

#include "gui/texts.h"
#include "core/platform/platform.h"
#include "core/util/text.h"

namespace tavlo::console {

namespace {

constexpr int DEFAULT_COLUMNS = 80;
constexpr int WIDE_BAR = 20;
constexpr int NARROW_BAR = 10;

// Decodes one UTF-8 sequence at s[i]; invalid bytes count as one character each.
uint32_t next_code_point(const std::string& s, size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  uint32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1Fu) : len == 3 ? (b0 & 0x0Fu) : (b0 & 0x07u);
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3Fu);
  }
  i += len;
  return cp;
}

int columns_of(uint32_t cp) {
  struct Range {
    uint32_t first, last;
  };
  static constexpr std::array<Range, 5> combining = {{
      {0x0300, 0x036F},
      {0x1AB0, 0x1AFF},
      {0x1DC0, 0x1DFF},
      {0x20D0, 0x20FF},
      {0xFE20, 0xFE2F},
  }};
  static constexpr std::array<Range, 10> wide = {{
      {0x1100, 0x115F},
      {0x2E80, 0x303E},
      {0x3041, 0xA4CF},
      {0xAC00, 0xD7A3},
      {0xF900, 0xFAFF},
      {0xFE30, 0xFE4F},
      {0xFF00, 0xFF60},
      {0xFFE0, 0xFFE6},
      {0x1F300, 0x1FAFF},
      {0x20000, 0x3FFFD},
  }};
  if (cp < 0x20 || cp == 0x7F) return 0;
  for (const Range& r : combining)
    if (cp >= r.first && cp <= r.last) return 0;
  for (const Range& r : wide)
    if (cp >= r.first && cp <= r.last) return 2;
  return 1;
}

std::string cut_to_columns(const std::string& text, int max_columns) {
  if (max_columns <= 0 || display_columns(text) <= max_columns) return text;
  const int budget = max_columns > 3 ? max_columns - 3 : 0;
  int used = 0;
  size_t i = 0;
  size_t keep = 0;
  while (i < text.size()) {
    size_t start = i;
    const int w = columns_of(next_code_point(text, i));
    if (used + w > budget) {
      i = start;
      break;
    }
    used += w;
    keep = i;
  }
  return text.substr(0, keep) + std::string(static_cast<size_t>(max_columns < 3 ? max_columns : 3), '.');
}

// Holds what the window asks to draw; the loop decides when a line is written.
class ConsoleSurface final : public ProgressSurface {
 public:
  void set_text(CellId cell, const std::string& text) override {
    (void)cell;
    (void)text;
    dirty = true;
  }
  void set_retry_enabled(bool) override { dirty = true; }
  void set_bar_position(int32_t) override { dirty = true; }
  void destroy() override { destroyed = true; }

  bool dirty = false;
  bool destroyed = false;
};

class ConsoleFace {
 public:
  ConsoleFace(const ConsoleIo& io, ConsoleSurface& surface) : io_(io), surface_(surface) {}

  // Writes the line when the rules say so; final forces out what is not shown yet and
  // ends a terminal line.
  void present(const ProgressWindow& w, bool final) {
    const ProgressView& v = w.shown();
    if (io_.tty) {
      if (surface_.dirty || final || !printed_any_) draw_tty(v, w);
      if (final) *io_.out << '\n';
    } else {
      const MonotonicInstant now = io_.clock();
      const Phase phase = w.model().phase;
      const bool due = final || !printed_any_ || phase != printed_phase_ || now - last_print_ >= io_.plain_period;
      if ((surface_.dirty || !printed_any_) && due) {
        *io_.out << console_line(v, WIDE_BAR, 0, show_keys(w)) << '\n';
        last_print_ = now;
        printed_phase_ = phase;
        printed_any_ = true;
        surface_.dirty = false;
      }
    }
    io_.out->flush();
  }

 private:
  bool show_keys(const ProgressWindow& w) const { return io_.keys != nullptr && w.model().phase != Phase::Done; }

  void draw_tty(const ProgressView& v, const ProgressWindow& w) {
    int cols = io_.columns ? io_.columns() : 0;
    if (cols <= 0) cols = DEFAULT_COLUMNS;
    // One column short of the edge: writing the last column wraps on some consoles.
    const int max = cols - 1;
    const int bar = cols >= 120 ? WIDE_BAR : NARROW_BAR;
    std::string line = console_line(v, bar, max, show_keys(w));
    const int width = display_columns(line);
    if (width < last_width_) line.append(static_cast<size_t>(last_width_ - width), ' ');
    *io_.out << '\r' << line;
    last_width_ = width;
    surface_.dirty = false;
    printed_any_ = true;
  }

  const ConsoleIo& io_;
  ConsoleSurface& surface_;
  bool printed_any_ = false;
  Phase printed_phase_ = Phase::Downloading;
  MonotonicInstant last_print_{};
  int last_width_ = 0;
};

volatile std::sig_atomic_t g_interrupted = 0;

void on_interrupt(int) { g_interrupted = 1; }

// Takes Ctrl-C (and termination requests) as q while the face runs, so the terminal's
// modes are restored and the engine side is cancelled the ordinary way.
class InterruptGuard {
 public:
  InterruptGuard() {
    g_interrupted = 0;
    previous_ = platform::on_interrupt(on_interrupt);
  }
  ~InterruptGuard() { platform::restore_interrupt(previous_); }
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;

 private:
  platform::InterruptHandlers previous_;
};

}  // namespace

std::string console_line(const ProgressView& v, int bar_width, int max_columns, bool show_keys) {
  const auto filled =
      static_cast<int>(static_cast<uint64_t>(v.bar_position) * static_cast<uint64_t>(bar_width) / BAR_SCALE);
  std::string figures = "[";
  figures.append(static_cast<size_t>(filled), '#');
  figures.append(static_cast<size_t>(bar_width - filled), '-');
  // The count is of what this run fetches, as the percent is: after a resume the install's
  // total is more than the run fetches, and "138 MB / 254 MB 100%" would read as a loss.
  figures += "] " + v.downloaded + " / " + v.run_total + " " + v.percent + " | " + v.speed + " | " + v.time_left;
  std::string keys;
  if (show_keys) {
    keys = " | p: " + v.action_label;
    if (v.retry_enabled) keys += std::string(", r: ") + texts::RETRY;
  }
  // The title and the status carry outside text (product name, paths, server answers).
  const std::string title = to_terminal_text(v.title);
  const std::string status = " | " + to_terminal_text(v.status);

  // On a narrow terminal the key hints go first (the hint line above has them), then the
  // title, so that the figures and the start of the status stay in view.
  std::string line = title + " " + figures + keys + status;
  if (max_columns <= 0 || display_columns(line) <= max_columns) return line;
  line = title + " " + figures + status;
  if (display_columns(line) <= max_columns) return line;
  return cut_to_columns(figures + status, max_columns);
}

int display_columns(const std::string& text) {
  int cols = 0;
  size_t i = 0;
  while (i < text.size()) cols += columns_of(next_code_point(text, i));
  return cols;
}

ConsoleProgressResult run_console_progress(ProgressModel model, EventReceiver receiver, EngineControls controls,
                                           bool keep_open, std::optional<RateLog> rate_log, const ConsoleIo& io) {
  ConsoleSurface surface;
  ConsoleFace face(io, surface);
  ProgressWindow w(std::move(model), std::move(receiver), std::move(controls), keep_open, std::move(rate_log), surface,
                   io.clock);

  if (io.keys) *io.out << texts::KEY_HINT << '\n';
  if (!w.model().install_dir_text.empty()) *io.out << to_terminal_text(w.model().view().install_line) << '\n';
  w.refresh();
  face.present(w, false);

  while (!w.ended()) {
    while (!w.ended() && io.keys) {
      auto key = io.keys->poll();
      if (!key) break;
      switch (*key) {
        case 'p':
        case 'P':
          // The action button outside Done; a terminal has nothing to play.
          if (w.model().phase != Phase::Done) w.press_action();
          break;
        case 'r':
        case 'R':
          if (w.shown().retry_enabled) w.press_retry();
          break;
        case 'q':
        case 'Q': w.close(); break;
        default: break;
      }
    }
    if (!w.ended() && io.interrupted && *io.interrupted) w.close();
    if (w.ended()) break;

    w.tick();
    if (!w.ended() && w.channel_closed()) {
      // Nothing will change any more; stay only while the user has a choice to make.
      const bool can_choose = io.keys != nullptr && w.shown().retry_enabled;
      if (!can_choose) w.finish();
    }
    if (w.ended()) break;
    face.present(w, false);
    io.sleep(io.tick_period);
  }
  face.present(w, true);
  return ConsoleProgressResult{w.outcome(), w.model()};
}

ConsoleIo terminal_io(KeySource* keys) {
  ConsoleIo io;
  io.out = &std::cout;
  io.tty = stdout_is_terminal();
  io.columns = [] { return terminal_columns(); };
  io.keys = keys;
  io.clock = [] { return std::chrono::steady_clock::now(); };
  io.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  return io;
}

ConsoleProgressResult run_console_progress(ProgressModel model, EventReceiver receiver, EngineControls controls,
                                           bool keep_open) {
  const MonotonicInstant opened = std::chrono::steady_clock::now();
  std::optional<RateLog> log = RateLog::open_from_environment(opened);
  InterruptGuard interrupts;
  std::unique_ptr<KeySource> keys = open_stdin_keys();

  ConsoleIo io = terminal_io(keys.get());
  io.interrupted = &g_interrupted;
  return run_console_progress(std::move(model), std::move(receiver), std::move(controls), keep_open, std::move(log),
                              io);
}

}  // namespace tavlo::console
