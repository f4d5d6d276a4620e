// The release record ("tavlo-release.json" in the install folder): the generated_at of the
// newest signed manifest this folder has accepted. Only builds that check release
// signatures keep it; they refuse a signed manifest that sorts before it, so a server
// cannot roll a folder back to an older signed build.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "core/platform/platform.h"
#include "core/util/owned_names.h"

namespace tavlo {

// The recorded generated_at; nothing when the file is missing or does not hold a record.
// Only a file that exists but cannot be read is an error.
IoResult<std::optional<std::string>> load_release_record(const std::string& path);
// Replaces the record atomically (temporary file path + ".tmp", flush, rename).
IoStatus save_release_record(const std::string& path, const std::string& generated_at);

// Whether a manifest built at candidate is older than the recorded one. generated_at texts
// are ordered by their UTF-8 bytes, the order of the publisher's default
// "YYYY-MM-DDTHH:MM:SSZ-digest" texts; an equal text is the same build, not older.
inline bool is_older_release(std::string_view candidate, std::string_view recorded) { return candidate < recorded; }

}  // namespace tavlo
