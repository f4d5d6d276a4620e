#include "app/settings.h"

#include "core/util/atomic_save.h"
#include "core/util/number.h"
#include "core/util/owned_names.h"
#include "core/util/text.h"

namespace tavlo {

Settings parse_settings(std::string_view text) {
  Settings s;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(start, nl - start);
    start = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_unicode(line);
    if (line.empty() || line[0] == '#' || line[0] == ';' || line[0] == '[') continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key(trim_unicode(line.substr(0, eq)));
    std::string_view value = trim_unicode(line.substr(eq + 1));
    if (key.empty()) continue;
    for (char& c : key)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (key == "savedirectory") {
      if (!value.empty()) s.save_directory = std::string(value);
    } else if (key == "maxworkers") {
      auto n = parse_u32(value, LeadingPlus::Allowed);
      if (n && *n >= 1 && *n <= MAX_MAX_WORKERS) s.max_workers = *n;
    } else if (key == "maxspeed") {
      if (auto rate = parse_byte_rate(value)) s.max_speed = *rate;
    }
  }
  return s;
}

IoResult<Settings> load_settings(const std::string& path) {
  auto text = platform::read_file(path);
  if (!text) {
    if (text.error().is_not_found()) return Settings{};
    return err(text.error());
  }
  if (!is_valid_utf8(*text)) return err(IoError::other("stream did not contain valid UTF-8"));
  return parse_settings(*text);
}

std::string format_settings(const Settings& settings) {
  return "[Settings]\r\nSaveDirectory=" + to_display_text(settings.save_directory.value_or("")) +
         "\r\nMaxWorkers=" + std::to_string(settings.max_workers) + "\r\n" +
         (settings.max_speed > 0 ? "MaxSpeed=" + format_byte_rate(settings.max_speed) + "\r\n" : "");
}

IoStatus save_settings(const Settings& settings, const std::string& path) {
  std::string name = platform::file_name_of(path);
  auto dot = name.find_last_of('.');
  std::string stem_path =
      (dot == std::string::npos || dot == 0) ? path : path.substr(0, path.size() - (name.size() - dot));
  return atomic_save(path, stem_path + ".ini" + TEMP_SUFFIX, format_settings(settings), TempOnRenameFailure::Keep);
}

}  // namespace tavlo
