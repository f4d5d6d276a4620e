// The Windows faces of the program: the folder picker and the progress window, each a
// real window with its own message loop on the calling (GUI) thread. The call blocks
// until the window is gone. Only Windows builds have them; WindowsUi is the startup
// sequence's face made of them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/engine/events.h"
#include "gui/progress_model.h"
#include "gui/progress_window.h"
#include "gui/ui.h"

namespace tavlo::win32 {

// Asks for the install folder, proposing default_text. The accepted text, trimmed; absent
// after Cancel, after closing the window, or when the window cannot be created.
std::optional<std::string> pick_install_folder(const std::string& default_text);

// Shows the progress of a verification pass (keep_open false: the window closes itself
// when the channel has closed) or of an engine run (keep_open true: it stays until the
// user acts). events stays the caller's: the window drains it while it is open and hands
// it back when it is gone, so that the caller can wait for the channel to close. When the
// window cannot be created, controls are cancelled and both flags are false.
ProgressOutcome run_progress_window(ProgressModel model, EventReceiver& events, EngineControls controls,
                                    bool keep_open);

// Brings the progress window of process holder to the front (restored when minimised),
// waiting a few seconds for it to appear: the holder shows none while it fetches the
// manifest or plans. False when no such window came.
bool bring_holder_forward(uint32_t holder);

class WindowsUi final : public Ui {
 public:
  std::optional<std::string> pick_install_folder(const std::string& default_text) override {
    return win32::pick_install_folder(default_text);
  }
  ProgressOutcome run_progress_window(ProgressModel model, EventReceiver& events, EngineControls controls,
                                      bool keep_open) override {
    return win32::run_progress_window(std::move(model), events, std::move(controls), keep_open);
  }
  bool show_folder_holder(uint32_t holder) override { return win32::bring_holder_forward(holder); }
};

}  // namespace tavlo::win32
