// parse_settings on any text: it never fails, the worker count stays within 1..64, a stored
// install folder is non-empty, one line, and trimmed; and what it read, written back by
// format_settings, reads back the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "app/settings.h"
#include "core/util/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavlo;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Settings s = parse_settings(text);
  FUZZ_CHECK(s.max_workers >= 1 && s.max_workers <= MAX_MAX_WORKERS, std::to_string(s.max_workers));
  if (s.save_directory) {
    const std::string& dir = *s.save_directory;
    FUZZ_CHECK(!dir.empty(), "");
    FUZZ_CHECK(dir.find('\n') == std::string::npos, dir);
    if (is_valid_utf8(dir)) FUZZ_CHECK(trim_unicode(dir) == dir, dir);
  }
  // The file as written shows the folder as display text (invalid UTF-8 replaced).
  Settings shown = s;
  if (shown.save_directory) shown.save_directory = to_display_text(*shown.save_directory);
  std::string written = format_settings(s);
  FUZZ_CHECK(parse_settings(written) == shown, written);
  return 0;
}
