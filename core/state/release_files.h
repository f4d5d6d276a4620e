// The release file list ("tavlo-release.files.json" in the install folder): the paths of the
// files (replace entries) that releases this folder has taken in have put there, and that
// no later completed release has removed or taken over. A run adds its manifest's paths
// before it writes any file; a completed run removes the files its manifest dropped and then
// leaves only the paths still to be removed beside its own. What the list never held is
// never removed.
#pragma once

#include <string>
#include <vector>

#include "core/base/result.h"
#include "core/platform/platform.h"
#include "core/util/owned_names.h"

namespace tavlo {

// The listed paths, sorted by their UTF-8 bytes, without repeats. A missing file or one
// that does not hold a list gives none; only a file that exists but cannot be read is an
// error.
IoResult<std::vector<std::string>> load_release_files(const std::string& path);
// Replaces the list atomically (temporary file path + ".tmp", flush, rename). paths must be
// sorted and without repeats.
IoStatus save_release_files(const std::string& path, const std::vector<std::string>& paths);

// The paths of a progress state document (state.h) and the generated_at it was written for;
// nothing when it does not read as one. The progress of the release before a new one lists
// that release's files, which is what a folder updated by an older downloader has to go by.
struct StatePaths {
  std::string generated_at;
  std::vector<std::string> paths;  // sorted, no repeats
};
StatePaths paths_of_state_file(const std::string& state_path);

}  // namespace tavlo
