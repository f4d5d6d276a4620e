// The launcher descriptor ("launcher.json") on any text, through both of its readers: the
// downloader's (parse_launcher, self-update) and the publisher's tools'
// (publish::parse_launcher, used by `tavlo inspect`).
//  - Both accept and refuse the same texts, with the same record or the same message.
//  - An error is the JSON reader's message with a position inside the text.
//  - What the publisher writes for an accepted record, the downloader reads back equal.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "publish/launcher.h"
#include "self_update.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavlo;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto mine = parse_launcher(text);
  auto theirs = publish::parse_launcher(text);
  FUZZ_CHECK(mine.ok() == theirs.ok(), std::string(text));
  if (!mine) {
    fuzz::check_json_error(mine.error(), text);
    FUZZ_CHECK(mine.error() == theirs.error(), mine.error() + " / " + theirs.error());
    return 0;
  }
  FUZZ_CHECK(mine->version == theirs->version && mine->path == theirs->path && mine->hash == theirs->hash &&
                 mine->min_manifest_schema == theirs->min_manifest_schema,
             std::string(text));
  std::string written = publish::serialize_launcher(*theirs);
  auto again = parse_launcher(written);
  FUZZ_CHECK(again.ok() && *again == *mine, written);
  return 0;
}
