// The folder picker window: a prompt, a text box, a browse button, OK and Cancel.
#include <windows.h>

#include <objbase.h>
#include <ole2.h>
#include <shlobj.h>

#include <vector>

#include "gui/picker.h"
#include "gui/texts.h"
#include "core/platform/win32_text.h"
#include "gui/win32/win32_common.h"
#include "gui/win32/win32_ui.h"

namespace tavlo::win32 {

namespace {

constexpr wchar_t PICKER_CLASS[] = L"TavloPickerWnd";
constexpr int ID_EDIT = 101;
constexpr int ID_BROWSE = 102;
constexpr DWORD PICKER_STYLE = WS_CAPTION | WS_SYSMENU;
// SHGetPathFromIDListW's buffer: the longest path Windows knows.
constexpr size_t BROWSE_PATH_UNITS = 32768;

// Lives on the stack of pick_install_folder and is reached from the window procedure through the
// window's user data. An absent result means cancelled; press_ok alone fills it.
struct PickerState {
  std::optional<std::string> result;
  HWND edit = nullptr;
  HFONT font = nullptr;
  HWND focused = nullptr;  // the control that had the keyboard when the window last lost it
};

// Null until WM_CREATE has stored the pointer. Windows sends some messages before that one, so
// callers test the result.
PickerState* state_of(HWND hwnd) { return reinterpret_cast<PickerState*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA)); }

void show_warning(HWND owner, const char* message) {
  std::wstring text = platform::to_wide(message);
  std::wstring caption = platform::to_wide(texts::PICKER_TITLE);
  MessageBoxW(owner, text.c_str(), caption.c_str(), MB_OK | MB_ICONWARNING);
}

// A refused path leaves the window open with its text, so the user can correct it. An accepted one
// is stored trimmed before the window goes.
void press_ok(HWND hwnd, PickerState& state) {
  std::string text = window_text(state.edit);
  PathCheck check = validate_install_path(text);
  if (check != PathCheck::Valid) {
    show_warning(hwnd, path_check_message(check));
    return;
  }
  state.result = trim_install_path(text);
  DestroyWindow(hwnd);
}

int CALLBACK browse_callback(HWND hwnd, UINT msg, LPARAM, LPARAM data) {
  // Opens the browser at the typed folder when it exists.
  if (msg == BFFM_INITIALIZED && data) SendMessageW(hwnd, BFFM_SETSELECTIONW, TRUE, data);
  return 0;
}

void press_browse(HWND hwnd, PickerState& state) {
  // The dialog gets a bare pointer into this string through lParam, so it must live until
  // SHBrowseForFolderW returns.
  std::wstring typed = platform::to_wide(window_text(state.edit));
  std::wstring title = platform::to_wide(texts::BROWSE_TITLE);
  BROWSEINFOW info{};
  info.hwndOwner = hwnd;
  info.lpszTitle = title.c_str();
  info.ulFlags = BIF_RETURNONLYFSDIRS | BIF_NEWDIALOGSTYLE;
  info.lpfn = browse_callback;
  info.lParam = reinterpret_cast<LPARAM>(typed.c_str());
  PIDLIST_ABSOLUTE item = SHBrowseForFolderW(&info);
  // Null when the user cancels the browser; the typed path then stays as it was.
  if (!item) return;
  std::vector<wchar_t> path(BROWSE_PATH_UNITS, L'\0');
  BOOL got = SHGetPathFromIDListW(item, path.data());
  // The shell hands over ownership of the item. Freeing it before got is tested covers both
  // outcomes.
  CoTaskMemFree(item);
  if (!got) return;
  std::wstring chosen = platform::to_wide(platform::to_utf8(std::wstring(path.data())));
  SetWindowTextW(state.edit, chosen.c_str());
}

