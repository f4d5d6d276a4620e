// The platform layer: the only place that talks to the operating system's file and
// process API. Paths are UTF-8 text; the Windows implementation converts to UTF-16 at
// every call. Every failure is returned as an IoError carrying the OS code and text.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/io_error.h"

namespace tavlo {

template <class T>
using IoResult = Result<T, IoError>;
using IoStatus = Status<IoError>;

namespace platform {

// The native path separator: '\\' on Windows, '/' elsewhere.
char separator();
// dir + separator + name (no separator added when dir is empty or already ends in one).
std::string join(const std::string& dir, const std::string& name);
// The folder part of a path ("" when there is none) and the last component.
std::string parent_of(const std::string& path);
std::string file_name_of(const std::string& path);

// Reads a whole file into memory.
IoResult<std::string> read_file(const std::string& path);

// An open file. Not copyable; closing happens on destruction when close() was not called.
class File {
 public:
  enum class Mode {
    Read,             // existing file, read only
    WriteTruncate,    // create or empty, write only
    ReadWriteCreate,  // create if missing, keep content, read and write
    Append,           // create if missing, keep content, write only; every write goes to the end
                      // of the file as it is then, so writers sharing a file never overwrite
                      // each other (O_APPEND / FILE_APPEND_DATA)
    CreatePrivate,    // a new file (an existing one is an error), write only, readable by its
                      // owner alone on POSIX (0600); Windows gives it the folder's permissions
  };
  static IoResult<File> open(const std::string& path, Mode mode);

  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool is_open() const;
  // Reads at the current position; 0 means end of file.
  IoResult<size_t> read(void* buf, size_t len);
  // Reads at an offset without moving the current position; 0 means end of file.
  IoResult<size_t> read_at(uint64_t offset, void* buf, size_t len);
  // Writes everything at the current position.
  IoStatus write_all(const void* data, size_t len);
  // Writes everything at an offset.
  IoStatus write_all_at(uint64_t offset, const void* data, size_t len);
  // Cuts or extends (with zeros) the file to exactly len bytes.
  IoStatus set_length(uint64_t len);
  IoResult<uint64_t> length();
  // Flushes the file's data to the disk (FlushFileBuffers / fdatasync).
  IoStatus flush();
  // Closes the handle and reports a failure to close.
  IoStatus close();

 private:
  explicit File(intptr_t handle) : handle_(handle) {}
  intptr_t handle_ = -1;
};

// On Windows a file just written is often held for a moment by another process (an
// antivirus scanner, an indexer) that opens it without sharing: opening, renaming and
// deleting files are refused with a sharing or lock violation, or access denied. Those calls
// are tried again with a short back-off for this long in all before the error is reported;
// access denied counts only when no lasting reason explains it (a read-only file, a folder,
// no such file). POSIX never refuses this way.
constexpr std::chrono::milliseconds BUSY_FILE_PATIENCE{2000};
// Changes the patience for the whole process (tests shorten or lengthen it).
void set_busy_file_patience(std::chrono::milliseconds total);

// Renames from to to, replacing an existing target (MoveFileExW with
// MOVEFILE_REPLACE_EXISTING / rename).
IoStatus rename_replace(const std::string& from, const std::string& to);
// Deletes a file.
IoStatus remove_file(const std::string& path);

struct FileInfo {
  bool is_dir = false;
  uint64_t size = 0;
  // Last write time, whole seconds since 1970-01-01 UTC.
  int64_t mtime = 0;
  // A regular file: neither a folder nor a device, pipe or socket.
  bool is_file = false;
};
// Attributes of a path; a missing path is an error with is_not_found().
IoResult<FileInfo> file_info(const std::string& path);
// Sets a file's last-write time (whole seconds since 1970-01-01 UTC, may be negative);
// the access time is left alone.
IoStatus set_file_mtime(const std::string& path, int64_t mtime);
// Creates a folder and every missing parent; an existing folder is no error.
IoStatus create_dirs(const std::string& path);
// Names in a folder (no "." or ".."), in no particular order.
IoResult<std::vector<std::string>> list_dir(const std::string& path);
// What a folder entry is, seen without following links.
enum class EntryKind {
  File,    // a regular file
  Folder,  // a folder
  Link,    // a symbolic link or (Windows) a junction; file_info follows it
  Other,   // anything else: a device, a pipe, a socket
};
struct DirEntry {
  std::string name;
  EntryKind kind = EntryKind::Other;
};
// Entries of a folder (no "." or ".."), in no particular order.
IoResult<std::vector<DirEntry>> list_dir_entries(const std::string& path);
// The absolute path of an existing file or folder with every link resolved and no "." or
// ".." left (realpath / GetFinalPathNameByHandleW, without the "\\?\" prefix).
IoResult<std::string> canonical_path(const std::string& path);
// A second name for the existing file existing at new_path (link / CreateHardLinkW); both
// must be on one volume.
IoStatus create_hard_link(const std::string& existing, const std::string& new_path);
// Deletes path and, when it is a folder, everything below it; links are deleted, never
// followed. A missing path is no error. Attributes are left alone (a hard link shares them
// with the file's other names), so a read-only file fails on Windows.
IoStatus remove_tree(const std::string& path);
// Bytes free for the calling user on the volume that holds path.
IoResult<uint64_t> free_space(const std::string& path);

uint32_t process_id();
// The full path of the running program file.
IoResult<std::string> program_path();
// Starts a program with no arguments in the given working folder ("": this process's),
// without waiting for it. On Windows a program whose manifest requires administrator rights
// is started through the shell, which asks the user's consent.
IoStatus start_process(const std::string& program, const std::string& working_dir);

// Keeps the system from going to sleep while on is true (Windows:
// SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED)); false gives the ordinary
// idle sleep back. The request belongs to the calling thread: it is cleared from the same
// thread and ends with it. Nothing on POSIX.
void keep_system_awake(bool on);

// The value of an environment variable as UTF-8 (the wide form on Windows, so values
// outside the ANSI code page stay intact); absent when it is not set.
std::optional<std::string> environment_variable(const char* name);

enum class StdStream { In, Out, Err };
// Whether the standard stream is a terminal (console on Windows).
bool is_terminal(StdStream stream);

// Interrupt requests (Ctrl-C: SIGINT) and termination requests (SIGTERM) go to handler,
// which runs as a C signal handler: it may only set a volatile std::sig_atomic_t. Returns
// the handlers that were in place, for restore_interrupt.
using InterruptHandler = void (*)(int);
struct InterruptHandlers {
  InterruptHandler interrupt = nullptr;  // SIG_DFL, SIG_IGN or a function
  InterruptHandler terminate = nullptr;
};
InterruptHandlers on_interrupt(InterruptHandler handler);
// Puts back the handlers on_interrupt returned.
void restore_interrupt(const InterruptHandlers& previous);

// The system's text for an OS error code, as used in IoError texts.
IoError os_error(int code);

}  // namespace platform
}  // namespace tavlo
