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
// Columns of the terminal on stdout; 0 when unknown.
int terminal_columns();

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
