// A stand-in for the game's program in the GUI end-to-end test: records the folder it was
// started in ("started.txt" in its working folder, UTF-8) and ends.
#include <windows.h>

#include <string>

int main() {
  wchar_t dir[MAX_PATH * 4];
  DWORD n = GetCurrentDirectoryW(MAX_PATH * 4, dir);
  if (n == 0 || n >= MAX_PATH * 4) return 1;
  char utf8[MAX_PATH * 16];
  int len = WideCharToMultiByte(CP_UTF8, 0, dir, static_cast<int>(n), utf8, sizeof utf8, nullptr, nullptr);
  HANDLE f = CreateFileW(L"started.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return 1;
  DWORD written = 0;
  WriteFile(f, utf8, static_cast<DWORD>(len), &written, nullptr);
  CloseHandle(f);
  return 0;
}
