// The GUI end-to-end driver: finds CorvaneDownloader's windows, reads their texts with
// WM_GETTEXT, presses their buttons with BM_CLICK, and asks the test script for
// screenshots. One scenario per run; every step is printed, a failed step exits 1.
//
//   driver install WORK_DIR INSTALL_DIR   picker -> OK; progress: pause, resume, wait for
//                                         Done, play
//   driver retry WORK_DIR                 progress: wait for a failed file, ask the script
//                                         to mend it, Retry, wait for Done, play
//   driver picker WORK_DIR                picker: screenshot, Cancel
//   driver second WORK_DIR                progress: a window of the driver's in front; the
//                                         script starts the program again on the same
//                                         folder; the first window must come to the front;
//                                         then wait for Done, play
//   driver close WORK_DIR                 progress: some way in, ask the script to note
//                                         the slices on disk, close the window mid-download
//   driver end-session WORK_DIR          progress: as close, but Windows ends the session
//                                         (WM_QUERYENDSESSION, WM_ENDSESSION)
//   driver finish WORK_DIR                progress: wait for Done, play
//   driver retry-slow WORK_DIR            progress: Retry while a slow file is in flight;
//                                         the next window must show within a second, in
//                                         its preparing state; close it
//   driver demo WORK_DIR INSTALL_DIR      picker -> OK; screenshots of the picker, the
//                                         progress window downloading and finished; close
//
// "driver --patience N SCENARIO ..." makes every time-out N times as long (a slow machine, or
// 32-bit x86 through an emulator).
//
// Screenshots: the driver creates WORK_DIR\NAME.req and waits for WORK_DIR\NAME.png.
// Other requests to the script work the same way (WORK_DIR\NAME.req -> WORK_DIR\NAME.done).
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

std::wstring work_dir;
int patience = 1;

std::chrono::seconds patient(std::chrono::seconds timeout) { return timeout * patience; }

