// parse_manifest on any bytes: the whole road from gzip to a checked manifest. Mutations
// mostly go to the decompressed document (the custom mutator inflates, mutates and deflates
// again), or a changed byte would almost always just break the gzip checksum; now and then
// the gzip bytes themselves are mutated, for the decoder's errors.
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/manifest_checks.h"

namespace {

// The whole decompressed text of one gzip member, or false (also past limit bytes).
bool inflate_all(std::string_view in, std::string& out, size_t limit) {
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return false;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  char buf[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
    if (out.size() > limit) rc = Z_MEM_ERROR;
  }
  inflateEnd(&z);
  return rc == Z_STREAM_END;
}

}  // namespace

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size, unsigned int seed) {
  std::string text;
  if (seed % 8 == 0 || !inflate_all(std::string_view(reinterpret_cast<char*>(data), size), text, 1 << 20))
    return LLVMFuzzerMutate(data, size, max_size);
  if (text.empty()) text = " ";
  size_t used = text.size();
  text.resize(used + std::max<size_t>(used, 256));
  text.resize(LLVMFuzzerMutate(reinterpret_cast<uint8_t*>(text.data()), used, text.size()));
  std::string packed = tavlo::gzip_bytes(text);
  if (packed.size() > max_size) return LLVMFuzzerMutate(data, size, max_size);
  std::memcpy(data, packed.data(), packed.size());
  return packed.size();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavlo;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto m = parse_manifest(bytes);
  if (!m) {
    // A JSON error's position refers to the decompressed text.
    std::string text;
    if (m.error().kind == ManifestError::Kind::Json) FUZZ_CHECK(inflate_all(bytes, text, MANIFEST_JSON_LIMIT), "");
    fuzz::check_error(m.error(), text);
    return 0;
  }
  fuzz::check_accepted(*m);
  // Served again as the publisher writes it, the same manifest comes back.
  auto again = parse_manifest(gzip_bytes(serialize_manifest(*m)));
  FUZZ_CHECK(again.ok() && *again == *m, again ? std::string() : again.error().text());
  return 0;
}
