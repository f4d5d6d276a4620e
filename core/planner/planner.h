// The download planner: what one engine run must do for each manifest file, decided from
// the manifest entry, the file on disk and its progress record. It only reads: neither the
// state nor any file is changed, and no file is opened or hashed.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/small_list.h"
#include "core/manifest/manifest.h"
#include "core/platform/platform.h"
#include "core/state/state.h"

namespace tavlo {

// A file that exists on disk, as the probe saw it.
struct LocalFile {
  uint64_t size = 0;
  // Last-write time, whole seconds since 1970-01-01 UTC (the fraction is dropped).
  uint64_t mtime = 0;
  bool operator==(const LocalFile&) const = default;
};

// What a probe reports for one manifest path: absent (an empty optional), the file, or the
// I/O error that kept it from looking.
using ProbeResult = IoResult<std::optional<LocalFile>>;
// Looks at the local copy of a manifest entry, given the entry's relative path.
using Probe = std::function<ProbeResult(std::string_view path)>;
// The space the local copy of a manifest entry takes on the disk, given the entry's relative
// path; absent when it cannot be learned.
using AllocationProbe = std::function<std::optional<uint64_t>(std::string_view path)>;

struct PlanAction {
  enum class Kind {
    AlreadyComplete,  // nothing to do; the file counts as done
    CreateEmpty,      // size 0 and no local file: create it empty
    VerifyOnly,       // every slice received but never verified: hash the whole file
    Slices,           // fetch exactly the slices listed
  };
  Kind kind = Kind::AlreadyComplete;
  // Slices only: ascending and never empty. Empty for every other kind. Short lists are held
  // in place: a plan may hold millions of one-slice files.
  SmallList slices;

  static PlanAction already_complete() { return {Kind::AlreadyComplete, {}}; }
  static PlanAction create_empty() { return {Kind::CreateEmpty, {}}; }
  static PlanAction verify_only() { return {Kind::VerifyOnly, {}}; }
  static PlanAction fetch(SmallList indices) { return {Kind::Slices, std::move(indices)}; }

  bool operator==(const PlanAction&) const = default;
};

// One manifest entry and what to do with it. The entry is shared, not copied: a plan made
// from a shared manifest points into it, so that a large manifest is held once.
struct PlanItem {
  PlanItem(std::shared_ptr<const FileEntry> e, PlanAction a) : entry(std::move(e)), action(std::move(a)) {}
  // An entry of its own (a copy).
  PlanItem(FileEntry e, PlanAction a) : entry(std::make_shared<const FileEntry>(std::move(e))), action(std::move(a)) {}
  std::shared_ptr<const FileEntry> entry;  // never null
  PlanAction action;
  bool operator==(const PlanItem& o) const { return *entry == *o.entry && action == o.action; }
};

struct Plan {
  // Total length of every slice listed in a Slices action; nothing else counts.
  uint64_t needed_bytes = 0;
  // The disk space the run still has to take: needed_bytes less, for each local file, the
  // space it holds up to its entry's size beyond its received bytes (slices written there
  // take no new space; a file is sized to its entry where it stands).
  uint64_t space_needed = 0;
  // The manifest's chunk_size.
  uint64_t chunk_size = 0;
  // Exactly one per manifest entry, in manifest order. In blocks, not one array: a plan of
  // millions of files is handed out one item at a time, and gives its memory back as it goes.
  std::deque<PlanItem> items;
  bool operator==(const Plan&) const = default;
};

// Plans every entry of a validated manifest against the progress record and the probe,
// which is called once per entry in manifest order. Cannot fail: a probe error makes an
// entry be planned as absent, so that the engine reports the error as the file's failure.
// allocated is asked only about local files that have slices to fetch; an absent answer, or
// no allocated at all, gives such a file no credit in space_needed.
Plan plan_downloads(const Manifest& manifest, const State& state, const Probe& probe,
                    const AllocationProbe& allocated = {});
// The same for a shared manifest: the plan's entries point into it (and keep it alive)
// instead of copying it.
Plan plan_downloads(std::shared_ptr<const Manifest> manifest, const State& state, const Probe& probe,
                    const AllocationProbe& allocated = {});

// The probe the program uses: the attributes of local_path(root, path), following links.
// A not-found condition is absent; any other failure, a folder in the file's place, or a
// last-write time before 1970 is an error.
ProbeResult probe_local(const std::string& root, std::string_view path);
// probe_local bound to its own copy of the install folder.
Probe local_probe(std::string root);
// platform::allocated_size of local_path(root, path), bound to its own copy of the install
// folder; absent on any failure.
AllocationProbe local_allocation(std::string root);

}  // namespace tavlo
