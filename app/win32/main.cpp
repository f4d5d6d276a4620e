// The Windows program's entry: runs the startup sequence with the real windows and shows
// its one error box.
#include <windows.h>

#include "core/platform/win32_text.h"
#include "app/run.h"
#include "gui/win32/win32_ui.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  // Load system DLLs only from System32: the program is often started from a Downloads
  // folder where a planted DLL could otherwise be picked up. Looked up at run time since
  // Windows 7 without KB2533623 lacks the function.
  using SetDirs = BOOL(WINAPI*)(DWORD);
  if (auto set_dirs = reinterpret_cast<SetDirs>(
          reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetDefaultDllDirectories"))))
    set_dirs(LOAD_LIBRARY_SEARCH_SYSTEM32);
  tavlo::win32::WindowsUi ui;
  if (auto ended = tavlo::run(ui); !ended) {
    std::wstring text = tavlo::platform::to_wide(tavlo::startup_error_text(ended.error()));
    std::wstring caption = tavlo::platform::to_wide(tavlo::ERROR_BOX_CAPTION);
    MessageBoxW(nullptr, text.c_str(), caption.c_str(), MB_ICONERROR | MB_OK);
  }
  return 0;
}