// Coordinates are for 96 DPI in a client area 500 wide: the box ends at 12 + 424 = 436, the browse
// button spans 444 to 488, and 12 remain as the right margin. Creation order is also the Tab
// order: box, browse, OK, Cancel.
void create_controls(HWND hwnd, PickerState& state, int dpi) {
  HFONT f = state.font;
  make_control(hwnd, L"STATIC", texts::PICKER_PROMPT, 0, 12, 12, 476, 18, 0, f, dpi);
  state.edit =
      make_control(hwnd, L"EDIT", "", WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL, 12, 36, 424, 24, ID_EDIT, f, dpi);
  make_control(hwnd, L"BUTTON", "...", WS_TABSTOP, 444, 36, 44, 24, ID_BROWSE, f, dpi);
  // With the ids IDOK and IDCANCEL, IsDialogMessageW in the message loop turns Enter and Esc into
  // the same WM_COMMAND as a click.
  make_control(hwnd, L"BUTTON", "OK", WS_TABSTOP | BS_DEFPUSHBUTTON, 304, 72, 88, 28, IDOK, f, dpi);
  make_control(hwnd, L"BUTTON", "Cancel", WS_TABSTOP, 400, 72, 88, 28, IDCANCEL, f, dpi);
}

LRESULT CALLBACK picker_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  switch (msg) {
    case WM_CREATE: {
      auto* state = static_cast<PickerState*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(state));
      // The font must exist before the controls, which take it from the state as they are made.
      state->font = make_message_font();
      create_controls(hwnd, *state, screen_dpi());
      return 0;
    }
    case WM_COMMAND: {
      PickerState* state = state_of(hwnd);
      if (!state) break;
      switch (LOWORD(wparam)) {
        case IDOK: press_ok(hwnd, *state); return 0;
        case IDCANCEL:
          state->result.reset();
          DestroyWindow(hwnd);
          return 0;
        case ID_BROWSE: press_browse(hwnd, *state); return 0;
        default: break;
      }
      break;
    }
    // Returning 0 keeps DefWindowProcW from moving the focus to the window itself, which would
    // take it from the control just restored.
    case WM_ACTIVATE:
      if (PickerState* state = state_of(hwnd); state && keep_focus_on_activate(hwnd, wparam, state->focused)) return 0;
      break;
    // Leaves result absent, so the title bar's close button counts as Cancel.
    case WM_CLOSE: DestroyWindow(hwnd); return 0;
    case WM_DESTROY:
      if (PickerState* state = state_of(hwnd); state && state->font) {
        DeleteObject(state->font);
        state->font = nullptr;
      }
      // Ends run_message_loop, whichever way the window was closed.
      PostQuitMessage(0);
      return 0;
    default: break;
  }
  return DefWindowProcW(hwnd, msg, wparam, lparam);
}

}  // namespace

std::optional<std::string> pick_install_folder(const std::string& default_text) {
  // The new-style folder browser needs OLE initialized on this thread.
  HRESULT ole = OleInitialize(nullptr);
  HINSTANCE instance = GetModuleHandleW(nullptr);

  WNDCLASSW cls{};
  cls.lpfnWndProc = picker_proc;
  cls.hInstance = instance;
  cls.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  cls.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_BTNFACE + 1));
  cls.lpszClassName = PICKER_CLASS;
  RegisterClassW(&cls);  // already registered by an earlier picker: still usable

  const int dpi = screen_dpi();
  // This is the client area; AdjustWindowRect adds the caption and frame, so the controls keep
  // their full room.
  RECT rect{0, 0, scale(500, dpi), scale(112, dpi)};
  AdjustWindowRect(&rect, PICKER_STYLE, FALSE);

  PickerState state;
  std::wstring title = platform::to_wide(texts::PICKER_TITLE);
  HWND hwnd =
      CreateWindowExW(WS_EX_DLGMODALFRAME, PICKER_CLASS, title.c_str(), PICKER_STYLE, CW_USEDEFAULT, CW_USEDEFAULT,
                      rect.right - rect.left, rect.bottom - rect.top, nullptr, nullptr, instance, &state);
  if (hwnd) {
    // WM_CREATE has already run inside CreateWindowExW, so state.edit is set by now.
    std::wstring text = platform::to_wide(default_text);
    SetWindowTextW(state.edit, text.c_str());
    // Selects the whole default path, so that typing replaces it.
    SendMessageW(state.edit, EM_SETSEL, 0, -1);
    SetFocus(state.edit);
    ShowWindow(hwnd, SW_SHOW);
    UpdateWindow(hwnd);
    run_message_loop(hwnd);
  }
  // RPC_E_CHANGED_MODE means the thread already uses the other COM model and this call took no
  // reference, so there is none to give back.
  if (ole != RPC_E_CHANGED_MODE) OleUninitialize();
  return hwnd ? state.result : std::nullopt;
}

}  // namespace tavlo::win32
