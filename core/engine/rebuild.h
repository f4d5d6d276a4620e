// Rebuilding a changed file from its old local copy: the file's block sums (a side object
// named by its hash in the manifest) tell which of the new file's blocks the old copy holds
// at any offset; the new file is laid out in a staging file ("{path}" + STAGING_SUFFIX) from
// those blocks and from ranged requests for the rest, every slice is checked against its
// chunk hash (or the whole file against its hash), slices that came out wrong are fetched
// again, and only then does the staging file replace the old copy in one rename.
//
// The old copy stays whole until the rename: a stop, a kill or a power loss leaves it, and
// perhaps a staging file, whose slices that already check out are kept by the next try. The
// block sums only choose where bytes come from; what is accepted is decided by the content
// hashes exactly as for a fetched file, and the engine's last check reads the file again.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/download/download.h"
#include "core/manifest/manifest.h"
#include "core/net/fetcher.h"
#include "core/planner/planner.h"

namespace tavlo {

// Side objects above this size are not fetched: the file is fetched as it would be without.
constexpr uint64_t MAX_BLOCK_SUMS_OBJECT = 64ull << 20;
// The most ranged requests one rebuild makes for the bytes the old copy lacks; the closest
// ranges are joined (with the local bytes between them fetched too) to stay within it.
constexpr size_t MAX_REBUILD_RANGES = 512;

// Whether the engine rebuilds this plan item from its local copy: a Replace entry with block
// sums and slices to fetch, whose local copy is a non-empty regular file.
bool rebuild_candidate(const std::string& install_folder, const PlanItem& item);

// The disk space the staging files of the rebuild candidates take beside their old copies,
// beyond what the plan's space_needed counts: each new file whole. (The plan counts the
// in-place writes those files no longer need; the check asks for a little too much rather
// than too little.)
uint64_t rebuild_space(const std::string& install_folder, const Plan& plan);

// Removes the staging files ("{path}" + STAGING_SUFFIX) that this plan no longer needs: a
// stopped rebuild's, once the file is dropped by the release, complete, or fetched the
// ordinary way (no block sums now, or no old copy to build from), and an install-once
// file's once the file stands. Kept: those of rebuild candidates (their checked slices are
// reused) and of install-once files still to fetch. Only the staging names of the plan's
// entries and of the dropped paths are looked at, and only regular files reached through
// folders are removed: nothing else in the folder is the program's.
void remove_unneeded_staging(const std::string& install_folder, const Plan& plan,
                             const std::vector<std::string>& dropped);

struct RebuildIo {
  RangeSource& source;
  StopCheck should_stop;                   // asked between pieces and during the scan
  std::function<void(uint64_t)> on_bytes;  // bytes written into the staging file
  ReceivePacer pace_received;              // empty: no speed cap
  TransferStats* stats = nullptr;
};

struct RebuildResult {
  enum class Kind : uint8_t {
    Rebuilt,      // the new file stands in place, every slice checked
    Unavailable,  // no usable block sums, no local copy, or a failure: fetch as without
    Stopped,      // should_stop held: the old copy is untouched
  };
  Kind kind = Kind::Unavailable;
  std::string why;       // Unavailable: the reason, for the log
  uint64_t fetched = 0;  // bytes fetched from the content base (block sums included)
  uint64_t local = 0;    // bytes taken from the old copy
};

RebuildResult rebuild_from_local(const std::string& install_folder, const FileEntry& entry, uint64_t slice_size,
                                 RebuildIo& io);

}  // namespace tavlo
