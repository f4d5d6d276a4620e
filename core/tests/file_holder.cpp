// A second process for the platform tests on Windows, standing in for a virus scanner and
// for a game:
//   file_holder hold PATH MILLISECONDS EVENT  opens PATH without sharing, signals the named
//                                              event, keeps the file that long, exits 0
//   file_holder                                 writes "started" in its working folder, exits 0
// Anything that fails exits 2.
#include <windows.h>
#include <shellapi.h>

#include <cwchar>

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv) return 2;
  if (argc == 1) {
    HANDLE file = CreateFileW(L"started", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 2;
    CloseHandle(file);
    return 0;
  }
  if (std::wcscmp(argv[1], L"hold") == 0 && argc == 5) {
    HANDLE file = CreateFileW(argv[2], GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 2;
    HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[4]);
    if (!ready || !SetEvent(ready)) return 2;
    Sleep(static_cast<DWORD>(std::wcstoul(argv[3], nullptr, 10)));
    CloseHandle(file);
    return 0;
  }
  return 2;
}
