// The folder picker's platform-free core: the check of the install folder typed by the
// user. The window itself (text box, browse button, OK and Cancel) is in win32/.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tavlo {

enum class PathCheck : uint8_t {
  Empty = 0,
  NotAbsolute = 1,
  BadCharacter = 2,
  Valid = 3,
};

// The text with leading and trailing Unicode white space removed: what OK accepts.
std::string trim_install_path(std::string_view text);

// Accepts a drive path ("C:\..." or "C:/...") or a network path ("\\server\..."), after
// trimming, with none of " * : < > ? | after its first two characters. Nothing else is
// checked: the folder need not exist, and odd names are left to the file system.
PathCheck validate_install_path(std::string_view text);

// The warning shown for a rejected text; "" for Valid.
const char* path_check_message(PathCheck check);

}  // namespace tavlo
