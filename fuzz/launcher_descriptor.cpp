// The launcher descriptor ("launcher.json") as the publisher's tools read it back
// (publish::parse_launcher): an accepted descriptor written again reads back equal, and an
// error is the JSON reader's message with its position. The downloader's own reader of the
// descriptor (self-update) gets a target of its own once it exists (fuzz/README.md).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "publish/launcher.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavlo;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto d = publish::parse_launcher(text);
  if (!d) {
    fuzz::check_json_error(d.error(), text);
    return 0;
  }
  std::string written = publish::serialize_launcher(*d);
  auto again = publish::parse_launcher(written);
  FUZZ_CHECK(again.ok() && *again == *d, written);
  return 0;
}
