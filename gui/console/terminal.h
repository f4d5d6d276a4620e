// The little a terminal face needs from the system: whether stdin/stdout are terminals,
// the terminal's width, and single key presses read without blocking or echo.
#pragma once

#include <memory>
#include <optional>

namespace tavlo::console {

bool stdout_is_terminal();
// True when stdin is a terminal this process may read keys from (on POSIX: in the
// foreground process group, so reading never stops the process).
bool stdin_is_interactive();
// Columns of the terminal on stdout (on Windows the console window's width); 0 when unknown.
int terminal_columns();

// For its life, the console this program writes to shows the UTF-8 text the program writes
// (Windows: output code page 65001, the one before put back at the end). POSIX terminals
// take the bytes as they come: nothing to do there.
class Utf8Console {
 public:
  Utf8Console();
  ~Utf8Console();
  Utf8Console(const Utf8Console&) = delete;
  Utf8Console& operator=(const Utf8Console&) = delete;

 private:
  unsigned previous_ = 0;  // the code page to put back; 0: none was changed
};

// Key presses, polled without blocking.
class KeySource {
 public:
  virtual ~KeySource() = default;
  // The next pending key, or nothing when none is waiting. Special keys are skipped.
  virtual std::optional<char> poll() = 0;
};

// Keys from stdin. On POSIX the terminal is put into non-canonical mode without echo for
// the object's life and restored afterwards; signals (Ctrl-C) keep working. Absent when
// stdin is not an interactive terminal.
std::unique_ptr<KeySource> open_stdin_keys();

}  // namespace tavlo::console
