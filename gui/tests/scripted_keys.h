// Keys for the terminal face's tests: poll() hands out what the test queued, one at a time.
#pragma once

#include <deque>
#include <optional>

#include "gui/console/terminal.h"

namespace tavlo::console {

struct ScriptedKeys : KeySource {
  std::optional<char> poll() override {
    if (pending.empty()) return std::nullopt;
    char c = pending.front();
    pending.pop_front();
    return c;
  }
  std::deque<char> pending;
};

}  // namespace tavlo::console
