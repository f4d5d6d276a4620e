// The faces the startup sequence talks to: the Win32 windows (win32/win32_ui.h), the
// terminal (console/console_ui.h) and a test's scripted face all implement Ui, so the
// sequence runs the same way in each of them.
//
// Threads: every call happens on the calling thread (the GUI thread). The work shown runs
// on threads of its own and reaches the face only through its event channel and
// EngineControls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/engine/events.h"
#include "gui/progress_model.h"
#include "gui/progress_window.h"

namespace tavlo {

class Ui {
 public:
  virtual ~Ui() = default;
  // The install folder typed or browsed by the user (trimmed), or absent when cancelled.
  virtual std::optional<std::string> pick_install_folder(const std::string& default_text) = 0;
  // Shows progress until the window is gone. events stays the caller's: the window takes
  // events from it while open and leaves it in place, so the caller can wait for the
  // channel to close. keep_open false (verification pass): the window ends once the channel
  // has closed; true (engine run): it stays until the user acts. A face that cannot be made
  // cancels controls and returns no request.
  virtual ProgressOutcome run_progress_window(ProgressModel model, EventReceiver& events, EngineControls controls,
                                              bool keep_open) = 0;
  // Another process (holder: its id, 0 when unknown) holds the install folder. Returns
  // true when the face has shown the user that process (its window brought to the front),
  // so that this one can end without a word; false (the default) leaves the message to
  // the caller.
  virtual bool show_folder_holder(uint32_t holder) {
    (void)holder;
    return false;
  }
  // Whether the user has asked, outside any window, for the sequence to end (Ctrl-C in a
  // terminal). Asked from the calling thread while the sequence waits on a server; true
  // ends it quietly. The default: never.
  virtual bool stop_requested() const { return false; }
};

}  // namespace tavlo
