// The packed form on any bytes. parse_packed_head: an accepted head has one packed length per
// frame of its file size, each within zstd's bound, and writes back to the very same bytes;
// a refused one names its byte offset inside the input. The input is also taken as one frame
// and decompressed into buffers of several lengths: a success fills exactly the length asked
// for, and nothing is ever written past it (the sanitizers see the buffer's end).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/delta/packed_frames.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavlo;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto read = parse_packed_head(bytes);
  if (!read) {
    const std::string& e = read.error().message;
    FUZZ_CHECK(e.rfind("packed head: ", 0) == 0, e);
    size_t at = e.rfind(" at byte ");
    FUZZ_CHECK(at != std::string::npos, e);
    FUZZ_CHECK(std::stoull(e.substr(at + 9)) <= size, e);
  } else {
    const PackedTable& t = *read;
    FUZZ_CHECK(serialize_packed_head(t) == bytes, "written bytes differ");
    FUZZ_CHECK(t.frame_count() == frame_count_for(t.file_size, t.frame_size), "");
    for (uint32_t i = 0; i < t.frame_count(); ++i)
      FUZZ_CHECK(t.packed[i] > 0 && t.packed[i] <= max_packed_length(t.raw_length(i)), std::to_string(i));
  }

  FrameDecompressor unzstd;
  for (size_t length : {size_t{0}, size_t{1}, size / 2, size, size * 4 + 1, size_t{65536}}) {
    std::vector<char> out(length);  // exactly length: any write past it is a heap overflow
    (void)unzstd.decompress(bytes, out.data(), length);
  }
  return 0;
}
