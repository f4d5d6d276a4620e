// The Windows console as the terminal face sees it: its width is the window's, and the
// program's UTF-8 output is shown as UTF-8 while the face's guard lives. POSIX terminals
// need neither, so the cases are Windows ones.
#include "gui/console/terminal.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>

namespace tavlo::console {
namespace {

// A console the test can drive. Under Wine that takes a program started on a terminal
// (ctest runs this binary a second time inside script(1) for that); Windows gives any
// program one.
bool console_ready() {
  if (GetConsoleOutputCP() == 0) {
    FreeConsole();
    if (!AllocConsole()) return false;
  }
  return SetConsoleOutputCP(GetConsoleOutputCP()) != 0;
}

#define REQUIRE_CONSOLE() \
  if (!console_ready()) GTEST_SKIP() << "no console to drive here (Wine without a terminal)"

// Standard output pointed at another handle for one test.
class StdoutTo {
 public:
  explicit StdoutTo(HANDLE h) : saved_(GetStdHandle(STD_OUTPUT_HANDLE)) { SetStdHandle(STD_OUTPUT_HANDLE, h); }
  ~StdoutTo() { SetStdHandle(STD_OUTPUT_HANDLE, saved_); }
  StdoutTo(const StdoutTo&) = delete;
  StdoutTo& operator=(const StdoutTo&) = delete;

 private:
  HANDLE saved_;
};

TEST(Console, WidthIsTheWindowsNotTheBuffers) {
  REQUIRE_CONSOLE();
  HANDLE buffer = CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                            CONSOLE_TEXTMODE_BUFFER, nullptr);
  ASSERT_NE(buffer, INVALID_HANDLE_VALUE) << GetLastError();
  ASSERT_TRUE(SetConsoleScreenBufferSize(buffer, COORD{200, 300})) << GetLastError();
  for (SHORT width : {SHORT{132}, SHORT{61}}) {
    const SMALL_RECT window{0, 0, static_cast<SHORT>(width - 1), 24};
    ASSERT_TRUE(SetConsoleWindowInfo(buffer, TRUE, &window)) << GetLastError();
    StdoutTo out(buffer);
    EXPECT_EQ(terminal_columns(), width);
  }
  CloseHandle(buffer);

  // Output into a pipe has no width: the face then assumes its default.
  HANDLE read_end = nullptr, write_end = nullptr;
  ASSERT_TRUE(CreatePipe(&read_end, &write_end, nullptr, 0));
  {
    StdoutTo out(write_end);
    EXPECT_EQ(terminal_columns(), 0);
  }
  CloseHandle(read_end);
  CloseHandle(write_end);
}

TEST(Console, Utf8WhileTheGuardLivesThenThePreviousCodePage) {
  REQUIRE_CONSOLE();
  ASSERT_TRUE(SetConsoleOutputCP(850)) << GetLastError();
  {
    Utf8Console utf8;
    EXPECT_EQ(GetConsoleOutputCP(), static_cast<UINT>(CP_UTF8));
  }
  EXPECT_EQ(GetConsoleOutputCP(), 850u);
}

}  // namespace
}  // namespace tavlo::console
#endif
