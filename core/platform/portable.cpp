// The parts of platform.h that are the same on every system, written once over the
// primitives that posix.cpp and win32.cpp give.
#include "core/platform/platform.h"

namespace tavlo::platform {

IoResult<std::string> read_file(const std::string& path) {
  auto file = File::open(path, File::Mode::Read);
  if (!file) return err(file.error());
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = file->read(buf, sizeof buf);
    if (!n) return err(n.error());
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

File::File(File&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }

}  // namespace tavlo::platform
