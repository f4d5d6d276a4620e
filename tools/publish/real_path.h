// Resolved paths for the publisher's overlap and link checks.
#pragma once

#include <string>

#include "core/platform/platform.h"

namespace tavlo::publish {

// The canonical form of path (platform::canonical_path) when it exists; otherwise that of
// its nearest existing parent folder with the missing names joined on as written.
IoResult<std::string> resolve_path(const std::string& path);

// True when path is base or lies below it; both must be canonical.
bool is_within(const std::string& path, const std::string& base);

}  // namespace tavlo::publish
