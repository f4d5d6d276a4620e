// The progress window: the Win32 face of ProgressWindow. It creates the controls at the
// 96-DPI layout scaled to the screen, forwards its 100 ms timer, its buttons and its close
// request to the platform-free logic, and copies what that logic asks onto the controls.
#include <windows.h>

#include <commctrl.h>

#include <array>
#include <chrono>

#include <objbase.h>

#include "core/platform/win32_text.h"
#include "gui/rate_log.h"
#include "gui/texts.h"
#include "gui/win32/taskbar.h"
#include "gui/win32/win32_common.h"
#include "gui/win32/win32_ui.h"

namespace tavlo::win32 {

namespace {

constexpr wchar_t WINDOW_CLASS_NAME[] = L"TavloProgressWnd";
constexpr DWORD PROGRESS_STYLE = WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
constexpr int ID_RETRY = 201;
constexpr int ID_ACTION = 202;
constexpr UINT_PTR TIMER_ID = 1;
constexpr WORD ICON_RESOURCE = 1;
// How long a closed window waits for its run to stop and save before the program ends.
constexpr std::chrono::milliseconds STOP_BOUND{10000};
// The same when Windows ends the session: it ends a program that takes longer than about
// five seconds to answer WM_ENDSESSION.
constexpr std::chrono::milliseconds SESSION_END_BOUND{4000};
constexpr DWORD SESSION_END_POLL_MS = 20;

class Win32Surface final : public ProgressSurface {
 public:
  void set_text(CellId cell, const std::string& text) override {
    HWND control = cells[static_cast<size_t>(cell)];
    if (!control) return;
    std::wstring wide = platform::to_wide(text);
    SetWindowTextW(control, wide.c_str());
  }
  void set_retry_enabled(bool enabled) override {
    if (!retry) return;
    // A disabled button cannot keep the keyboard: it passes to the action button.
    if (!enabled && GetFocus() == retry) SetFocus(cells[static_cast<size_t>(CellId::ActionLabel)]);
    EnableWindow(retry, enabled ? TRUE : FALSE);
  }
  void set_bar_position(int32_t position) override {
    if (bar) SendMessageW(bar, PBM_SETPOS, static_cast<WPARAM>(position), 0);
  }
  void set_taskbar(TaskbarMark mark, uint32_t position) override { taskbar.show(hwnd, mark, position); }
  void attention() override { flash_unless_in_front(hwnd); }
  void destroy() override {
    if (hwnd) DestroyWindow(hwnd);
  }

  void create_controls(HWND parent) {
    HFONT f = font;
    auto text = [&](CellId id, DWORD style, int x, int y, int w, int h) {
      cells[static_cast<size_t>(id)] = make_control(parent, L"STATIC", "", SS_NOPREFIX | style, x, y, w, h, 0, f, dpi);
    };
    auto label = [&](const char* s, int x, int y, int w) {
      make_control(parent, L"STATIC", s, SS_NOPREFIX, x, y, w, 20, 0, f, dpi);
    };
    text(CellId::Title, 0, 16, 14, 608, 20);
    text(CellId::Status, SS_ENDELLIPSIS, 16, 38, 608, 20);
    label(texts::PLEASE_WAIT, 16, 62, 608);
    bar = CreateWindowExW(0, PROGRESS_CLASSW, L"", WS_CHILD | WS_VISIBLE, scale(16, dpi), scale(90, dpi),
                          scale(608, dpi), scale(18, dpi), parent, nullptr, GetModuleHandleW(nullptr), nullptr);
    if (bar) SendMessageW(bar, PBM_SETRANGE32, 0, static_cast<LPARAM>(BAR_SCALE));
    label(texts::LABEL_DOWNLOADED, 16, 122, 150);
    text(CellId::Downloaded, 0, 171, 122, 150, 20);
    label(texts::LABEL_PERCENT, 330, 122, 160);
    text(CellId::Percent, 0, 495, 122, 129, 20);
    label(texts::LABEL_TOTAL, 16, 148, 150);
    text(CellId::Total, 0, 171, 148, 150, 20);
    label(texts::LABEL_SPEED, 330, 148, 160);
    text(CellId::Speed, 0, 495, 148, 129, 20);
    label(texts::LABEL_TIME_LEFT, 16, 174, 150);
    text(CellId::TimeLeft, 0, 171, 174, 150, 20);
    text(CellId::InstallLine, SS_ENDELLIPSIS, 16, 216, 408, 18);
    retry = make_control(parent, L"BUTTON", texts::RETRY, WS_TABSTOP, 432, 210, 90, 30, ID_RETRY, f, dpi);
    cells[static_cast<size_t>(CellId::ActionLabel)] =
        make_control(parent, L"BUTTON", "", WS_TABSTOP, 530, 210, 94, 30, ID_ACTION, f, dpi);
  }

