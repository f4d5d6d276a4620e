#include <windows.h>
#include <conio.h>

#include "gui/console/terminal.h"
#include "core/platform/platform.h"

namespace tavlo::console {

bool stdout_is_terminal() { return platform::is_terminal(platform::StdStream::Out); }

bool stdin_is_interactive() { return platform::is_terminal(platform::StdStream::In); }

int terminal_columns() {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) return 0;
  // The visible window, not the buffer, which is often far wider than what shows.
  const int width = info.srWindow.Right - info.srWindow.Left + 1;
  return width > 0 ? width : 0;
}

Utf8Console::Utf8Console() {
  const UINT current = GetConsoleOutputCP();
  if (current != 0 && current != CP_UTF8 && SetConsoleOutputCP(CP_UTF8)) previous_ = current;
}

Utf8Console::~Utf8Console() {
  if (previous_ != 0) SetConsoleOutputCP(previous_);
}

namespace {

class ConioKeys final : public KeySource {
 public:
  std::optional<char> poll() override {
    while (_kbhit()) {
      int c = _getch();
      if (c == 0 || c == 0xE0) {
        // A function or arrow key: its second code follows; neither is a key we use.
        if (_kbhit()) (void)_getch();
        continue;
      }
      return static_cast<char>(c);
    }
    return std::nullopt;
  }
};

}  // namespace

std::unique_ptr<KeySource> open_stdin_keys() {
  if (!stdin_is_interactive()) return nullptr;
  return std::make_unique<ConioKeys>();
}

}  // namespace tavlo::console
