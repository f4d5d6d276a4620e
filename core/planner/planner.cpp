#include "core/planner/planner.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace tavlo {

namespace {

PlanAction all_slices(uint32_t n) {
  SmallList indices;
  indices.reserve(n);
  for (uint32_t i = 0; i < n; ++i) indices.push_back(i);
  return PlanAction::fetch(std::move(indices));
}

// A record's time counts only when this program could have written it (never negative) and
// it is the very second the file shows now.
bool same_mtime(int64_t recorded, uint64_t local) { return recorded >= 0 && static_cast<uint64_t>(recorded) == local; }

PlanAction decide(const FileEntry& e, uint64_t chunk_size, const ProbeResult& probed, const State& state) {
  // A probe error (a folder in the file's place, no right to look) counts as absent: the
  // real error surfaces as the file's failure when the engine comes to write it, also for
  // an InstallOnce file, which the engine moves into place only where nothing blocks it.
  const std::optional<LocalFile> local = probed.ok() ? probed.value() : std::nullopt;

  // An existing InstallOnce copy is never compared, whatever its size or content.
  if (local && e.policy == Policy::InstallOnce) return PlanAction::already_complete();

  // An empty entry needs no record: an empty local file is the whole truth. A non-empty
  // one in its place is emptied (CreateEmpty truncates), never passed as complete.
  if (e.size == 0) return local && local->size == 0 ? PlanAction::already_complete() : PlanAction::create_empty();

  const uint32_t n = chunk_count(e.size, chunk_size);
  if (!local) return all_slices(n);

  auto found = state.files.find(e.path);
  if (found == state.files.end()) return all_slices(n);
  const FileState& r = found->second;
  if (r.size != e.size || r.done.size() != n) return all_slices(n);
  // A file of another size is all new, except for the slices an update kept (a record of
  // the entry's size, never verified, with chunk hashes): the engine reads them back, sizes
  // the file and fetches the rest, so nothing is written before the free-space check.
  if (local->size != e.size && (r.verified || !e.chunks)) return all_slices(n);

  SmallList missing;
  for (uint32_t i = 0; i < n; ++i)
    if (!r.done[i]) missing.push_back(i);

  if (r.verified) {
    if (!same_mtime(r.mtime, local->mtime)) return all_slices(n);
    if (missing.empty()) return PlanAction::already_complete();
    return PlanAction::fetch(std::move(missing));
  }
  // Never verified: the time is not looked at; whatever was received is checked at the end.
  if (missing.empty()) return PlanAction::verify_only();
  return PlanAction::fetch(std::move(missing));
}

uint64_t bytes_of(const PlanAction& action, uint64_t chunk_size, uint64_t size) {
  uint64_t total = 0;
  for (uint32_t i : action.slices) total += slice_range(i, chunk_size, size).length();
  return total;
}

// The new space fetching `missing` bytes of a file takes. A local file is written where it
// stands, sized to the entry first (a cut frees what lies beyond); its received bytes hold
// size - missing of its allocation, and whatever else it holds up to the entry's size is
// where the missing slices go.
uint64_t space_of(const FileEntry& e, uint64_t missing, const ProbeResult& probed, const AllocationProbe& allocated) {
  if (!probed.ok() || !probed.value() || !allocated) return missing;
  const std::optional<uint64_t> found = allocated(e.path);
  if (!found) return missing;
  const uint64_t held = std::min(*found, e.size);
  const uint64_t present = e.size - missing;
  const uint64_t credit = held > present ? std::min(held - present, missing) : 0;
  return missing - credit;
}

}  // namespace

Plan plan_downloads(const Manifest& manifest, const State& state, const Probe& probe,
                    const AllocationProbe& allocated) {
  return plan_downloads(std::make_shared<const Manifest>(manifest), state, probe, allocated);
}

Plan plan_downloads(std::shared_ptr<const Manifest> shared, const State& state, const Probe& probe,
                    const AllocationProbe& allocated) {
  const Manifest& manifest = *shared;
  Plan plan;
  plan.chunk_size = manifest.chunk_size;
  for (const FileEntry& e : manifest.files) {
    const ProbeResult probed = probe(e.path);
    PlanAction action = decide(e, manifest.chunk_size, probed, state);
    if (action.kind == PlanAction::Kind::Slices) {
      const uint64_t missing = bytes_of(action, manifest.chunk_size, e.size);
      plan.needed_bytes += missing;
      plan.space_needed += space_of(e, missing, probed, allocated);
    }
    // Shares the manifest's ownership and points at its entry.
    plan.items.emplace_back(std::shared_ptr<const FileEntry>(shared, &e), std::move(action));
  }
  return plan;
}

ProbeResult probe_local(const std::string& root, std::string_view path) {
  const std::string p = local_path(root, path);
  auto info = platform::file_info(p);
  if (!info) {
    if (info.error().is_not_found()) return std::optional<LocalFile>();
    return err(std::move(info).error());
  }
  // A folder is not the file, whatever its size says; counting it as present would let an
  // empty entry pass as complete while the file does not exist.
  if (info->is_dir) return err(IoError::other(fmt::format("{} is a folder, not a file", p)));
  if (!info->is_file) return err(IoError::other(fmt::format("{} is a pipe, device or socket, not a file", p)));
  if (info->mtime < 0) return err(IoError::other(fmt::format("{} has a last-write time before 1970", p)));
  return std::optional<LocalFile>(LocalFile{info->size, static_cast<uint64_t>(info->mtime)});
}

Probe local_probe(std::string root) {
  return [root = std::move(root)](std::string_view path) { return probe_local(root, path); };
}

AllocationProbe local_allocation(std::string root) {
  return [root = std::move(root)](std::string_view path) -> std::optional<uint64_t> {
    auto held = platform::allocated_size(local_path(root, path));
    if (!held) return std::nullopt;
    return *held;
  };
}

}  // namespace tavlo
