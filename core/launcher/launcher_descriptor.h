// The launcher descriptor "launcher.json": which build of the downloader is the newest and
// where its program file lives. The publisher writes it (tavlo launcher), running copies
// read it to update themselves, and both compare versions in the forms below.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/result.h"
#include "core/util/owned_names.h"

namespace tavlo {

struct LauncherDescriptor {
  std::string version;  // newest launcher version, read by parse_version
  std::string path;     // object path of the new program file below the default content base, "/"-separated
  std::string hash;     // hash text of the new program file
  uint32_t min_manifest_schema = 0;  // carried; nothing depends on it
  bool operator==(const LauncherDescriptor&) const = default;
};

// Reads a descriptor with the program's JSON rules (any member order, unknown members
// skipped, duplicates and missing required members refused). The error is Invalid, with the
// reader's message.
Result<LauncherDescriptor, Error> parse_launcher(std::string_view text);
// Compact JSON with the members in declared order and a final line break; parse_launcher
// reads it back equal.
std::string serialize_launcher(const LauncherDescriptor& d);

// (major, minor, patch); missing minor or patch read as 0, a fourth piece and on are
// ignored. Nothing when the text is blank or a taken piece is not an unsigned 32-bit
// decimal (an optional leading "+" allowed, blanks around each piece ignored).
using Version = std::array<uint32_t, 3>;
std::optional<Version> parse_version(std::string_view text);

// Three unsigned 32-bit decimal numbers joined by "." and nothing else: the only version
// form the publisher writes, though parse_version reads looser ones.
bool is_plain_version(std::string_view version);

}  // namespace tavlo
