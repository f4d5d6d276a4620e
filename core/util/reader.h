// Readable byte streams over the platform's files.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "core/platform/platform.h"

namespace tavlo {

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Reads up to len bytes; 0 means end of input.
  virtual IoResult<size_t> read(void* buf, size_t len) = 0;
};

// A buffered reader over an open file. A request at least as large as the buffer goes
// straight to the file once the buffer is empty.
class BufferedFileReader : public ByteReader {
 public:
  static constexpr size_t DEFAULT_CAPACITY = 8192;
  explicit BufferedFileReader(platform::File file, size_t capacity = DEFAULT_CAPACITY);
  IoResult<size_t> read(void* buf, size_t len) override;
  // Closes the file; later reads fail.
  void close() { (void)file_.close(); }

 private:
  platform::File file_;
  std::vector<char> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
};

// Opens a file for reading behind a BufferedFileReader.
IoResult<BufferedFileReader> open_buffered(const std::string& path,
                                           size_t capacity = BufferedFileReader::DEFAULT_CAPACITY);

}  // namespace tavlo
