/*
 * Carries out the platform layer's file, folder, process and signal calls on POSIX systems, with
 * extra paths for Linux and glibc. A failed system call leaves its code in errno, which
 * last_error() turns into an IoError before another call can overwrite it; code that must clean up
 * first saves errno itself. File owns one descriptor, with -1 for none, and its reads and writes
 * start again after EINTR. Mapped views share one process-wide SIGBUS handler, which finds the
 * read to abandon through a per-thread guard. Creating and removing folders recurse through the
 * path helpers.
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <string.h>
#include <setjmp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "core/platform/buffered_copy.h"
#include "core/platform/platform.h"

namespace tavlo::platform {

IoError os_error(int code) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* msg = strerror_r(code, buf, sizeof buf);
  return IoError::from_os(code, msg, code == ENOENT || code == ENOTDIR, code == ENOSPC || code == EDQUOT);
}

namespace {
IoError last_error() { return os_error(errno); }
}  // namespace

char separator() { return '/'; }

std::string join(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir.back() == '/') return dir + name;
  return dir + '/' + name;
}

// Everything before the last slash: "a/b" gives "a", "/a" gives "/" and "a" gives "". A trailing
// slash counts, so "a/b/" gives "a/b".
std::string parent_of(const std::string& path) {
  auto pos = path.find_last_of('/');
  if (pos == std::string::npos) return "";
  if (pos == 0) return "/";
  return path.substr(0, pos);
}

std::string file_name_of(const std::string& path) {
  auto pos = path.find_last_of('/');
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

namespace {
// The open(2) flags of a mode, truncation left out.
int mode_flags(File::Mode mode) {
  switch (mode) {
    case File::Mode::Read: return O_RDONLY;
    case File::Mode::WriteTruncate: return O_WRONLY | O_CREAT;
    case File::Mode::ReadWriteCreate: return O_RDWR | O_CREAT;
    case File::Mode::Append: return O_WRONLY | O_CREAT | O_APPEND;
    // O_EXCL makes the open fail with EEXIST when anything stands at the path, even a dangling
    // link.
    case File::Mode::CreatePrivate: return O_WRONLY | O_CREAT | O_EXCL;
  }
  return O_RDONLY;
}
}  // namespace

namespace {
// open(2) with the permissions of a new file for mode, again after an interruption; -1 and errno on failure.
int open_retrying(const std::string& path, int flags, File::Mode mode) {
  const mode_t permissions = mode == File::Mode::CreatePrivate ? 0600 : 0644;
  int fd;
  do {
    fd = ::open(path.c_str(), flags, permissions);
  } while (fd < 0 && errno == EINTR);
  return fd;
}
}  // namespace

IoResult<File> File::open(const std::string& path, Mode mode) {
  const int fd = open_retrying(path, O_CLOEXEC | mode_flags(mode) | (mode == Mode::WriteTruncate ? O_TRUNC : 0), mode);
  if (fd < 0) return err(last_error());
  return File(fd);
}

namespace {
FileInfo info_of(const struct stat& st) {
  FileInfo info;
  info.is_dir = S_ISDIR(st.st_mode);
  info.is_file = S_ISREG(st.st_mode);
  info.size = static_cast<uint64_t>(st.st_size);
  info.mtime = static_cast<int64_t>(st.st_mtime);
  // Seconds and the nanosecond part become one number: 5 s and 250 ns give 5000000250.
  info.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  info.ctime_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return info;
}

IoError not_regular(const struct stat& st) {
  const char* what = S_ISDIR(st.st_mode)    ? "a folder"
                     : S_ISFIFO(st.st_mode) ? "a pipe (FIFO)"
                     : S_ISSOCK(st.st_mode) ? "a socket"
                                            : "a device";
  return IoError::other(std::string("not a regular file: ") + what + " stands where a file belongs");
}
}  // namespace

IoResult<File> File::open_regular(const std::string& path, Mode mode) {
  const int flags = O_CLOEXEC | O_NONBLOCK | mode_flags(mode);
  // A FIFO opened for writing alone with no reader is refused (ENXIO) rather than waited
  // for: look first, so that the error names what stands there.
  struct stat seen;
  // A failed stat is no error here: a missing file may still be created by the open below, which
  // reports its own failure.
  if (::stat(path.c_str(), &seen) == 0 && !S_ISREG(seen.st_mode)) return err(not_regular(seen));
  const int fd = open_retrying(path, flags, mode);
  if (fd < 0) return err(last_error());
  // From here file owns the descriptor, so each early return below closes it.
  File file(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return err(last_error());
  // The path may have changed since the stat, so the check that counts is made on the open
  // descriptor.
  if (!S_ISREG(st.st_mode)) return err(not_regular(st));
  // Truncation only once the file is known to be a regular one.
  if (mode == Mode::WriteTruncate && ::ftruncate(fd, 0) != 0) return err(last_error());
  // O_NONBLOCK served only the open; it is taken off and the other status flags, such as O_APPEND,
  // are kept.
  const int status = ::fcntl(fd, F_GETFL);
  if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) return err(last_error());
  return file;
}

IoResult<FileInfo> File::info() {
  struct stat st;
  if (::fstat(static_cast<int>(handle_), &st) != 0) return err(last_error());
  return info_of(st);
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

File::~File() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

bool File::is_open() const { return handle_ >= 0; }

IoResult<size_t> File::read(void* buf, size_t len) {
  for (;;) {
    ssize_t n = ::read(static_cast<int>(handle_), buf, len);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return err(last_error());
  }
}

IoResult<size_t> File::read_at(uint64_t offset, void* buf, size_t len) {
  for (;;) {
    ssize_t n = ::pread(static_cast<int>(handle_), buf, len, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return err(last_error());
  }
}

IoStatus File::write_all(const void* data, size_t len) {
  auto p = static_cast<const char*>(data);
  while (len > 0) {
    ssize_t n = ::write(static_cast<int>(handle_), p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(last_error());
    }
    // write may take only a part: with 10 bytes left and 4 taken, the next round starts 4 bytes
    // further on with 6 left.
    p += n;
    len -= static_cast<size_t>(n);
  }
  return {};
}

IoStatus File::write_all_at(uint64_t offset, const void* data, size_t len) {
  auto p = static_cast<const char*>(data);
  while (len > 0) {
    ssize_t n = ::pwrite(static_cast<int>(handle_), p, len, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(last_error());
    }
    p += n;
    offset += static_cast<uint64_t>(n);
    len -= static_cast<size_t>(n);
  }
  return {};
}

IoStatus File::set_length(uint64_t len) {
  if (::ftruncate(static_cast<int>(handle_), static_cast<off_t>(len)) != 0) return err(last_error());
  return {};
}

IoResult<uint64_t> File::length() {
  struct stat st;
  if (::fstat(static_cast<int>(handle_), &st) != 0) return err(last_error());
  return static_cast<uint64_t>(st.st_size);
}

IoStatus File::flush() {
  if (::fdatasync(static_cast<int>(handle_)) != 0) return err(last_error());
  return {};
}

void File::start_write_back(uint64_t offset, uint64_t len) {
#ifdef __linux__
  (void)::sync_file_range(static_cast<int>(handle_), static_cast<off_t>(offset), static_cast<off_t>(len),
                          SYNC_FILE_RANGE_WRITE);
#else
  (void)offset;
  (void)len;
#endif
}

IoResult<uint64_t> File::copy_from(File& src, uint64_t src_offset, uint64_t offset, uint64_t len) {
  uint64_t done = 0;
#ifdef __linux__
  while (done < len) {
    // The call advances these copies in place of the files' own positions; each round derives them
    // afresh from done.
    auto in = static_cast<off_t>(src_offset + done);
    auto out = static_cast<off_t>(offset + done);
    // At most 1 GiB per call, so 2.5 GiB takes at least three rounds.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(len - done, 1u << 30));
    ssize_t n = ::copy_file_range(static_cast<int>(src.handle_), &in, static_cast<int>(handle_), &out, want, 0);
    if (n == 0) return done;
    if (n > 0) {
      done += static_cast<uint64_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    // Not between these files (another file system, an old kernel, a special file): copy
    // the rest through a buffer.
    if (errno != EXDEV && errno != ENOSYS && errno != EOPNOTSUPP && errno != EINVAL) return err(last_error());
    break;
  }
  if (done == len) return done;
#endif
  // Picks up where the loop stopped: with 3 MiB done of 10, the last 7 MiB are copied with both
  // offsets moved on by 3 MiB. Outside Linux done is still 0 and this copies the whole range.
  auto rest = copy_through_buffer(src, src_offset + done, *this, offset + done, len - done);
  if (!rest) return err(rest.error());
  return done + *rest;
}

IoStatus File::close() {
  if (handle_ < 0) return {};
  int fd = static_cast<int>(handle_);
  // Cleared before the close, so that the destructor cannot close the same number again, even
  // after a failure, when it may already belong to another file.
  handle_ = -1;
  if (::close(fd) != 0) return err(last_error());
  return {};
}

namespace {

// A SIGBUS inside a guarded view read jumps back to it; any other keeps its default action.
struct ViewGuard {
  sigjmp_buf back;
  const char* begin;
  const char* end;
};
// The innermost guarded read on this thread, null outside one. It is per thread because the SIGBUS
// of a fault goes to the thread that made the access.
thread_local ViewGuard* t_view_guard = nullptr;

void on_bus_error(int sig, siginfo_t* info, void*) {
  // Only a fault has an address; a SIGBUS sent by a program (si_code <= 0) has none.
  const bool fault = info->si_code > 0;
  ViewGuard* g = t_view_guard;
  const auto* at = static_cast<const char*>(info->si_addr);
  if (fault && g && at >= g->begin && at < g->end) siglongjmp(g->back, 1);
  // Not a view read: the faulting access runs again, or the sent signal is sent again, and
  // ends the process as before.
  ::signal(sig, SIG_DFL);
  // The signal is blocked while its handler runs, so the raised one waits for the return and then
  // meets the default action.
  if (!fault) ::raise(sig);
}

void guard_bus_errors() {
  static std::once_flag installed;
  // The handler serves the whole process, so it is installed once, and call_once makes threads
  // that arrive together wait until it is in place.
  std::call_once(installed, [] {
    struct sigaction sa {};
    sa.sa_sigaction = on_bus_error;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGBUS, &sa, nullptr);
  });
}

}  // namespace

IoResult<MappedView> MappedView::map(File& file, uint64_t offset, size_t len) {
  // mmap refuses a length of 0, but an offset inside a page would make base_len larger than 0, so
  // len is checked here.
  if (len == 0) return err(os_error(EINVAL));
  guard_bus_errors();
  const auto page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  // mmap needs a page-aligned file offset. With 4096-byte pages, offset 10000 and len 100 give
  // start 8192 and base_len 1908, and data_ points 1808 bytes into the mapping.
  const uint64_t start = offset / page * page;
  const size_t base_len = len + static_cast<size_t>(offset - start);
  void* base =
      ::mmap(nullptr, base_len, PROT_READ, MAP_SHARED, static_cast<int>(file.handle_), static_cast<off_t>(start));
  if (base == MAP_FAILED) return err(last_error());
  (void)::madvise(base, base_len, MADV_SEQUENTIAL);
  MappedView v;
  v.base_ = base;
  v.base_len_ = base_len;
  v.data_ = static_cast<const char*>(base) + (offset - start);
  v.len_ = len;
  return v;
}

MappedView::~MappedView() {
  if (base_) ::munmap(base_, base_len_);
}

IoStatus MappedView::read_raw(size_t offset, size_t len, void (*call)(void*, const char*, size_t), void* fn) const {
  ViewGuard guard;
  guard.begin = data_;
  guard.end = data_ + len_;
  ViewGuard* outer = t_view_guard;
  // Gives 0 when set and 1 when the handler jumps back. The second argument saves the signal mask,
  // so the jump also unblocks SIGBUS; if it stayed blocked, the next fault on this thread would
  // end the process.
  if (sigsetjmp(guard.back, 1) != 0) {
    t_view_guard = outer;
    return err(IoError::other("the file became shorter while it was read"));
  }
  // Set only after sigsetjmp has filled back, since the handler may jump there from now on.
  t_view_guard = &guard;
  call(fn, data_ + offset, len);
  t_view_guard = outer;
  return {};
}

IoResult<FlushBatch> FlushBatch::open(const std::string& folder) {
  auto opened = File::open(folder, File::Mode::Read);
  if (!opened) return err(opened.error());
  FlushBatch batch;
  batch.folder_ = std::move(opened).value();
  return batch;
}

bool FlushBatch::covers_file_system() { return true; }

void FlushBatch::add(const std::string& path) { (void)path; }

IoStatus FlushBatch::flush() {
#ifdef __linux__
  if (::syncfs(static_cast<int>(folder_.handle_)) != 0) return err(last_error());
#else
  ::sync();
#endif
  return {};
}

// Other processes never hold a file against opening, renaming or deleting here.
void set_busy_file_patience(std::chrono::milliseconds) {}

IoStatus rename_replace(const std::string& from, const std::string& to) {
  // An existing target is replaced in one step, so others see the old file or the new one. Across
  // file systems rename fails with EXDEV, and that error is returned.
  if (::rename(from.c_str(), to.c_str()) != 0) return err(last_error());
  return {};
}

IoStatus remove_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return err(last_error());
  return {};
}

IoResult<FileInfo> file_info(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return err(last_error());
  return info_of(st);
}

IoStatus set_file_mtime(const std::string& path, int64_t mtime) {
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(mtime);
  times[1].tv_nsec = 0;
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) return err(last_error());
  return {};
}

IoStatus create_dirs(const std::string& path) {
  if (path.empty()) return {};
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return err(os_error(EEXIST));
  }
  std::string up = parent_of(path);
  // The parent of "/" is "/" itself; the comparison stops the recursion there.
  if (!up.empty() && up != path) {
    auto s = create_dirs(up);
    if (!s) return s;
  }
  // EEXIST is accepted because another process may have made the folder since the stat, and
  // because of a trailing slash: for "a/b/" the parent step makes "a/b", and this mkdir finds it
  // there.
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return err(last_error());
  return {};
}

IoResult<std::vector<std::string>> list_dir(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (!d) return err(last_error());
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; errno, cleared beforehand, tells them
  // apart.
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  int saved = errno;
  ::closedir(d);
  if (saved != 0) return err(os_error(saved));
  return names;
}

namespace {
EntryKind kind_of(const struct stat& st) {
  // A link shows up only when st comes from a call that does not follow it, as with lstat or
  // AT_SYMLINK_NOFOLLOW in the callers.
  return S_ISREG(st.st_mode)   ? EntryKind::File
         : S_ISDIR(st.st_mode) ? EntryKind::Folder
         : S_ISLNK(st.st_mode) ? EntryKind::Link
                               : EntryKind::Other;
}
}  // namespace

IoResult<std::vector<DirEntry>> list_dir_entries(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (!d) return err(last_error());
  std::vector<DirEntry> entries;
  int saved = 0;
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    // Looked up relative to the open folder, so renaming the folder meanwhile does no harm. One
    // failure ends the listing with that error, and the entries found so far are dropped.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      saved = errno;
      break;
    }
    entries.push_back({std::move(name), kind_of(st)});
    // Calls in this round may have left errno set, which at the end of the folder would look like
    // a readdir failure.
    errno = 0;
  }
  if (saved == 0) saved = errno;
  ::closedir(d);
  if (saved != 0) return err(os_error(saved));
  return entries;
}

IoResult<EntryKind> entry_kind(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return err(last_error());
  return kind_of(st);
}

IoStatus remove_empty_folder(const std::string& path) {
  if (::rmdir(path.c_str()) != 0) return err(last_error());
  return {};
}

IoResult<std::string> canonical_path(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return err(last_error());
  std::string out = real;
  std::free(real);
  return out;
}

IoStatus create_hard_link(const std::string& existing, const std::string& new_path) {
  if (::link(existing.c_str(), new_path.c_str()) != 0) return err(last_error());
  return {};
}

IoStatus remove_tree(const std::string& path) {
  struct stat st;
  // lstat sees a link itself, so a link to a folder is unlinked below and what it points to is
  // left alone.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return err(last_error());
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return err(last_error());
    return {};
  }
  // The names are read in full and the folder closed before anything is deleted, so deleting does
  // not disturb the listing and a deep tree does not keep one folder open per level.
  auto names = list_dir(path);
  if (!names) return err(names.error());
  for (const std::string& name : *names)
    if (auto s = remove_tree(join(path, name)); !s) return s;
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return err(last_error());
  return {};
}

IoResult<uint64_t> free_space(const std::string& path) {
  struct statvfs s;
  if (::statvfs(path.c_str(), &s) != 0) return err(last_error());
  // f_bavail leaves out blocks reserved for privileged users and counts in units of f_frsize: 1000
  // blocks of 4096 bytes give 4096000.
  return static_cast<uint64_t>(s.f_bavail) * static_cast<uint64_t>(s.f_frsize);
}

IoResult<uint64_t> allocated_size(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return err(last_error());
  return static_cast<uint64_t>(st.st_blocks) * 512;
}

std::optional<std::string> environment_variable(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

bool is_terminal(StdStream stream) {
  int fd = stream == StdStream::In ? STDIN_FILENO : stream == StdStream::Out ? STDOUT_FILENO : STDERR_FILENO;
  return ::isatty(fd) == 1;
}

namespace {
// Installs handler for sig and returns the one it replaces (the default when none can be read).
InterruptHandler set_signal_handler(int sig, InterruptHandler handler) {
  struct sigaction action {};
  struct sigaction previous {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  // As signal() on glibc: a read or write the signal interrupts goes on afterwards.
  action.sa_flags = SA_RESTART;
  if (::sigaction(sig, &action, &previous) != 0) return SIG_DFL;
  return previous.sa_handler;
}
}  // namespace

InterruptHandlers on_interrupt(InterruptHandler handler) {
  return {set_signal_handler(SIGINT, handler), set_signal_handler(SIGTERM, handler)};
}

void restore_interrupt(const InterruptHandlers& previous) {
  set_signal_handler(SIGINT, previous.interrupt);
  set_signal_handler(SIGTERM, previous.terminate);
}

// Sleep is left to the desktop's own inhibitors.
void keep_system_awake(bool) {}

void release_free_memory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

uint32_t process_id() { return static_cast<uint32_t>(::getpid()); }

IoResult<std::string> program_path() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return err(last_error());
  // readlink adds no terminating zero, so the length comes from n.
  return std::string(buf, static_cast<size_t>(n));
}

IoStatus start_process(const std::string& program, const std::string& working_dir) {
  // A pipe with close-on-exec tells the parent whether exec succeeded.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return err(last_error());
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return err(os_error(e));
  }
  if (pid == 0) {
    // Double fork so the program is not our child and needs no reaping.
    ::close(fds[0]);
    ::setsid();
    pid_t inner = ::fork();
    if (inner < 0) {
      int e = errno;
      (void)!::write(fds[1], &e, sizeof e);
      ::_exit(1);
    }
    // _exit skips the exit handlers and the buffered output copied from the parent, which would
    // otherwise run or be written twice.
    if (inner > 0) ::_exit(0);
    int e = 0;
    // Only the new process changes folder. A relative program path is looked up after this, so it
    // starts from working_dir.
    if (!working_dir.empty() && ::chdir(working_dir.c_str()) != 0) {
      e = errno;
    } else {
      char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
      ::execv(program.c_str(), argv);
      e = errno;
    }
    (void)!::write(fds[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(fds[1]);
  // The parent's write end is closed by now, so the read ends with 0 bytes once a successful exec
  // closes the last copy.
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(fds[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  ::close(fds[0]);
  int status = 0;
  // Collects the middle process, which exits right after its fork, so that no zombie is left; its
  // status is not used.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A missing program sends ENOENT, 2 on Linux, as one whole int, which becomes the error; after a
  // successful exec n is 0.
  if (n == static_cast<ssize_t>(sizeof child_errno) && child_errno != 0) return err(os_error(child_errno));
  return {};
}

}  // namespace tavlo::platform
