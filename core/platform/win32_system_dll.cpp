#include "core/platform/win32_system_dll.h"

#include <string>

namespace tavlo::platform {

HMODULE load_system_dll(const wchar_t* name) {
  if (HMODULE module = LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)) return module;
  // Windows 7 without KB2533623 refuses the flag: the full path in the system folder then
  // (its own imports are looked for beside it, in the system folder too).
  if (GetLastError() != ERROR_INVALID_PARAMETER) return nullptr;
  wchar_t folder[MAX_PATH];
  const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return nullptr;
  std::wstring path(folder, length);
  path += L'\\';
  path += name;
  return LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

FARPROC system_dll_function(const wchar_t* dll, const char* function) {
  HMODULE module = load_system_dll(dll);
  return module ? GetProcAddress(module, function) : nullptr;
}

}  // namespace tavlo::platform

// libcurl's Windows random source calls BCryptGenRandom (bcrypt.dll is no Known DLL). This
// definition stands in for bcrypt's import library, which is not linked: it forwards to the
// function of bcrypt.dll from the system folder. The link names it with -u (TavloDeps.cmake)
// so that it is taken from the platform library wherever libcurl sits on the link line.
extern "C" LONG WINAPI BCryptGenRandom(void* algorithm, unsigned char* buffer, ULONG size, ULONG flags) {
  using Function = LONG(WINAPI*)(void*, unsigned char*, ULONG, ULONG);
  static const auto real = reinterpret_cast<Function>(
      reinterpret_cast<void*>(tavlo::platform::system_dll_function(L"bcrypt.dll", "BCryptGenRandom")));
  if (!real) return static_cast<LONG>(0xC0000001L);  // STATUS_UNSUCCESSFUL
  return real(algorithm, buffer, size, flags);
}
