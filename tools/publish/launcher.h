// Publishing a build of the downloader itself: the program file beside the manifest, and
// the descriptor "launcher.json" that running copies read to update themselves.
//
// OUT_DIR receives
//   launcher/<version>/<program file name>   the program, once per version
//   launcher.json                            {"version","path","hash","min_manifest_schema"}
//   launcher.json.sig                        its signature, when signed
// Earlier versions stay: a copy that fetched the old descriptor can still fetch its file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/launcher/launcher_descriptor.h"
#include "tools/publish/error.h"

namespace tavlo::publish {

constexpr const char* LAUNCHER_DIR = "launcher";
// A program file must fit in one whole-object download.
constexpr uint64_t LAUNCHER_SIZE_LIMIT = 16777216;

struct LauncherReport {
  LauncherDescriptor descriptor;
  std::string program_file;     // where the program was placed
  std::string descriptor_file;  // OUT_DIR/launcher.json
  std::vector<std::string> warnings;
};

// Whether the program file carries the version text as a NUL-terminated 8-bit or UTF-16LE
// string that is not part of a longer version. A running copy updates whenever the
// descriptor's version is above its own, so a build that reports a lower version than it is
// published as would update itself again at every start.
bool carries_version(std::string_view program, std::string_view version);

// Places exe under OUT_DIR and then replaces launcher.json, each through a temporary file.
// Unless check_version is false, a program file that does not carry the version is refused
// (carries_version); with false that becomes a warning. With a private release key (PEM)
// launcher.json.sig follows the descriptor; without one a stale launcher.json.sig is removed.
Result<LauncherReport, PublishError> publish_launcher(const std::string& exe, const std::string& out_dir,
                                                      const std::string& version, bool check_version = true,
                                                      const std::optional<std::string>& sign_key = std::nullopt);

}  // namespace tavlo::publish
