#include <windows.h>
#include <io.h>
#include <shellapi.h>
#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <initializer_list>
#include <thread>

#include "core/platform/buffered_copy.h"
#include "core/platform/platform.h"
#include "core/platform/win32_shell.h"
#include "core/platform/win32_text.h"

#ifndef ERROR_ELEVATION_REQUIRED
#define ERROR_ELEVATION_REQUIRED 740L  // winerror.h has it only for Vista and later targets
#endif

namespace tavlo::platform {

IoError os_error(int code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string msg;
  if (n > 0 && buf) {
    msg = to_utf8(std::wstring(buf, n));
    while (!msg.empty() && (msg.back() == '\r' || msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
  } else {
    msg = "Unknown error";
  }
  if (buf) LocalFree(buf);
  bool not_found = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_INVALID_DRIVE ||
                   code == ERROR_BAD_NETPATH || code == ERROR_BAD_NET_NAME;
  bool disk_full = code == ERROR_DISK_FULL;
  return IoError::from_os(code, msg, not_found, disk_full);
}

namespace {
IoError last_error() { return os_error(static_cast<int>(GetLastError())); }
HANDLE h(intptr_t v) { return reinterpret_cast<HANDLE>(v); }

bool is_sep(char c) { return c == '\\' || c == '/'; }

std::atomic<int64_t> busy_patience_ms{BUSY_FILE_PATIENCE.count()};

// Access denied is lasting when a path it names is read-only or a folder, or when none of
// them exists (no rights in the folder); otherwise it is a file another process is about to
// let go of (a scanner, or a delete still pending).
bool denied_for_good(std::initializer_list<const std::wstring*> paths) {
  bool any_exists = false;
  for (const std::wstring* path : paths) {
    const DWORD a = GetFileAttributesW(path->c_str());
    if (a == INVALID_FILE_ATTRIBUTES) {
      const DWORD code = GetLastError();
      if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) any_exists = true;
      continue;
    }
    any_exists = true;
    if ((a & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) != 0) return true;
  }
  return !any_exists;
}

// Runs call (a Win32 call answering true or false with GetLastError) again while it is
// refused because another process holds one of paths for a moment: antivirus scanners and
// indexers open every new file, often without sharing it. The back-off doubles from 10 ms
// to 250 ms within the patience (2 s unless set); then the last refusal is reported, with
// its code left in GetLastError.
template <class Call>
bool retry_while_busy(Call call, std::initializer_list<const std::wstring*> paths) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(busy_patience_ms.load());
  auto delay = std::chrono::milliseconds(10);
  for (;;) {
    if (call()) return true;
    const DWORD code = GetLastError();
    const bool busy = code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION ||
                      (code == ERROR_ACCESS_DENIED && !denied_for_good(paths));
    const auto now = Clock::now();
    if (!busy || now >= deadline) {
      SetLastError(code);
      return false;
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(delay, deadline - now));
    delay = std::min(delay * 2, std::chrono::milliseconds(250));
  }
}

// 100 ns ticks since 1601-01-01 to nanoseconds since 1970-01-01.
int64_t ns_since_1970(uint64_t ticks) { return (static_cast<int64_t>(ticks) - 116444736000000000LL) * 100; }

FileInfo info_of(DWORD attributes, DWORD size_high, DWORD size_low, FILETIME written) {
  FileInfo info;
  info.is_dir = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  info.is_file = !info.is_dir && (attributes & FILE_ATTRIBUTE_DEVICE) == 0;
  info.size = (static_cast<uint64_t>(size_high) << 32) | size_low;
  uint64_t ticks = (static_cast<uint64_t>(written.dwHighDateTime) << 32) | written.dwLowDateTime;
  // 100 ns ticks since 1601-01-01 to whole seconds since 1970-01-01.
  info.mtime = static_cast<int64_t>(ticks / 10000000ULL) - 11644473600LL;
  info.mtime_ns = ns_since_1970(ticks);
  return info;
}

}  // namespace

void set_busy_file_patience(std::chrono::milliseconds total) { busy_patience_ms.store(total.count()); }

char separator() { return '\\'; }

std::string join(const std::string& dir, const std::string& name) {
  if (dir.empty() || is_sep(dir.back())) return dir + name;
  return dir + '\\' + name;
}

std::string parent_of(const std::string& path) {
  auto pos = path.find_last_of("\\/");
  if (pos == std::string::npos) return "";
  if (pos == 0 || (pos == 2 && path[1] == ':')) return path.substr(0, pos + 1);
  return path.substr(0, pos);
}

std::string file_name_of(const std::string& path) {
  auto pos = path.find_last_of("\\/");
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

IoResult<File> File::open(const std::string& path, Mode mode) {
  DWORD access = 0, disposition = 0;
  switch (mode) {
    case Mode::Read:
      access = GENERIC_READ;
      disposition = OPEN_EXISTING;
      break;
    case Mode::WriteTruncate:
      access = GENERIC_WRITE;
      disposition = CREATE_ALWAYS;
      break;
    case Mode::ReadWriteCreate:
      access = GENERIC_READ | GENERIC_WRITE;
      disposition = OPEN_ALWAYS;
      break;
    // Append rights without write rights: the system puts every write at the end.
    case Mode::Append:
      access = FILE_APPEND_DATA | SYNCHRONIZE;
      disposition = OPEN_ALWAYS;
      break;
    case Mode::CreatePrivate:
      access = GENERIC_WRITE;
      disposition = CREATE_NEW;
      break;
  }
  const std::wstring wide = to_long_path(path);
  HANDLE handle = INVALID_HANDLE_VALUE;
  const bool opened = retry_while_busy(
      [&] {
        handle = CreateFileW(wide.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
        return handle != INVALID_HANDLE_VALUE;
      },
      {&wide});
  if (!opened) return err(last_error());
  return File(reinterpret_cast<intptr_t>(handle));
}

IoResult<File> File::open_regular(const std::string& path, Mode mode) {
  // Windows keeps pipes and consoles out of folders (reserved device names are refused by the
  // path rules), so only a folder can be met by name; the handle's type settles the rest.
  if (auto seen = file_info(path); seen && seen->is_dir)
    return err(IoError::other("not a regular file: a folder stands where a file belongs"));
  auto file = open(path, mode);
  if (!file) return file;
  if (GetFileType(h(file->handle_)) != FILE_TYPE_DISK)
    return err(IoError::other("not a regular file: a device stands where a file belongs"));
  return file;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (handle_ != -1) CloseHandle(h(handle_));
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

File::~File() {
  if (handle_ != -1) CloseHandle(h(handle_));
}

bool File::is_open() const { return handle_ != -1; }

IoResult<size_t> File::read(void* buf, size_t len) {
  DWORD want = len > 0x40000000u ? 0x40000000u : static_cast<DWORD>(len);
  DWORD got = 0;
  if (!ReadFile(h(handle_), buf, want, &got, nullptr)) {
    if (GetLastError() == ERROR_HANDLE_EOF) return size_t{0};
    return err(last_error());
  }
  return static_cast<size_t>(got);
}

IoResult<size_t> File::read_at(uint64_t offset, void* buf, size_t len) {
  // An OVERLAPPED offset on a synchronous handle moves the file pointer; put it back so
  // sequential reads are not disturbed.
  LARGE_INTEGER zero{}, pos{};
  if (!SetFilePointerEx(h(handle_), zero, &pos, FILE_CURRENT)) return err(last_error());
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(offset);
  ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD want = len > 0x40000000u ? 0x40000000u : static_cast<DWORD>(len);
  DWORD got = 0;
  BOOL ok = ReadFile(h(handle_), buf, want, &got, &ov);
  DWORD code = ok ? 0 : GetLastError();
  SetFilePointerEx(h(handle_), pos, nullptr, FILE_BEGIN);
  if (!ok) {
    if (code == ERROR_HANDLE_EOF) return size_t{0};
    return err(os_error(static_cast<int>(code)));
  }
  return static_cast<size_t>(got);
}

IoStatus File::write_all(const void* data, size_t len) {
  auto p = static_cast<const char*>(data);
  while (len > 0) {
    DWORD want = len > 0x40000000u ? 0x40000000u : static_cast<DWORD>(len);
    DWORD done = 0;
    if (!WriteFile(h(handle_), p, want, &done, nullptr)) return err(last_error());
    p += done;
    len -= done;
  }
  return {};
}

IoStatus File::write_all_at(uint64_t offset, const void* data, size_t len) {
  LARGE_INTEGER zero{}, pos{};
  if (!SetFilePointerEx(h(handle_), zero, &pos, FILE_CURRENT)) return err(last_error());
  auto p = static_cast<const char*>(data);
  IoStatus result;
  while (len > 0) {
    OVERLAPPED ov{};
    ov.Offset = static_cast<DWORD>(offset);
    ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD want = len > 0x40000000u ? 0x40000000u : static_cast<DWORD>(len);
    DWORD done = 0;
    if (!WriteFile(h(handle_), p, want, &done, &ov)) {
      result = err(last_error());
      break;
    }
    p += done;
    offset += done;
    len -= done;
  }
  SetFilePointerEx(h(handle_), pos, nullptr, FILE_BEGIN);
  return result;
}

IoStatus File::set_length(uint64_t len) {
  LARGE_INTEGER zero{}, pos{}, target{};
  if (!SetFilePointerEx(h(handle_), zero, &pos, FILE_CURRENT)) return err(last_error());
  target.QuadPart = static_cast<LONGLONG>(len);
  IoStatus result;
  if (!SetFilePointerEx(h(handle_), target, nullptr, FILE_BEGIN) || !SetEndOfFile(h(handle_)))
    result = err(last_error());
  SetFilePointerEx(h(handle_), pos, nullptr, FILE_BEGIN);
  return result;
}

IoResult<uint64_t> File::length() {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(h(handle_), &size)) return err(last_error());
  return static_cast<uint64_t>(size.QuadPart);
}

IoResult<FileInfo> File::info() {
  FILE_BASIC_INFO basic{};
  if (!GetFileInformationByHandleEx(h(handle_), FileBasicInfo, &basic, sizeof basic)) return err(last_error());
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(h(handle_), &size)) return err(last_error());
  FILETIME written;
  written.dwLowDateTime = basic.LastWriteTime.LowPart;
  written.dwHighDateTime = static_cast<DWORD>(basic.LastWriteTime.HighPart);
  const auto size64 = static_cast<uint64_t>(size.QuadPart);
  FileInfo info = info_of(basic.FileAttributes, static_cast<DWORD>(size64 >> 32), static_cast<DWORD>(size64), written);
  info.ctime_ns = ns_since_1970(static_cast<uint64_t>(basic.ChangeTime.QuadPart));
  return info;
}

IoStatus File::flush() {
  if (!FlushFileBuffers(h(handle_))) return err(last_error());
  return {};
}

void File::start_write_back(uint64_t offset, uint64_t len) {
  // Windows starts no write-back on request: its lazy writer begins within a second, and
  // only FlushFileBuffers waits for it.
  (void)offset;
  (void)len;
}

IoResult<uint64_t> File::copy_from(File& src, uint64_t src_offset, uint64_t offset, uint64_t len) {
  // Windows 7 has no range copy between open handles (block cloning is ReFS on later
  // systems only): through a buffer.
  return copy_through_buffer(src, src_offset, *this, offset, len);
}

IoStatus File::close() {
  if (handle_ == -1) return {};
  HANDLE handle = h(handle_);
  handle_ = -1;
  if (!CloseHandle(handle)) return err(last_error());
  return {};
}

IoResult<MappedView> MappedView::map(File& file, uint64_t offset, size_t len) {
  // A disk error inside a view raises an exception that would end the program where a read
  // returns an error: no views here.
  (void)file;
  (void)offset;
  (void)len;
  return err(os_error(ERROR_NOT_SUPPORTED));
}

MappedView::~MappedView() = default;

IoStatus MappedView::read_raw(size_t offset, size_t len, void (*call)(void*, const char*, size_t), void* fn) const {
  call(fn, data_ + offset, len);
  return {};
}

IoResult<FlushBatch> FlushBatch::open(const std::string& folder) {
  (void)folder;
  return FlushBatch();
}

bool FlushBatch::covers_file_system() { return false; }

void FlushBatch::add(const std::string& path) { files_.push_back(path); }

IoStatus FlushBatch::flush() {
  for (const std::string& path : files_) {
    auto file = File::open(path, File::Mode::ReadWriteCreate);
    if (!file) return err(file.error());
    if (auto s = file->flush(); !s) return s;
    if (auto s = file->close(); !s) return s;
  }
  return {};
}

IoStatus rename_replace(const std::string& from, const std::string& to) {
  const std::wstring source = to_long_path(from), target = to_long_path(to);
  if (!retry_while_busy([&] { return MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING) != 0; },
                        {&source, &target}))
    return err(last_error());
  return {};
}

namespace {
bool delete_file(const std::wstring& path) {
  return retry_while_busy([&] { return DeleteFileW(path.c_str()) != 0; }, {&path});
}
}  // namespace

IoStatus remove_file(const std::string& path) {
  if (!delete_file(to_long_path(path))) return err(last_error());
  return {};
}

IoResult<FileInfo> file_info(const std::string& path) {
  const std::wstring wide = to_long_path(path);
  WIN32_FILE_ATTRIBUTE_DATA entry;
  if (!GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &entry)) return err(last_error());
  if ((entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
    return info_of(entry.dwFileAttributes, entry.nFileSizeHigh, entry.nFileSizeLow, entry.ftLastWriteTime);
  // The entry is a symbolic link or a junction, whose own size is 0: open the path, which
  // follows it to its target (no FILE_FLAG_OPEN_REPARSE_POINT), as stat does on POSIX. A
  // dangling link is then not found. BACKUP_SEMANTICS opens folders too; no access right is
  // asked for, so a target that others hold open still answers.
  HANDLE handle = CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return err(last_error());
  BY_HANDLE_FILE_INFORMATION target;
  const bool ok = GetFileInformationByHandle(handle, &target) != 0;
  const DWORD code = ok ? 0 : GetLastError();
  CloseHandle(handle);
  if (!ok) return err(os_error(static_cast<int>(code)));
  return info_of(target.dwFileAttributes, target.nFileSizeHigh, target.nFileSizeLow, target.ftLastWriteTime);
}

IoStatus set_file_mtime(const std::string& path, int64_t mtime) {
  // Seconds since 1970 to 100 ns ticks since 1601; times before 1601 cannot be stored.
  constexpr int64_t EPOCH_DIFF = 11644473600LL;
  if (mtime < -EPOCH_DIFF || mtime > INT64_MAX / 10000000LL - EPOCH_DIFF)
    return err(IoError::other("file time out of range"));
  uint64_t ticks = static_cast<uint64_t>(mtime + EPOCH_DIFF) * 10000000ULL;
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(ticks & 0xffffffffULL);
  ft.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  const std::wstring wide = to_long_path(path);
  HANDLE handle = INVALID_HANDLE_VALUE;
  const bool opened = retry_while_busy(
      [&] {
        handle =
            CreateFileW(wide.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        return handle != INVALID_HANDLE_VALUE;
      },
      {&wide});
  if (!opened) return err(last_error());
  if (!SetFileTime(handle, nullptr, nullptr, &ft)) {
    IoError e = last_error();
    CloseHandle(handle);
    return err(std::move(e));
  }
  CloseHandle(handle);
  return {};
}

IoStatus create_dirs(const std::string& path) {
  if (path.empty()) return {};
  std::wstring w = to_long_path(path);
  DWORD attrs = GetFileAttributesW(w.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return {};
    return err(os_error(ERROR_ALREADY_EXISTS));
  }
  std::string up = parent_of(path);
  if (!up.empty() && up != path) {
    auto s = create_dirs(up);
    if (!s) return s;
  }
  if (!CreateDirectoryW(w.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return err(last_error());
  return {};
}

IoResult<std::vector<std::string>> list_dir(const std::string& path) {
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW(to_long_path(join(path, "*")).c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return err(last_error());
  std::vector<std::string> names;
  do {
    std::string name = to_utf8(data.cFileName);
    if (name != "." && name != "..") names.push_back(std::move(name));
  } while (FindNextFileW(find, &data));
  DWORD code = GetLastError();
  FindClose(find);
  if (code != ERROR_NO_MORE_FILES) return err(os_error(static_cast<int>(code)));
  return names;
}

namespace {
EntryKind kind_of(const WIN32_FIND_DATAW& data) {
  const DWORD a = data.dwFileAttributes;
  // Only symbolic links and junctions count as links; other reparse points (cloud
  // placeholders, deduplicated files) read as what they hold.
  const bool link = (a & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
                    (data.dwReserved0 == IO_REPARSE_TAG_SYMLINK || data.dwReserved0 == IO_REPARSE_TAG_MOUNT_POINT);
  return link                                  ? EntryKind::Link
         : (a & FILE_ATTRIBUTE_DIRECTORY) != 0 ? EntryKind::Folder
         : (a & FILE_ATTRIBUTE_DEVICE) != 0    ? EntryKind::Other
                                               : EntryKind::File;
}
}  // namespace

IoResult<std::vector<DirEntry>> list_dir_entries(const std::string& path) {
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW(to_long_path(join(path, "*")).c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return err(last_error());
  std::vector<DirEntry> entries;
  do {
    std::string name = to_utf8(data.cFileName);
    if (name == "." || name == "..") continue;
    entries.push_back({std::move(name), kind_of(data)});
  } while (FindNextFileW(find, &data));
  DWORD code = GetLastError();
  FindClose(find);
  if (code != ERROR_NO_MORE_FILES) return err(os_error(static_cast<int>(code)));
  return entries;
}

IoResult<EntryKind> entry_kind(const std::string& path) {
  // Without a wildcard the search finds the entry itself, with its reparse tag.
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW(to_long_path(path).c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return err(last_error());
  FindClose(find);
  return kind_of(data);
}

IoStatus remove_empty_folder(const std::string& path) {
  if (!RemoveDirectoryW(to_long_path(path).c_str())) return err(last_error());
  return {};
}

IoResult<std::string> canonical_path(const std::string& path) {
  // Opening without FILE_FLAG_OPEN_REPARSE_POINT follows links; no access right is asked for.
  HANDLE handle = CreateFileW(to_long_path(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return err(last_error());
  std::wstring buf(MAX_PATH, L'\0');
  DWORD code = 0;
  for (;;) {
    DWORD n = GetFinalPathNameByHandleW(handle, buf.data(), static_cast<DWORD>(buf.size()),
                                        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) {
      code = GetLastError();
      break;
    }
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(n);
  }
  CloseHandle(handle);
  if (code != 0) return err(os_error(static_cast<int>(code)));
  std::string out = to_utf8(buf);
  // \\?\UNC\server\share is \\server\share; \\?\C:\x is C:\x.
  if (out.rfind("\\\\?\\UNC\\", 0) == 0) return "\\\\" + out.substr(8);
  if (out.rfind("\\\\?\\", 0) == 0) return out.substr(4);
  return out;
}

IoStatus create_hard_link(const std::string& existing, const std::string& new_path) {
  if (!CreateHardLinkW(to_long_path(new_path).c_str(), to_long_path(existing).c_str(), nullptr))
    return err(last_error());
  return {};
}

IoStatus remove_tree(const std::string& path) {
  const std::wstring w = to_long_path(path);
  const DWORD a = GetFileAttributesW(w.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) {
    IoError e = last_error();
    if (e.is_not_found()) return {};
    return err(std::move(e));
  }
  if ((a & FILE_ATTRIBUTE_DIRECTORY) != 0 && (a & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    auto names = list_dir(path);
    if (!names) return err(names.error());
    for (const std::string& name : *names)
      if (auto s = remove_tree(join(path, name)); !s) return s;
  }
  if ((a & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    // A folder, or a link to one: RemoveDirectoryW deletes the link, never its target.
    if (!RemoveDirectoryW(w.c_str())) return err(last_error());
    return {};
  }
  if (!delete_file(w)) return err(last_error());
  return {};
}

IoResult<uint64_t> free_space(const std::string& path) {
  // A missing folder is an error, as it is for the other calls, not its drive's figure.
  if (GetFileAttributesW(to_long_path(path).c_str()) == INVALID_FILE_ATTRIBUTES) return err(last_error());
  ULARGE_INTEGER avail{};
  if (!GetDiskFreeSpaceExW(volume_root(path).c_str(), &avail, nullptr, nullptr)) return err(last_error());
  return static_cast<uint64_t>(avail.QuadPart);
}

IoResult<uint64_t> allocated_size(const std::string& path) {
  // No access right is asked for: the standard information needs none, so a file that
  // others hold open still answers.
  HANDLE handle = CreateFileW(to_long_path(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return err(last_error());
  FILE_STANDARD_INFO info{};
  const bool ok = GetFileInformationByHandleEx(handle, FileStandardInfo, &info, sizeof info) != 0;
  const DWORD code = ok ? 0 : GetLastError();
  CloseHandle(handle);
  if (!ok) return err(os_error(static_cast<int>(code)));
  return static_cast<uint64_t>(info.AllocationSize.QuadPart);
}

std::optional<std::string> environment_variable(const char* name) {
  std::wstring wide_name(name, name + std::char_traits<char>::length(name));
  const wchar_t* value = _wgetenv(wide_name.c_str());
  if (!value) return std::nullopt;
  return to_utf8(value);
}

bool is_terminal(StdStream stream) {
  FILE* f = stream == StdStream::In ? stdin : stream == StdStream::Out ? stdout : stderr;
  return _isatty(_fileno(f)) != 0;
}

InterruptHandlers on_interrupt(InterruptHandler handler) {
  InterruptHandlers previous;
  previous.interrupt = std::signal(SIGINT, handler);
  previous.terminate = std::signal(SIGTERM, handler);
  return previous;
}

void restore_interrupt(const InterruptHandlers& previous) {
  std::signal(SIGINT, previous.interrupt == SIG_ERR ? SIG_DFL : previous.interrupt);
  std::signal(SIGTERM, previous.terminate == SIG_ERR ? SIG_DFL : previous.terminate);
}

void keep_system_awake(bool on) { SetThreadExecutionState(ES_CONTINUOUS | (on ? ES_SYSTEM_REQUIRED : 0)); }

// The Windows heap gives whole free pages back to the system by itself.
void release_free_memory() {}

uint32_t process_id() { return static_cast<uint32_t>(GetCurrentProcessId()); }

IoResult<std::string> program_path() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return err(last_error());
    if (n < buf.size()) {
      buf.resize(n);
      return to_utf8(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

IoStatus start_process(const std::string& program, const std::string& working_dir) {
  std::wstring exe = to_wide(program);
  std::wstring cmd = L"\"" + exe + L"\"";
  std::wstring dir = to_wide(working_dir);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      working_dir.empty() ? nullptr : dir.c_str(), &si, &pi)) {
    // A game whose manifest asks for administrator rights: the shell brings the consent prompt.
    if (GetLastError() == ERROR_ELEVATION_REQUIRED) return shell_start(program, working_dir);
    return err(last_error());
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}

IoStatus shell_start(const std::string& program, const std::string& working_dir) {
  const std::wstring exe = to_wide(program);
  const std::wstring dir = to_wide(working_dir);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // NOASYNC: the call has done its work when it returns; NO_UI: failures come back here
  // rather than in a box of the shell's.
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpFile = exe.c_str();
  info.lpDirectory = working_dir.empty() ? nullptr : dir.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (!ShellExecuteExW(&info)) return err(last_error());
  return {};
}

}  // namespace tavlo::platform
