// UTF-8 <-> UTF-16 at the Windows boundary. Unpaired surrogates read back from
// Windows become U+FFFD.
#pragma once

#include <string>

namespace tavlo::platform {

std::wstring to_wide(const std::string& utf8);
std::string to_utf8(const std::wstring& wide);

// The form of a path that the wide file functions take at any length: made absolute as
// GetFullPathNameW does (so it names the same file as the short form), slashes turned into
// backslashes, no "." or ".." left, and \\?\ in front (\\?\UNC\server\share\... for a
// share). A path that already has that form or names a device (\\.\) stays as it is.
std::wstring to_long_path(const std::string& utf8);
// The root of the volume that holds a path, with its trailing backslash (C:\ or
// \\server\share\ or the folder a volume is mounted on): the form GetDiskFreeSpaceExW takes
// for every kind of folder, shares included.
std::wstring volume_root(const std::string& utf8);

}  // namespace tavlo::platform
