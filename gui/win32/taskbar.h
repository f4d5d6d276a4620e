// The taskbar button's copy of the progress bar (ITaskbarList3, Windows 7 and later) and
// the flash that calls the user back. Whatever fails on the way (no interface, no button
// yet, an older shell) is ignored: the window itself shows everything.
#pragma once

#include <windows.h>

#include <cstdint>

#include "gui/progress_model.h"

struct ITaskbarList3;

namespace tavlo::win32 {

class TaskbarButton {
 public:
  // Needs COM on the calling thread; without it the button is simply left alone.
  TaskbarButton();
  ~TaskbarButton();
  TaskbarButton(const TaskbarButton&) = delete;
  TaskbarButton& operator=(const TaskbarButton&) = delete;

  // Shows mark and position (0 to BAR_SCALE) on window's button, and remembers them.
  void show(HWND window, TaskbarMark mark, uint32_t position);
  // The shell has (re)made the button (its "TaskbarButtonCreated" message): show again.
  void button_created(HWND window);
  // The message the shell sends once the button exists.
  static UINT created_message();

 private:
  ITaskbarList3* list_ = nullptr;
  TaskbarMark mark_ = TaskbarMark::None;
  uint32_t position_ = 0;
};

// Flashes window's taskbar button until the window comes to the front, unless it is there.
void flash_unless_in_front(HWND window);

}  // namespace tavlo::win32
