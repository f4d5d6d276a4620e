// Feeds a zlib stream from a buffer larger than zlib's 32-bit counts allow, in pieces of at
// most 1 GiB; shared by the manifest's inflate and deflate.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstddef>

namespace tavlo {

// When the stream has taken all of its input, hands it the next piece of [next, next + remaining).
inline void feed_zlib_input(z_stream& z, const char*& next, size_t& remaining) {
  if (z.avail_in != 0 || remaining == 0) return;
  auto n = static_cast<uInt>(std::min<size_t>(remaining, size_t{1} << 30));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(next));
  z.avail_in = n;
  next += n;
  remaining -= n;
}

}  // namespace tavlo
