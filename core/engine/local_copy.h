// Files a release needs whose bytes the install already holds under another path (a renamed,
// moved or copied file) are copied locally instead of fetched. Sources are files the plan
// found complete with the same hash and size, and, hashed here, files at the paths of the
// previous release that this one drops or changes, of exactly the needed size: regular files
// reached through folders only, inside the install folder, with names a manifest may use.
//
// A copy is never a rename: the source stays as it was, so a stopped or failed update leaves
// the old release in place. The copy is laid out in the staging file beside the target
// ("{path}" + STAGING_SUFFIX), read back and hashed against the entry, and only then moved
// into place; the engine's last check then reads it as any fetched file. A source that
// changed meanwhile fails that hash and the file is fetched.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/download/download.h"
#include "core/manifest/manifest.h"
#include "core/planner/planner.h"

namespace tavlo {

// Plan item index -> the manifest path to copy that item from; items without a source are
// absent (a plan may hold millions of items, few of which have one).
using CopySources = std::map<size_t, std::string>;

// The copy sources of a plan's items. Only Replace items with bytes to fetch get one.
// dropped: paths the previous release listed that this manifest no longer does. should_stop
// is asked while candidates are hashed; once it holds, the items left get none.
CopySources find_copy_sources(const std::string& install_folder, const Plan& plan,
                              const std::vector<std::string>& dropped, const StopCheck& should_stop);

// The disk space local copies may take beyond the plan's space_needed: a copy is laid out
// whole in its staging file while the file it replaces still stands, and the plan credits
// that file's space to the entry. Counted without hashing, for every item that
// find_copy_sources could give a source (a file the plan found complete with the entry's
// hash, or a dropped or changed file of the entry's size) and whose own file stands; a
// rebuild candidate is left out, as rebuild_space counts it. It may ask for a little too
// much, never too little.
uint64_t copy_space(const std::string& install_folder, const Plan& plan, const std::vector<std::string>& dropped);

enum class CopyOutcome : uint8_t {
  Copied,       // the entry's file stands in place with the entry's hash
  Unavailable,  // the source is gone, differs or could not be read or written: fetch it
  Stopped,      // should_stop held: nothing changed at the target
};

// Copies source (a manifest path) to entry's path through the staging file, as described
// above. on_bytes gets the bytes written.
CopyOutcome copy_local_file(const std::string& install_folder, const FileEntry& entry, const std::string& source,
                            const StopCheck& should_stop, const std::function<void(uint64_t)>& on_bytes);

}  // namespace tavlo
