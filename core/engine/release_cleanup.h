// What a release leaves behind when the next one changes the folder's shape: the files it
// listed that the new manifest drops, and its files and folders standing where the new one
// needs a folder or a file. Only paths the release file list holds (release_files.h) are ever
// removed, only as regular files reached through folders (never through a link), and never
// above the install folder; everything else in the folder is the player's.
#pragma once

#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/base/result.h"
#include "core/manifest/manifest.h"

namespace tavlo {

// The list once a run for manifest has taken it in: listed less the paths manifest makes
// install-once (from now on the player's), plus every replace path of manifest. Sorted, no
// repeats.
std::vector<std::string> take_in_release(std::vector<std::string> listed, const Manifest& manifest);

// The listed paths that manifest no longer lists (compared as Windows compares names, so a
// path that only changed its letter case is kept): the files to remove once a run for it has
// completed. In list order.
std::vector<std::string> dropped_paths(const std::vector<std::string>& listed, const Manifest& manifest);

// How a listed path stands in the folder.
enum class Standing {
  Absent,    // nothing there (a folder on its way is missing or a file)
  File,      // a regular file reached through folders only: it may be removed
  NotAFile,  // a folder, a link, a device, or reached through a link: left alone
};
Standing standing_of(const std::string& root, const std::string& path);
// How the staging file of path ("{path}" + STAGING_SUFFIX) stands, looked at as standing_of
// looks at path: only for paths a manifest could name.
Standing staging_standing_of(const std::string& root, const std::string& path);

// Removes each path that stands as a file, and then every folder on its way that this left
// empty, up to but never including root. Returns the paths now settled (removed, or not
// there as a file); a path whose removal failed is not among them, so that it stays listed.
std::vector<std::string> remove_dropped(const std::string& root, const std::vector<std::string>& paths);

// Drops settled paths from the release file list at list_path; a list that cannot be read or
// written keeps them (they are looked at again after the next completed run).
void forget_release_files(const std::string& list_path, const std::vector<std::string>& settled);

// Something in the way of an entry that no release listed: never removed.
struct Blocker {
  std::string entry;     // the manifest path that cannot be placed
  std::string obstacle;  // relative path of what stands in its way
};
// What an earlier release left where this manifest needs the other kind: listed files where
// a folder goes, and folders (holding only listed files and folders) where a file goes.
struct Obstacles {
  std::vector<std::string> files;
  std::vector<std::string> folders;
  bool empty() const { return files.empty() && folders.empty(); }
};
// Looks, without changing anything, for what stands in the way of manifest's entries: a file
// (or device, pipe...) where a folder goes, and, for entries where a listed path had a
// folder, a folder where the file goes. Fails on the first thing no release listed.
Result<Obstacles, Blocker> find_obstacles(const std::string& root, const Manifest& manifest,
                                          const std::vector<std::string>& listed);
// Removes them; the error is the I/O error's, prefixed with the path.
Status<Error> clear_obstacles(const std::string& root, const Obstacles& obstacles);

}  // namespace tavlo
