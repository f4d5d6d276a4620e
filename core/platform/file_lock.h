// An exclusive lock on one file, the form of "one writer at a time" that outlives no
// process: the operating system drops it when its holder ends in any way, a crash or a
// killed process included. Advisory: it keeps out only those who ask for the same lock.
//
// The lock belongs to one open handle (flock / LockFileEx), so two tries in one process
// exclude each other as well as two processes do.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "core/platform/io_error.h"

namespace tavlo::platform {

class FileLock {
 public:
  // Creates the file when missing and tries once, without waiting. An I/O error when the
  // file cannot be opened; else a FileLock that holds the lock, or that tells, through
  // held() false and holder(), that another handle holds it. The holder writes its
  // process id into the file as decimal text; the file is left in place afterwards.
  static Result<FileLock, IoError> try_acquire(const std::string& path);

  FileLock() = default;
  FileLock(FileLock&& other) noexcept : handle_(other.handle_), holder_(other.holder_) { other.handle_ = 0; }
  FileLock& operator=(FileLock&& other) noexcept {
    if (this != &other) {
      release();
      handle_ = other.handle_;
      holder_ = other.holder_;
      other.handle_ = 0;
    }
    return *this;
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  // Releases the lock (when held) and closes the file.
  ~FileLock() { release(); }

  bool held() const { return handle_ != 0; }
  // When not held: the process id the holder wrote, 0 when it could not be read (a
  // holder that has not written it yet).
  uint32_t holder() const { return holder_; }

 private:
  // Closes the file, which drops its lock.
  void release();
  // What a holder writes into the file: its process id as decimal text.
  static std::string holder_text();
  // The process id at the start of what a holder wrote; 0 when there is none or it does not
  // fit 32 bits.
  static uint32_t parse_holder(std::string_view text);

  // The open file: its handle (Windows) or descriptor + 1 (POSIX); 0 for none.
  uintptr_t handle_ = 0;
  uint32_t holder_ = 0;
};

}  // namespace tavlo::platform
