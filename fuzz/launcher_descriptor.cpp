// The launcher descriptor ("launcher.json") on any text, read by parse_launcher (the
// downloader's self-update and the publisher's check of a published folder).
//  - An error is the JSON reader's message with a position inside the text.
//  - An accepted record, written by serialize_launcher, reads back equal, and that text is
//    a fixed point of reading and writing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "core/launcher/launcher_descriptor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavlo;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto d = parse_launcher(text);
  if (!d) {
    fuzz::check_json_error(d.error().message, text);
    return 0;
  }
  std::string written = serialize_launcher(*d);
  auto again = parse_launcher(written);
  FUZZ_CHECK(again.ok() && *again == *d, written);
  FUZZ_CHECK(serialize_launcher(*again) == written, written);
  return 0;
}
