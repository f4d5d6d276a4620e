// Finding the window of the process that holds the install folder, for a second start of
// the program on the same folder.
#include <windows.h>

#include <chrono>
#include <thread>

#include "gui/win32/win32_ui.h"

namespace tavlo::win32 {

namespace {

constexpr wchar_t PROGRESS_CLASS_NAME[] = L"TavloProgressWnd";
constexpr auto HOLDER_WAIT = std::chrono::seconds(5);
constexpr auto HOLDER_POLL = std::chrono::milliseconds(100);

struct Search {
  DWORD process = 0;
  HWND found = nullptr;
};

BOOL CALLBACK match_window(HWND hwnd, LPARAM param) {
  auto* search = reinterpret_cast<Search*>(param);
  DWORD owner = 0;
  GetWindowThreadProcessId(hwnd, &owner);
  wchar_t cls[64] = {};
  if (owner != search->process || !GetClassNameW(hwnd, cls, 64) || lstrcmpW(cls, PROGRESS_CLASS_NAME) != 0) return TRUE;
  search->found = hwnd;
  return FALSE;
}

HWND holder_window(uint32_t holder) {
  Search search{static_cast<DWORD>(holder), nullptr};
  EnumWindows(match_window, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

}  // namespace

bool bring_holder_forward(uint32_t holder) {
  if (holder == 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + HOLDER_WAIT;
  HWND window = holder_window(holder);
  while (!window && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(HOLDER_POLL);
    window = holder_window(holder);
  }
  if (!window) return false;
  if (IsIconic(window)) ShowWindow(window, SW_RESTORE);
  // A program the user has just started may give the foreground away.
  SetForegroundWindow(window);
  return true;
}

}  // namespace tavlo::win32
