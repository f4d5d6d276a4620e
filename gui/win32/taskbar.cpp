/*
 * Mirrors progress onto the taskbar button through a COM interface held for the object's lifetime.
 * If that interface cannot be had, list_ stays null and show only records its arguments. The
 * record lets button_created repeat the last state once the shell has made a button.
 */
#include "gui/win32/taskbar.h"

#include <objbase.h>
#include <shobjidl.h>

namespace tavlo::win32 {

TaskbarButton::TaskbarButton() {
  void* list = nullptr;
  if (FAILED(CoCreateInstance(CLSID_TaskbarList, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskbarList3, &list)) || !list)
    return;
  list_ = static_cast<ITaskbarList3*>(list);
  if (FAILED(list_->HrInit())) {
    list_->Release();
    list_ = nullptr;
  }
}

TaskbarButton::~TaskbarButton() {
  if (list_) list_->Release();
}

void TaskbarButton::show(HWND window, TaskbarMark mark, uint32_t position) {
  // Stored before the early return, so a state set too soon is not lost.
  mark_ = mark;
  position_ = position;
  if (!list_ || !window) return;
  TBPFLAG flag = TBPF_NORMAL;
  switch (mark) {
    case TaskbarMark::None: list_->SetProgressState(window, TBPF_NOPROGRESS); return;
    case TaskbarMark::Normal: flag = TBPF_NORMAL; break;
    case TaskbarMark::Paused: flag = TBPF_PAUSED; break;
    case TaskbarMark::Error: flag = TBPF_ERROR; break;
  }
  // The value first: it would switch a button without a bar back to the normal state.
  list_->SetProgressValue(window, position, BAR_SCALE);
  list_->SetProgressState(window, flag);
}

void TaskbarButton::button_created(HWND window) { show(window, mark_, position_); }

UINT TaskbarButton::created_message() {
  // Registered once; the system gives the same number for the same string.
  static const UINT message = RegisterWindowMessageW(L"TaskbarButtonCreated");
  return message;
}

void flash_unless_in_front(HWND window) {
  // FLASHW_TIMERNOFG would otherwise start flashing a window the user already sees.
  if (!window || GetForegroundWindow() == window) return;
  FLASHWINFO flash{};
  flash.cbSize = sizeof flash;
  flash.hwnd = window;
  flash.dwFlags = FLASHW_TRAY | FLASHW_TIMERNOFG;
  FlashWindowEx(&flash);
}

}  // namespace tavlo::win32
