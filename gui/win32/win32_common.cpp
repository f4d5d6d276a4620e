/*
 * Shared helpers for the windows: DPI, message font, child controls, text reading, keyboard focus
 * and the message loop. Controls are made from 96-DPI coordinates and UTF-8 text. The focus helper
 * and the loop work together: one restores the focused control on activation, the other gives Tab,
 * Enter and Esc their dialog meaning.
 */
#include "gui/win32/win32_common.h"

#include <vector>

#include "core/platform/win32_text.h"

namespace tavlo::win32 {

int screen_dpi() {
  HDC dc = GetDC(nullptr);
  if (!dc) return 96;
  int dpi = GetDeviceCaps(dc, LOGPIXELSX);
  ReleaseDC(nullptr, dc);
  return dpi > 0 ? dpi : 96;
}

HFONT make_message_font() {
  NONCLIENTMETRICSW metrics{};
  // The full structure (with iPaddedBorderWidth) of Windows Vista and later.
  static_assert(sizeof metrics == 504, "NONCLIENTMETRICSW is 504 bytes");
  metrics.cbSize = sizeof metrics;
  if (!SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0)) return nullptr;
  return CreateFontIndirectW(&metrics.lfMessageFont);
}

HWND make_control(HWND parent, const wchar_t* cls, const std::string& text, DWORD style, int x, int y, int w, int h,
                  int id, HFONT font, int dpi) {
  std::wstring wide = platform::to_wide(text);
  HWND hwnd =
      CreateWindowExW(0, cls, wide.c_str(), WS_CHILD | WS_VISIBLE | style, scale(x, dpi), scale(y, dpi), scale(w, dpi),
                      scale(h, dpi), parent, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), nullptr, nullptr);
  if (hwnd && font) SendMessageW(hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
  return hwnd;
}

std::string window_text(HWND hwnd) {
  int len = GetWindowTextLengthW(hwnd);
  if (len < 1) return {};
  // One unit more than the length, for the terminating NUL.
  std::vector<wchar_t> buf(static_cast<size_t>(len) + 1, L'\0');
  GetWindowTextW(hwnd, buf.data(), len + 1);
  return platform::to_utf8(std::wstring(buf.data()));  // stops at the first NUL
}

HWND first_tab_stop(HWND window) {
  for (HWND c = GetWindow(window, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
    const LONG_PTR style = GetWindowLongPtrW(c, GWL_STYLE);
    if ((style & WS_TABSTOP) && IsWindowVisible(c) && IsWindowEnabled(c)) return c;
  }
  return nullptr;
}

bool keep_focus_on_activate(HWND window, WPARAM wparam, HWND& saved) {
  // On deactivation the focus is only noted, and false lets the default handling go on.
  if (LOWORD(wparam) == WA_INACTIVE) {
    HWND focused = GetFocus();
    if (focused && IsChild(window, focused)) saved = focused;
    return false;
  }
  // The saved control may have been destroyed or disabled meanwhile; then the first usable tab
  // stop takes the keyboard.
  HWND target = saved && IsWindow(saved) && IsWindowEnabled(saved) ? saved : first_tab_stop(window);
  if (!target) return false;
  SetFocus(target);
  return true;
}

void run_message_loop(HWND hwnd) {
  MSG msg;
  // Stops on WM_QUIT (0) and on an error (-1).
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    // IsDialogMessageW dispatches what it handles, so doing it again would deliver the message
    // twice. The window can be gone before WM_QUIT arrives, hence the IsWindow test.
    if (IsWindow(hwnd) && IsDialogMessageW(hwnd, &msg)) continue;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

}  // namespace tavlo::win32
