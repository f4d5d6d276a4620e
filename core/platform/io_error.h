// The I/O error record shared by every part of the program.
#pragma once

#include <cstdint>
#include <string>

#include "core/base/error.h"

namespace tavlo {

class IoError {
 public:
  // An error made by the program itself; its text is the message alone.
  static IoError other(std::string message);
  // An error made by the program that still counts as "not found" (is_not_found()).
  static IoError not_found(std::string message);
  // An operating-system error: text is "{system message} (os error {code})".
  // Only the platform layer creates these, since only it knows what the codes mean.
  static IoError from_os(int code, std::string system_message, bool not_found, bool disk_full);

  const std::string& text() const { return text_; }
  // The OS error code, 0 for errors made by the program.
  int os_code() const { return os_code_; }
  bool is_os() const { return os_code_ != 0; }
  // Windows 2, 3, 15, 53, 67; POSIX ENOENT, ENOTDIR.
  bool is_not_found() const { return not_found_; }
  // Windows 112; POSIX ENOSPC, EDQUOT.
  bool is_disk_full() const { return disk_full_; }

  // A copy whose text is prefixed (e.g. with the path concerned); the categories stay.
  IoError with_context(const std::string& prefix) const;
  // The error record with the same text: NoSpace for a full disk, Io otherwise.
  Error as_error() const;

 private:
  std::string text_;
  int os_code_ = 0;
  bool not_found_ = false;
  bool disk_full_ = false;
};

}  // namespace tavlo