std::string utf8(const std::wstring& w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

std::wstring wide(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// Every line carries the seconds since the driver started (the script starts it with the program):
// the first line tells how long the first window took.
const auto driver_started = std::chrono::steady_clock::now();

void say(const std::string& line) {
  const std::chrono::duration<double> since = std::chrono::steady_clock::now() - driver_started;
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "[%6.1fs] ", since.count());
  std::fputs((stamp + line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

[[noreturn]] void fail(const std::string& why) {
  say("FAIL " + why);
  std::exit(1);
}

std::string text_of(HWND hwnd) {
  DWORD_PTR len = 0;
  if (!SendMessageTimeoutW(hwnd, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, 5000, &len)) return {};
  std::wstring buf(static_cast<size_t>(len) + 1, L'\0');
  DWORD_PTR got = 0;
  SendMessageTimeoutW(hwnd, WM_GETTEXT, buf.size(), reinterpret_cast<LPARAM>(buf.data()), SMTO_ABORTIFHUNG, 5000, &got);
  buf.resize(static_cast<size_t>(got));
  return utf8(buf);
}

HWND wait_window(const wchar_t* cls, std::chrono::seconds timeout) {
  auto end = std::chrono::steady_clock::now() + patient(timeout);
  while (std::chrono::steady_clock::now() < end) {
    if (HWND h = FindWindowW(cls, nullptr); h && IsWindowVisible(h)) return h;
    std::this_thread::sleep_for(50ms);
  }
  fail("no window of class " + utf8(cls));
}

void wait_gone(HWND hwnd, std::chrono::seconds timeout) {
  auto end = std::chrono::steady_clock::now() + patient(timeout);
  while (IsWindow(hwnd)) {
    if (std::chrono::steady_clock::now() > end) fail("window did not close");
    std::this_thread::sleep_for(50ms);
  }
}

BOOL CALLBACK collect_child(HWND h, LPARAM p) {
  reinterpret_cast<std::vector<HWND>*>(p)->push_back(h);
  return TRUE;
}

// Child controls in creation order.
std::vector<HWND> children(HWND parent) {
  std::vector<HWND> out;
  EnumChildWindows(parent, collect_child, reinterpret_cast<LPARAM>(&out));
  return out;
}

void click(HWND button) {
  DWORD_PTR r = 0;
  SendMessageTimeoutW(button, BM_CLICK, 0, 0, SMTO_NORMAL, 10000, &r);
}

// Sleeps while answering the messages of the driver's own windows.
void pump_for(std::chrono::milliseconds d) {
  const auto end = std::chrono::steady_clock::now() + d;
  do {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    std::this_thread::sleep_for(10ms);
  } while (std::chrono::steady_clock::now() < end);
}

void request(const std::string& name, const std::string& answer_suffix) {
  std::wstring req = work_dir + L"\\" + wide(name) + L".req";
  std::wstring answer = work_dir + L"\\" + wide(name) + wide(answer_suffix);
  HANDLE f = CreateFileW(req.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) fail("cannot write " + utf8(req));
  CloseHandle(f);
  auto end = std::chrono::steady_clock::now() + patient(60s);
  while (GetFileAttributesW(answer.c_str()) == INVALID_FILE_ATTRIBUTES) {
    if (std::chrono::steady_clock::now() > end) fail("no answer to " + name);
    pump_for(50ms);
  }
  say("done " + name);
}

void screenshot(const std::string& name) {
  std::this_thread::sleep_for(300ms);  // let the window paint
  request(name, ".png");
}

// The progress window's controls, in creation order.
struct Progress {
  HWND window = nullptr;
  std::vector<HWND> c;
  HWND title() const { return c.at(0); }
  HWND status() const { return c.at(1); }
  HWND bar() const { return c.at(3); }
  HWND downloaded() const { return c.at(5); }
  HWND percent() const { return c.at(7); }
  HWND total() const { return c.at(9); }
  HWND speed() const { return c.at(11); }
  HWND time_left() const { return c.at(13); }
  HWND install_line() const { return c.at(14); }
  HWND retry() const { return GetDlgItem(window, 201); }
  HWND action() const { return GetDlgItem(window, 202); }

  void report() const {
    say("  status   : " + text_of(status()));
    say("  figures  : " + text_of(downloaded()) + " | " + text_of(percent()) + " | " + text_of(total()) + " | " +
        text_of(speed()) + " | " + text_of(time_left()));
    say("  buttons  : [" + text_of(retry()) + (IsWindowEnabled(retry()) ? "] enabled" : "] disabled") + ", [" +
        text_of(action()) + "]");
  }
};

Progress progress_window(std::chrono::seconds timeout) {
  Progress p;
  p.window = wait_window(L"TavloProgressWnd", timeout);
  p.c = children(p.window);
  if (p.c.size() != 17) fail("progress window has " + std::to_string(p.c.size()) + " controls, not 17");
  std::string title = text_of(p.window);
  if (title != "CorvaneDownloader") fail("window title " + title);
  say("progress window: " + text_of(p.title()) + " / " + text_of(p.install_line()));
  return p;
}

template <class Pred>
void wait_for(const Progress& p, const char* what, Pred pred, std::chrono::seconds timeout = 120s) {
  auto end = std::chrono::steady_clock::now() + patient(timeout);
  std::string last;
  while (!pred()) {
    std::string now = text_of(p.status());
    if (now != last) say("  ... " + now);
    last = now;
    if (!IsWindow(p.window)) fail(std::string("window gone while waiting for ") + what);
    if (std::chrono::steady_clock::now() > end) fail(std::string("timed out waiting for ") + what);
    std::this_thread::sleep_for(50ms);
  }
  say(std::string("reached: ") + what);
}

const std::string DONE = "Tải xong. Nhấn [Chơi ngay] để bắt đầu.";

void play(const Progress& p) {
  wait_for(p, "done", [&] { return text_of(p.status()) == DONE; });
  if (text_of(p.percent()) != "100.00%") fail("percent at the end: " + text_of(p.percent()));
  if (text_of(p.action()) != "Chơi ngay") fail("action label at the end: " + text_of(p.action()));
  p.report();
  click(p.action());
  wait_gone(p.window, 10s);
  say("pressed Chơi ngay; window closed");
}

void pause_and_resume(const Progress& p) {
  click(p.action());
  if (text_of(p.status()) == DONE) fail("the download ended before it could be paused");
  wait_for(
      p, "label Tiếp tục", [&] { return text_of(p.action()) == "Tiếp tục"; }, 5s);
  std::this_thread::sleep_for(400ms);
  const std::string before = text_of(p.downloaded());
  p.report();
  if (text_of(p.speed()) != "0 B/s") fail("speed while paused: " + text_of(p.speed()));
  if (text_of(p.time_left()) != "--") fail("time left while paused: " + text_of(p.time_left()));
  std::this_thread::sleep_for(1500ms);
  // Transfers under way finish their slice; then nothing moves.
  const std::string after = text_of(p.downloaded());
  say("  paused: downloaded " + before + " -> " + after);
  click(p.action());
  wait_for(
      p, "label Tạm dừng", [&] { return text_of(p.action()) == "Tạm dừng"; }, 5s);
  say("resumed");
}

// The picker takes install_dir (typed with blanks around it, which OK trims); returns the
// progress window once it shows a file downloading.
Progress pick_and_download(const std::string& install_dir, const std::string& picker_shot) {
  HWND picker = wait_window(L"TavloPickerWnd", 90s);
  std::vector<HWND> c = children(picker);
  if (c.size() != 5) fail("picker has " + std::to_string(c.size()) + " controls");
  say("picker: " + text_of(picker) + " / " + text_of(c[0]) + " / default " + text_of(c[1]));
  if (text_of(c[1]) != "C:\\Corvane") fail("picker default " + text_of(c[1]));
  screenshot(picker_shot);
  std::wstring path = wide("  " + install_dir + "  ");
  SendMessageW(c[1], WM_SETTEXT, 0, reinterpret_cast<LPARAM>(path.c_str()));
  click(GetDlgItem(picker, IDOK));
  wait_gone(picker, 10s);
  say("picker accepted " + install_dir);

  Progress p = progress_window(60s);
  wait_for(p, "downloading", [&] { return text_of(p.status()).rfind("Đang tải nội dung tập tin [", 0) == 0; });
  return p;
}

int scenario_install(const std::string& install_dir) {
  Progress p = pick_and_download(install_dir, "picker-96");
  p.report();
  screenshot("progress-downloading-96");
  pause_and_resume(p);
  play(p);
  return 0;
}

int scenario_demo(const std::string& install_dir) {
  Progress p = pick_and_download(install_dir, "picker");
  std::this_thread::sleep_for(1500ms);  // the figures of a running download
  p.report();
  screenshot("progress");
  wait_for(
      p, "done", [&] { return text_of(p.status()) == DONE; }, 600s);
  p.report();
  screenshot("finished");
  PostMessageW(p.window, WM_CLOSE, 0, 0);
  wait_gone(p.window, 30s);
  say("closed");
  return 0;
}

int scenario_retry(const std::string& shot_suffix) {
  Progress p = progress_window(90s);
  wait_for(p, "a failed file", [&] { return text_of(p.status()).rfind("Còn 1 tập tin lỗi", 0) == 0; });
  p.report();
  if (!IsWindowEnabled(p.retry())) fail("Retry is not enabled");
  screenshot("progress-failed-" + shot_suffix);
  request("mend", ".done");
  click(p.retry());
  wait_gone(p.window, 10s);
  say("pressed Thử lại");
  Progress again = progress_window(30s);
  play(again);
  return 0;
}

int scenario_picker(const std::string& shot_suffix) {
  HWND picker = wait_window(L"TavloPickerWnd", 90s);
  say("picker: " + text_of(picker));
  screenshot("picker-" + shot_suffix);
  click(GetDlgItem(picker, IDCANCEL));
  wait_gone(picker, 10s);
  say("picker cancelled");
  return 0;
}

// The percent cell as a number ("12.34%" -> 12.34).
double percent_of(const Progress& p) { return std::atof(text_of(p.percent()).c_str()); }

const std::string DOWNLOADING = "Đang tải nội dung tập tin [";

int scenario_second() {
  Progress p = progress_window(90s);
  wait_for(p, "downloading", [&] { return text_of(p.status()).rfind(DOWNLOADING, 0) == 0; });
  // A window of the driver's takes the front, as another program would.
  HWND mine = CreateWindowExW(0, L"STATIC", L"driver", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 40, 40, 300, 120, nullptr,
                              nullptr, nullptr, nullptr);
  if (!mine) fail("cannot make the driver's window");
  SetForegroundWindow(mine);
  pump_for(500ms);
  if (GetForegroundWindow() == p.window) fail("the progress window is still in front");
  say("the driver's window is in front");
  request("second", ".done");  // the script starts the program again and waits for its end
  auto end = std::chrono::steady_clock::now() + 3s;
  while (GetForegroundWindow() != p.window) {
    if (std::chrono::steady_clock::now() > end) fail("the first window did not come to the front");
    pump_for(50ms);
  }
  say("the second start brought the first window to the front");
  // The keyboard is back on the control that had it: the first enabled button, Tạm dừng.
  GUITHREADINFO gui{};
  gui.cbSize = sizeof gui;
  if (!GetGUIThreadInfo(GetWindowThreadProcessId(p.window, nullptr), &gui)) fail("no focus information");
  if (gui.hwndFocus != p.action())
    fail("the keyboard is not on the action button but on [" + text_of(gui.hwndFocus) + "]");
  say("the keyboard is on [" + text_of(p.action()) + "]");
  screenshot("second-start");
  DestroyWindow(mine);
  play(p);
  return 0;
}

int scenario_close() {
  Progress p = progress_window(90s);
  wait_for(p, "a fifth downloaded", [&] { return percent_of(p) >= 20.0; });
  if (percent_of(p) >= 90.0) fail("too far already: " + text_of(p.percent()));
  request("snapshot", ".done");  // the script notes every slice now on disk
  PostMessageW(p.window, WM_CLOSE, 0, 0);
  pump_for(50ms);
  say("closed at " + text_of(p.percent()) + "; status " + text_of(p.status()));
  wait_gone(p.window, 20s);
  say("window gone");
  return 0;
}

// Windows ends the session mid-download: the program answers yes and stops within the time
// Windows gives, its last state save done.
int scenario_end_session() {
  Progress p = progress_window(90s);
  wait_for(p, "a fifth downloaded", [&] { return percent_of(p) >= 20.0; });
  if (percent_of(p) >= 90.0) fail("too far already: " + text_of(p.percent()));
  request("snapshot", ".done");
  DWORD_PTR agreed = 0;
  if (!SendMessageTimeoutW(p.window, WM_QUERYENDSESSION, 0, 0, SMTO_NORMAL, 5000, &agreed) || !agreed)
    fail("WM_QUERYENDSESSION was not answered yes");
  DWORD_PTR ignored = 0;
  const auto sent = std::chrono::steady_clock::now();
  SendMessageTimeoutW(p.window, WM_ENDSESSION, TRUE, 0, SMTO_NORMAL, 10000, &ignored);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
  say("WM_ENDSESSION answered after " + std::to_string(ms.count()) + " ms");
  if (ms > 5s) fail("longer than Windows waits");
  wait_gone(p.window, 10s);
  return 0;
}

int scenario_finish() {
  Progress p = progress_window(90s);
  play(p);
  return 0;
}

int scenario_retry_slow() {
  Progress p = progress_window(90s);
  wait_for(p, "Retry enabled while a file is in flight",
           [&] { return IsWindowEnabled(p.retry()) && text_of(p.status()).rfind(DOWNLOADING, 0) == 0; });
  p.report();
  click(p.retry());
  const auto pressed = std::chrono::steady_clock::now();
  HWND next = nullptr;
  while (!next) {
    HWND h = FindWindowW(L"TavloProgressWnd", nullptr);
    if (h && h != p.window && IsWindowVisible(h)) next = h;
    if (std::chrono::steady_clock::now() - pressed > 10s) fail("no window after Retry");
    std::this_thread::sleep_for(10ms);
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - pressed);
  say("the next window showed " + std::to_string(ms.count()) + " ms after Retry");
  if (ms > 1s) fail("the next window took longer than a second");
  Progress again;
  again.window = next;
  again.c = children(next);
  if (again.c.size() != 17) fail("the next window has " + std::to_string(again.c.size()) + " controls");
  const std::string status = text_of(again.status());
  say("  status   : " + status);
  if (status != "Đang chuẩn bị...") fail("the next window is not preparing");
  screenshot("retry-preparing");
  PostMessageW(next, WM_CLOSE, 0, 0);
  wait_gone(next, 20s);
  say("closed the next window");
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc > 2 && std::wstring(argv[1]) == L"--patience") {
    patience = std::max(1, _wtoi(argv[2]));
    argc -= 2;
    argv += 2;
  }
  if (argc < 3) fail("usage: driver [--patience N] install|retry|picker|demo WORK_DIR [ARG]");
  const std::string scenario = utf8(argv[1]);
  work_dir = argv[2];
  const std::string arg = argc > 3 ? utf8(argv[3]) : "";
  if (scenario == "install") return scenario_install(arg);
  if (scenario == "retry") return scenario_retry(arg.empty() ? "96" : arg);
  if (scenario == "picker") return scenario_picker(arg.empty() ? "96" : arg);
  if (scenario == "second") return scenario_second();
  if (scenario == "close") return scenario_close();
  if (scenario == "end-session") return scenario_end_session();
  if (scenario == "finish") return scenario_finish();
  if (scenario == "retry-slow") return scenario_retry_slow();
  if (scenario == "demo") return scenario_demo(arg);
  fail("unknown scenario " + scenario);
}
