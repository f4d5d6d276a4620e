// The settings file "tavlo.ini" next to the program file: the install folder, the number of
// download workers and, when a player added it, the speed cap.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/platform/platform.h"
#include "core/util/owned_names.h"

namespace tavlo {

constexpr uint32_t DEFAULT_MAX_WORKERS = 16;
constexpr uint32_t MAX_MAX_WORKERS = 64;

struct Settings {
  std::optional<std::string> save_directory;
  uint32_t max_workers = DEFAULT_MAX_WORKERS;
  // "MaxSpeed": a cap on the download speed in bytes per second, which a player may add by
  // hand ("5M", "800K": parse_byte_rate); 0: none. Written back only when set.
  uint64_t max_speed = 0;
  bool operator==(const Settings&) const = default;
};

// Reads the settings; a missing file gives the defaults. Content that is not UTF-8 is an error.
IoResult<Settings> load_settings(const std::string& path);
// Lenient reader: any line ending, any key case, comments, keys in any section. Cannot fail.
Settings parse_settings(std::string_view text);
// The file's text exactly as written: "[Settings]\r\nSaveDirectory={}\r\nMaxWorkers={}\r\n", then
// "MaxSpeed={}\r\n" (format_byte_rate) when a speed cap is set.
std::string format_settings(const Settings& settings);
// Writes the settings atomically; a failed rename leaves the temporary file behind.
IoStatus save_settings(const Settings& settings, const std::string& path);

}  // namespace tavlo
