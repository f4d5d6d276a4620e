/*
 * Asks the system about the terminal and reads single keys from stdin without waiting.
 * open_stdin_keys saves the terminal's modes, changes them and hands the saved copy to a
 * TermiosKeys, whose destructor puts them back. The modes belong to the terminal and outlive the
 * process, so that object has to be destroyed before exit.
 */
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "gui/console/terminal.h"
#include "core/platform/platform.h"

namespace tavlo::console {

bool stdout_is_terminal() { return platform::is_terminal(platform::StdStream::Out); }

bool stdin_is_interactive() {
  if (!platform::is_terminal(platform::StdStream::In)) return false;
  // A background job that touched the terminal's modes or read from it would be stopped.
  return tcgetpgrp(STDIN_FILENO) == getpgrp();
}

int terminal_columns() {
  winsize ws{};
  // The call can succeed with a width of 0; that also counts as unknown.
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 0;
}

Utf8Console::Utf8Console() = default;
Utf8Console::~Utf8Console() = default;

namespace {

class TermiosKeys final : public KeySource {
 public:
  explicit TermiosKeys(const termios& saved) : saved_(saved) {}
  ~TermiosKeys() override { tcsetattr(STDIN_FILENO, TCSANOW, &saved_); }
  TermiosKeys(const TermiosKeys&) = delete;
  TermiosKeys& operator=(const TermiosKeys&) = delete;

  std::optional<char> poll() override {
    while (true) {
      pollfd p{STDIN_FILENO, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN)) return std::nullopt;
      char c = 0;
      if (read(STDIN_FILENO, &c, 1) != 1) return std::nullopt;
      if (c == '\x1b') {
        skip_escape_sequence();
        continue;
      }
      return c;
    }
  }

 private:
  // Arrow keys and the like arrive as ESC [ ... final byte; drop what is already queued.
  static void skip_escape_sequence() {
    char c = 0;
    pollfd p{STDIN_FILENO, POLLIN, 0};
    while (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) && read(STDIN_FILENO, &c, 1) == 1) {
      // For ESC [ 3 ~ the '[' and '3' are passed over and '~' ends the skip; '[' and 'O' lie in
      // the final-byte range but only introduce a sequence.
      if (c >= 0x40 && c <= 0x7e && c != '[' && c != 'O') return;
    }
  }

  termios saved_;
};

}  // namespace

std::unique_ptr<KeySource> open_stdin_keys() {
  if (!stdin_is_interactive()) return nullptr;
  termios saved{};
  if (tcgetattr(STDIN_FILENO, &saved) != 0) return nullptr;
  termios raw = saved;
  // ISIG is left set, which is why Ctrl-C still raises its signal.
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  raw.c_cc[VMIN] = 0;
  raw.c_cc[VTIME] = 0;
  if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) return nullptr;
  return std::make_unique<TermiosKeys>(saved);
}

}  // namespace tavlo::console
