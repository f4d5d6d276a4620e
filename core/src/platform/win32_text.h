// UTF-8 <-> UTF-16 at the Windows boundary. Unpaired surrogates read back from
// Windows become U+FFFD.
#pragma once

#include <string>

namespace tavlo::platform {

std::wstring to_wide(const std::string& utf8);
std::string to_utf8(const std::wstring& wide);

}  // namespace tavlo::platform
