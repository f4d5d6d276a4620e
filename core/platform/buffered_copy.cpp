/*
 * Copies a byte range between two files in rounds, each filling one buffer and writing out what
 * came, until len bytes are done or the source ends.
 */
#include "core/platform/buffered_copy.h"

#include <algorithm>
#include <vector>

namespace tavlo::platform {

IoResult<uint64_t> copy_through_buffer(File& src, uint64_t src_offset, File& dst, uint64_t offset, uint64_t len) {
  std::vector<char> buf(static_cast<size_t>(std::min<uint64_t>(len, 1u << 20)));
  uint64_t done = 0;
  while (done < len) {
    const auto want = static_cast<size_t>(std::min<uint64_t>(len - done, buf.size()));
    auto n = src.read_at(src_offset + done, buf.data(), want);
    if (!n) return err(n.error());
    if (*n == 0) break;
    // Writes *n bytes, not want, since a read may come back short.
    if (auto s = dst.write_all_at(offset + done, buf.data(), *n); !s) return err(s.error());
    done += *n;
  }
  return done;
}

}  // namespace tavlo::platform
