#include <windows.h>

#include <string>

#include "core/platform/file_lock.h"
#include "core/platform/platform.h"
#include "core/platform/win32_text.h"

namespace tavlo::platform {

namespace {

// The locked byte lies far past anything written, so that a reader of the holder's id is
// never refused by the lock (LockFileEx locks ranges, and a locked range cannot be read).
constexpr DWORD LOCKED_OFFSET_HIGH = 1;

// The start of what the holder wrote.
std::string read_holder(HANDLE file) {
  char buf[16];
  DWORD n = 0;
  OVERLAPPED at{};
  if (!ReadFile(file, buf, sizeof buf - 1, &n, &at)) n = 0;
  return std::string(buf, n);
}

}  // namespace

Result<FileLock, IoError> FileLock::try_acquire(const std::string& path) {
  std::wstring wide = to_wide(path);
  HANDLE file =
      CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return err(os_error(static_cast<int>(GetLastError())));
  FileLock lock;
  OVERLAPPED range{};
  range.OffsetHigh = LOCKED_OFFSET_HIGH;
  if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &range)) {
    const DWORD code = GetLastError();
    if (code != ERROR_LOCK_VIOLATION && code != ERROR_IO_PENDING) {
      CloseHandle(file);
      return err(os_error(static_cast<int>(code)));
    }
    lock.holder_ = parse_holder(read_holder(file));
    CloseHandle(file);
    return lock;
  }
  // The id is a courtesy to whoever finds the lock held; failing to write it is no error.
  const std::string id = holder_text();
  DWORD written = 0;
  if (SetEndOfFile(file)) (void)WriteFile(file, id.data(), static_cast<DWORD>(id.size()), &written, nullptr);
  lock.handle_ = reinterpret_cast<uintptr_t>(file);
  return lock;
}

void FileLock::release() {
  if (handle_ == 0) return;
  // Closing the handle drops its locks.
  CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = 0;
}

}  // namespace tavlo::platform
