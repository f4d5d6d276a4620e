#include "tests/support/gzip_text.h"

#include <zlib.h>

#include <cstdlib>

#include "core/manifest/manifest_writer.h"

namespace tavlo::testing {

std::string gzip(std::string_view text, int level) { return gzip_bytes(text, level); }

// Every unit is compressed once after a full flush (which leaves no reference to earlier
// data), so its compressed bytes can simply be repeated; header and trailer are written here.
std::string gzip_repeated(std::string_view head, std::string_view unit, uint64_t repeats, std::string_view tail) {
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  auto compress = [&](std::string_view in, int flush) {
    std::string out;
    char buf[65536];
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      deflate(&z, flush);
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0);
    return out;
  };
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);  // gzip header, no name, no time
  out += compress(head, Z_FULL_FLUSH);
  std::string unit_z = compress(unit, Z_FULL_FLUSH);
  for (uint64_t i = 0; i < repeats; ++i) out += unit_z;
  out += compress(tail, Z_FINISH);
  deflateEnd(&z);

  auto crc_of = [](std::string_view s) {
    return crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size()));
  };
  uLong crc = crc_of(head);
  const uLong unit_crc = crc_of(unit);
  for (uint64_t i = 0; i < repeats; ++i) crc = crc32_combine(crc, unit_crc, static_cast<z_off_t>(unit.size()));
  crc = crc32(crc, reinterpret_cast<const Bytef*>(tail.data()), static_cast<uInt>(tail.size()));
  uint64_t total = head.size() + unit.size() * repeats + tail.size();
  for (uint64_t v : {static_cast<uint64_t>(crc), total}) {
    for (int b = 0; b < 4; ++b) out += static_cast<char>((v >> (8 * b)) & 0xff);
  }
  return out;
}

}  // namespace tavlo::testing
