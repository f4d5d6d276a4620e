// Helpers shared by the Windows faces: DPI and scaling, the message font, text at the
// Win32 boundary, and the message loop.
#pragma once

#include <windows.h>

#include <string>

namespace tavlo::win32 {

// Logical pixels per inch of the screen; 96 when unavailable or not positive.
int screen_dpi();
// A length in 96-DPI units at dpi, rounded to nearest: (v * dpi + 48) / 96.
inline int scale(int v, int dpi) { return (v * dpi + 48) / 96; }
// The system's message font (non-client metrics), or nullptr.
HFONT make_message_font();
// A child control at 96-DPI geometry, with WS_CHILD | WS_VISIBLE added and the font set
// when there is one.
HWND make_control(HWND parent, const wchar_t* cls, const std::string& text, DWORD style, int x, int y, int w, int h,
                  int id, HFONT font, int dpi);
// A window's text as UTF-8, up to its first NUL; unpaired surrogates become U+FFFD.
std::string window_text(HWND hwnd);
// The first visible, enabled control of window with WS_TABSTOP, in creation order, or nullptr.
HWND first_tab_stop(HWND window);
// Keeps the keyboard with the controls of a top-level window across deactivation (a
// message box, Alt+Tab): call it for WM_ACTIVATE. On deactivation it notes the focused
// control in saved; on activation it gives the focus back to it (or to the first tab stop)
// and returns true: the message is then handled, since DefWindowProcW would give the focus
// to the frame, where typing goes nowhere.
bool keep_focus_on_activate(HWND window, WPARAM wparam, HWND& saved);
// Runs the message loop of one window until WM_QUIT; dialog keys (Tab, Enter, Esc, Space)
// go through IsDialogMessageW while the window exists.
void run_message_loop(HWND hwnd);

}  // namespace tavlo::win32
