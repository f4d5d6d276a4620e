#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>

#include "core/platform/file_lock.h"
#include "core/platform/platform.h"

namespace tavlo::platform {

namespace {

// The start of what the holder wrote.
std::string read_holder(int fd) {
  char buf[16];
  ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

}  // namespace

Result<FileLock, IoError> FileLock::try_acquire(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return err(os_error(errno));
  FileLock lock;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int code = errno;
    if (code != EWOULDBLOCK) {
      ::close(fd);
      return err(os_error(code));
    }
    lock.holder_ = parse_holder(read_holder(fd));
    ::close(fd);
    return lock;
  }
  const std::string id = holder_text();
  // The id is a courtesy to whoever finds the lock held; failing to write it is no error.
  if (ftruncate(fd, 0) == 0) (void)!pwrite(fd, id.data(), id.size(), 0);
  lock.handle_ = static_cast<uintptr_t>(fd) + 1;
  return lock;
}

void FileLock::release() {
  if (handle_ == 0) return;
  // Closing the last descriptor of the open file drops the flock lock.
  ::close(static_cast<int>(handle_ - 1));
  handle_ = 0;
}

}  // namespace tavlo::platform