  ProgressWindow* logic = nullptr;
  HWND hwnd = nullptr;
  HFONT font = nullptr;
  int dpi = 96;
  std::array<HWND, CELL_COUNT> cells{};
  HWND bar = nullptr;
  HWND retry = nullptr;
  HWND focused = nullptr;  // the control that had the keyboard when the window last lost it
  TaskbarButton taskbar;
};

// Windows ends the session once this returns: stop the run and wait, as long as Windows
// allows, for its last state save.
void end_session(Win32Surface& s) {
  s.logic->stop_then_close(SESSION_END_BOUND);
  while (!s.logic->ended()) {
    Sleep(SESSION_END_POLL_MS);
    s.logic->tick();
  }
}

Win32Surface* surface_of(HWND hwnd) { return reinterpret_cast<Win32Surface*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA)); }

LRESULT CALLBACK progress_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  Win32Surface* s = msg == WM_CREATE ? nullptr : surface_of(hwnd);
  switch (msg) {
    case WM_CREATE: {
      s = static_cast<Win32Surface*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(s));
      s->hwnd = hwnd;
      s->font = make_message_font();
      s->create_controls(hwnd);
      s->logic->refresh();
      SetTimer(hwnd, TIMER_ID, static_cast<UINT>(TICK_PERIOD.count()), nullptr);
      return 0;
    }
    case WM_TIMER:
      if (s) s->logic->tick();
      return 0;
    case WM_COMMAND:
      if (!s) break;
      switch (LOWORD(wparam)) {
        case ID_RETRY: s->logic->press_retry(); return 0;
        case ID_ACTION: s->logic->press_action(); return 0;
        default: break;
      }
      break;
    case WM_CTLCOLORSTATIC:
      if (s && reinterpret_cast<HWND>(lparam) == s->cells[static_cast<size_t>(CellId::InstallLine)]) {
        HDC dc = reinterpret_cast<HDC>(wparam);
        SetTextColor(dc, RGB(96, 96, 96));
        SetBkMode(dc, TRANSPARENT);
        return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_BTNFACE));
      }
      break;
    case WM_CLOSE:
      if (s) {
        // Cancels, and destroys the window once the run has stopped and saved (or after
        // STOP_BOUND): the program ends right after.
        s->logic->stop_then_close(STOP_BOUND);
      } else {
        DestroyWindow(hwnd);
      }
      return 0;
    case WM_QUERYENDSESSION: return TRUE;
    case WM_ENDSESSION:
      if (s && wparam) end_session(*s);
      return 0;
    case WM_ACTIVATE:
      if (s && keep_focus_on_activate(hwnd, wparam, s->focused)) return 0;
      break;
    case WM_DESTROY:
      if (s) {
        KillTimer(hwnd, TIMER_ID);
        if (s->font) DeleteObject(s->font);
        s->font = nullptr;
        s->hwnd = nullptr;
      }
      PostQuitMessage(0);
      return 0;
    default:
      if (s && msg == TaskbarButton::created_message()) {
        s->taskbar.button_created(hwnd);
        return 0;
      }
      break;
  }
  return DefWindowProcW(hwnd, msg, wparam, lparam);
}

// COM for the calling thread while a window needs it (the taskbar button).
struct ComScope {
  ComScope() : ok(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {}
  ~ComScope() {
    if (ok) CoUninitialize();
  }
  bool ok;
};

}  // namespace

ProgressOutcome run_progress_window(ProgressModel model, EventReceiver& events, EngineControls controls,
                                    bool keep_open) {
  const int dpi = screen_dpi();
  INITCOMMONCONTROLSEX icc{sizeof icc, ICC_PROGRESS_CLASS};
  InitCommonControlsEx(&icc);

  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSW cls{};
  cls.lpfnWndProc = progress_proc;
  cls.hInstance = instance;
  cls.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(ICON_RESOURCE));
  cls.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  cls.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_BTNFACE + 1));
  cls.lpszClassName = WINDOW_CLASS_NAME;
  RegisterClassW(&cls);  // a second window in the same process finds it registered

  auto rate_log = RateLog::open_from_environment(std::chrono::steady_clock::now());

  ComScope com;
  Win32Surface surface;
  surface.dpi = dpi;
  ProgressWindow window(std::move(model), std::move(events), controls, keep_open, std::move(rate_log), surface);
  surface.logic = &window;

  RECT rect{0, 0, scale(640, dpi), scale(268, dpi)};
  AdjustWindowRect(&rect, PROGRESS_STYLE, FALSE);
  std::wstring title = platform::to_wide("CorvaneDownloader");
  HWND hwnd = CreateWindowExW(0, WINDOW_CLASS_NAME, title.c_str(), PROGRESS_STYLE, CW_USEDEFAULT, CW_USEDEFAULT,
                              rect.right - rect.left, rect.bottom - rect.top, nullptr, nullptr, instance, &surface);
  if (!hwnd) {
    window.creation_failed();
    events = window.release_receiver();
    return window.outcome();
  }
  if (auto small =
          static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(ICON_RESOURCE), IMAGE_ICON,
                                        GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), LR_SHARED)))
    SendMessageW(hwnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small));
  ShowWindow(hwnd, SW_SHOW);
  UpdateWindow(hwnd);
  run_message_loop(hwnd);
  events = window.release_receiver();
  return window.outcome();
}

}  // namespace tavlo::win32
