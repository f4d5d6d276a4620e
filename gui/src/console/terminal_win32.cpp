#include <conio.h>

#include "gui/console/terminal.h"
#include "platform/platform.h"

namespace tavlo::console {

bool stdout_is_terminal() { return platform::is_terminal(platform::StdStream::Out); }

bool stdin_is_interactive() { return platform::is_terminal(platform::StdStream::In); }

// The console's width needs the console API; the classic 80 columns are assumed instead.
int terminal_columns() { return 0; }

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
