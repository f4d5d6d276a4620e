// Which file names a publisher may put into a manifest. A published path must be one that
// the downloader accepts (path_stays_inside) and that Windows can store, because that is
// where every installation ends up.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavlo::publish {

// Why one path segment (a file or folder name) cannot be published, or nothing when it can.
// Refused: invalid UTF-8; control characters; < > : " / \ | ? *; a trailing dot or space;
// the reserved device names (CON, PRN, AUX, NUL, COM0-9, LPT0-9, CONIN$, CONOUT$, also
// with an extension such as "nul.txt").
std::optional<std::string> name_problem(std::string_view segment);

// Why a whole manifest path ("/"-separated) cannot be published, or nothing when it can.
std::optional<std::string> path_problem(std::string_view path);

// ASCII case folding, the part of Windows' case-insensitive comparison that is certain
// to apply on every volume.
std::string fold_case(std::string_view s);

}  // namespace tavlo::publish
