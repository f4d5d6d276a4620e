/*
 * Builds the I/O error record: each factory starts from the defaults (code 0, no category) and
 * sets what it knows, and the conversions copy or read those fields.
 */
#include "core/platform/io_error.h"

namespace tavlo {

IoError IoError::other(std::string message) {
  IoError e;
  e.text_ = std::move(message);
  return e;
}

IoError IoError::not_found(std::string message) {
  IoError e = other(std::move(message));
  e.not_found_ = true;
  return e;
}

IoError IoError::from_os(int code, std::string system_message, bool not_found, bool disk_full) {
  IoError e;
  // Code 2 with "No such file or directory" gives "No such file or directory (os error 2)".
  e.text_ = std::move(system_message) + " (os error " + std::to_string(code) + ")";
  e.os_code_ = code;
  e.not_found_ = not_found;
  e.disk_full_ = disk_full;
  return e;
}

IoError IoError::with_context(const std::string& prefix) const {
  IoError e = *this;
  e.text_ = prefix + text_;
  return e;
}

Error IoError::as_error() const { return {disk_full_ ? ErrorKind::NoSpace : ErrorKind::Io, text_}; }

}  // namespace tavlo
