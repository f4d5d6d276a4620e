// The platform layer: the only place that talks to the operating system's file and
// process API. Paths are UTF-8 text; the Windows implementation converts to UTF-16 at
// every call. Every failure is returned as an IoError carrying the OS code and text.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/result.h"
#include "core/platform/io_error.h"

namespace tavlo {

template <class T>
using IoResult = Result<T, IoError>;
using IoStatus = Status<IoError>;

namespace platform {

struct FileInfo;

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
  // As open, for a path where only a regular file may stand (a game file, a published
  // source): a pipe, device or socket there is refused with an error saying which, without
  // waiting for a peer (a FIFO is opened non-blocking, then given up) and without a read or
  // a write. A folder is refused too.
  static IoResult<File> open_regular(const std::string& path, Mode mode);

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
  // The open file's attributes (fstat / GetFileInformationByHandleEx), change time included.
  IoResult<FileInfo> info();
  // Flushes the file's data to the disk (FlushFileBuffers / fdatasync).
  IoStatus flush();
  // Asks the system to start writing the range [offset, offset + len) to the disk now,
  // without waiting (sync_file_range on Linux; Windows has no such call and does nothing), so
  // that a later flush() finds less to do. A hint: it makes nothing durable and its failure
  // is no loss.
  void start_write_back(uint64_t offset, uint64_t len);
  // Copies up to len bytes of src, read at src_offset, to this file at offset, inside the
  // system where it can (copy_file_range on Linux, a reflink where the file system has
  // them), else through a buffer. Returns the bytes copied: fewer than len only when src
  // ends first. Neither file's position moves.
  IoResult<uint64_t> copy_from(File& src, uint64_t src_offset, uint64_t offset, uint64_t len);
  // Closes the handle and reports a failure to close.
  IoStatus close();

 private:
  friend class FlushBatch;
  friend class MappedView;
  explicit File(intptr_t handle) : handle_(handle) {}
  intptr_t handle_ = -1;
};

// A read-only view of part of an open file, to hash bytes where they lie in the page cache
// instead of copying them out first.
class MappedView {
 public:
  // Maps [offset, offset + len) of file (len > 0, the range inside the file); the view
  // stays valid after the file is closed. Fails where the system offers no safe view:
  // on Windows, where a disk error inside a view would end the program, it always fails,
  // and callers read instead.
  static IoResult<MappedView> map(File& file, uint64_t offset, size_t len);

  MappedView(MappedView&& other) noexcept { swap(other); }
  // The view given up goes to other, which unmaps it when it goes.
  MappedView& operator=(MappedView&& other) noexcept {
    swap(other);
    return *this;
  }
  MappedView(const MappedView&) = delete;
  MappedView& operator=(const MappedView&) = delete;
  ~MappedView();

  size_t size() const { return len_; }
  // Calls fn(bytes, count) once with the view's bytes [offset, offset + len). When the file
  // is cut shorter than the view while fn reads it (another program truncating it), the
  // call ends with an I/O error instead of the process ending; fn is then abandoned where
  // it was, so it must own nothing that needs a destructor or a lock release.
  template <class Fn>
  IoStatus read(size_t offset, size_t len, Fn& fn) const {
    return read_raw(
        offset, len, [](void* f, const char* p, size_t n) { (*static_cast<Fn*>(f))(p, n); }, &fn);
  }

 private:
  MappedView() = default;
  void swap(MappedView& other) noexcept {
    std::swap(base_, other.base_);
    std::swap(base_len_, other.base_len_);
    std::swap(data_, other.data_);
    std::swap(len_, other.len_);
  }
  IoStatus read_raw(size_t offset, size_t len, void (*call)(void*, const char*, size_t), void* fn) const;
  void* base_ = nullptr;  // the mapping, from a page boundary
  size_t base_len_ = 0;
  const char* data_ = nullptr;  // offset's byte
  size_t len_ = 0;
};

// Makes a batch of newly written files durable at once, which costs far less than
// flushing each: open it on the folder that will hold them before they are written, add
// every file once written (by the name it has when flush() runs), then flush(). On Linux
// flush() is one syncfs of the folder's file system, which also makes renames and new
// folders durable and reports any write-back error since open(); on Windows, where flushing a
// volume needs administrator rights, it flushes each added file (FlushFileBuffers).
class FlushBatch {
 public:
  static IoResult<FlushBatch> open(const std::string& folder);
  // Whether flush() covers every file of the folder's file system, added or not (one
  // syncfs), so that adding is not needed; false where it flushes only the added files.
  static bool covers_file_system();
  void add(const std::string& path);
  // The first failure ends the flush and is returned.
  IoStatus flush();

 private:
  FlushBatch() = default;
  File folder_;                     // Linux: the handle syncfs works on
  std::vector<std::string> files_;  // Windows: the files to flush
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
  // The last write time at the system's full precision (nanoseconds since 1970), and the
  // time of the last change to the file's data or attributes where the system keeps one
  // (POSIX ctime; Windows ChangeTime, known only through an open handle), else 0. Any write
  // by anyone moves them: two equal readings mean nobody wrote in between (down to the
  // file system's time step).
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  // Same kind, size and times (the change time where both readings have one): nothing
  // moved between the two readings.
  bool same_stamp(const FileInfo& o) const {
    return is_file == o.is_file && is_dir == o.is_dir && size == o.size && mtime_ns == o.mtime_ns &&
           (ctime_ns == 0 || o.ctime_ns == 0 || ctime_ns == o.ctime_ns);
  }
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
// What a path is, seen without following a link in its last component; a missing path is
// an error with is_not_found().
IoResult<EntryKind> entry_kind(const std::string& path);
// Deletes a folder that is empty; one that holds anything is an error and stays.
IoStatus remove_empty_folder(const std::string& path);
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
// The space a file takes on its volume, following links: the blocks it holds on POSIX
// (st_blocks * 512), its allocation size on Windows. Less than its size where part of it
// is a hole (a sparse file, or one grown by set_length on a file system that leaves the
// growth unallocated, as ext4 does; NTFS allocates it at once).
IoResult<uint64_t> allocated_size(const std::string& path);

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
// Hands memory the program has freed back to the system where the allocator keeps it
// (glibc holds on to freed memory in each thread's arena). Safe from any thread.
void release_free_memory();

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
