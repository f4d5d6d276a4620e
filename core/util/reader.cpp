/*
 * Serves small reads from a buffer in which pos_ to end_ marks the bytes not yet handed out.
 */
#include "core/util/reader.h"

#include <cstring>

namespace tavlo {

BufferedFileReader::BufferedFileReader(platform::File file, size_t capacity) : file_(std::move(file)), buf_(capacity) {}

IoResult<size_t> BufferedFileReader::read(void* buf, size_t len) {
  if (pos_ == end_) {
    if (len >= buf_.size()) return file_.read(buf, len);
    auto n = file_.read(buf_.data(), buf_.size());
    if (!n) return n;
    pos_ = 0;
    end_ = *n;
  }
  // Can return fewer than len bytes before the end of the file, as a partly used buffer isn't
  // topped up.
  size_t n = std::min(len, end_ - pos_);
  std::memcpy(buf, buf_.data() + pos_, n);
  pos_ += n;
  return n;
}

IoResult<BufferedFileReader> open_buffered(const std::string& path, size_t capacity) {
  auto file = platform::File::open_regular(path, platform::File::Mode::Read);
  if (!file) return err(file.error());
  return BufferedFileReader(std::move(*file), capacity);
}

}  // namespace tavlo
