#include "core/engine/local_copy.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "core/engine/rebuild.h"
#include "core/engine/release_cleanup.h"
#include "core/hash/hash.h"
#include "core/platform/platform.h"
#include "core/util/reader.h"
#include "core/util/test_points.h"

namespace tavlo {

namespace {

// What a file is known to hold: its hash and size.
using Content = std::pair<Hash, uint64_t>;

bool needs_bytes(const PlanItem& item) {
  const FileEntry& e = *item.entry;
  return item.action.kind == PlanAction::Kind::Slices && e.policy == Policy::Replace && e.size > 0;
}

// The file's hash, read at disk speed; nothing when it cannot be read or should_stop held.
std::optional<Hash> hash_of(const std::string& path, const StopCheck& should_stop) {
  auto reader = open_buffered(path, 1 << 20);
  if (!reader) return std::nullopt;
  bool cancelled = false;
  auto hashed = hash_file_cancellable(
      *reader, [&](uint64_t) { return !(should_stop && should_stop()); }, cancelled);
  if (cancelled || !hashed) return std::nullopt;
  return *hashed;
}

// Calls visit with every path whose old bytes could serve another entry: the dropped paths,
// then the paths of the items with bytes to fetch. Nothing is copied: a plan may hold
// millions of entries. visit returns false to end the walk.
template <typename Visit>
void for_each_candidate(const std::vector<std::string>& dropped, const Plan& plan, Visit visit) {
  for (const std::string& path : dropped)
    if (!visit(path)) return;
  for (const PlanItem& item : plan.items)
    if (needs_bytes(item) && !visit(item.entry->path)) return;
}

}  // namespace

CopySources find_copy_sources(const std::string& install_folder, const Plan& plan,
                              const std::vector<std::string>& dropped, const StopCheck& should_stop) {
  CopySources sources;
  // Files the plan found complete: their hashes are the manifest's.
  std::map<Content, std::string> known;
  for (const PlanItem& item : plan.items) {
    const FileEntry& e = *item.entry;
    if (item.action.kind == PlanAction::Kind::AlreadyComplete && e.policy == Policy::Replace && e.size > 0)
      known.emplace(Content{e.hash, e.size}, e.path);
  }
  std::set<uint64_t> sizes_wanted;
  for (const PlanItem& item : plan.items)
    if (needs_bytes(item) && !known.contains(Content{item.entry->hash, item.entry->size}))
      sizes_wanted.insert(item.entry->size);

  // Files of the previous release this one drops or changes, of a size some entry needs:
  // hashed once each.
  if (!sizes_wanted.empty()) {
    for_each_candidate(dropped, plan, [&](const std::string& path) {
      if (should_stop && should_stop()) return false;
      if (standing_of(install_folder, path) != Standing::File) return true;
      const std::string local = local_path(install_folder, path);
      auto info = platform::file_info(local);
      if (!info || !info->is_file || !sizes_wanted.contains(info->size)) return true;
      test_point("copy-hash", path);
      if (auto hash = hash_of(local, should_stop)) known.emplace(Content{*hash, info->size}, path);
      return true;
    });
  }

  for (size_t i = 0; i < plan.items.size(); ++i) {
    const PlanItem& item = plan.items[i];
    if (!needs_bytes(item)) continue;
    auto found = known.find(Content{item.entry->hash, item.entry->size});
    if (found != known.end() && found->second != item.entry->path) sources.emplace(i, found->second);
  }
  return sources;
}

uint64_t copy_space(const std::string& install_folder, const Plan& plan, const std::vector<std::string>& dropped) {
  std::map<Content, std::string> complete;
  for (const PlanItem& item : plan.items) {
    const FileEntry& e = *item.entry;
    if (item.action.kind == PlanAction::Kind::AlreadyComplete && e.policy == Policy::Replace && e.size > 0)
      complete.emplace(Content{e.hash, e.size}, e.path);
  }
  // Files that could be hashed into sources, by size: up to two paths of each (a file is no
  // source for itself, so one path of a size is all that needs telling apart).
  std::map<uint64_t, std::set<std::string_view>> by_size;
  for_each_candidate(dropped, plan, [&](const std::string& path) {
    if (standing_of(install_folder, path) != Standing::File) return true;
    auto info = platform::file_info(local_path(install_folder, path));
    if (info && info->is_file) {
      auto& paths = by_size[info->size];
      if (paths.size() < 2) paths.insert(path);
    }
    return true;
  });
  uint64_t total = 0;
  for (const PlanItem& item : plan.items) {
    if (!needs_bytes(item) || rebuild_candidate(install_folder, item)) continue;
    const FileEntry& e = *item.entry;
    auto same = complete.find(Content{e.hash, e.size});
    auto sized = by_size.find(e.size);
    const bool source = (same != complete.end() && same->second != e.path) ||
                        (sized != by_size.end() && !(sized->second.size() == 1 && sized->second.contains(e.path)));
    if (!source) continue;
    auto target = platform::file_info(local_path(install_folder, e.path));
    if (target && target->is_file) total += e.size;
  }
  return total;
}

CopyOutcome copy_local_file(const std::string& install_folder, const FileEntry& entry, const std::string& source,
                            const StopCheck& should_stop, const std::function<void(uint64_t)>& on_bytes) {
  const std::string from = local_path(install_folder, source);
  const std::string target = local_path(install_folder, entry.path);
  const std::string staging = local_path(install_folder, entry.path + STAGING_SUFFIX);
  auto stopped = [&] { return should_stop && should_stop(); };
  // Whatever did not end in place leaves no staging file behind.
  auto give_up = [&](CopyOutcome outcome) {
    (void)platform::remove_file(staging);
    return outcome;
  };

  if (standing_of(install_folder, source) != Standing::File) return CopyOutcome::Unavailable;
  auto src = platform::File::open_regular(from, platform::File::Mode::Read);
  if (!src) return CopyOutcome::Unavailable;
  if (!platform::create_dirs(platform::parent_of(staging))) return CopyOutcome::Unavailable;
  {
    auto dst = platform::File::open_regular(staging, platform::File::Mode::WriteTruncate);
    if (!dst) return give_up(CopyOutcome::Unavailable);
    constexpr uint64_t PIECE = 8ull << 20;
    for (uint64_t at = 0; at < entry.size;) {
      if (stopped()) {
        (void)dst->close();
        return give_up(CopyOutcome::Stopped);
      }
      const uint64_t len = std::min(PIECE, entry.size - at);
      test_point("copy", entry.path);
      auto copied = dst->copy_from(*src, at, at, len);
      if (!copied || *copied != len) {
        (void)dst->close();
        return give_up(CopyOutcome::Unavailable);
      }
      at += len;
      if (on_bytes) on_bytes(len);
    }
    if (!dst->flush() || !dst->close()) return give_up(CopyOutcome::Unavailable);
  }
  // The bytes as they landed, not as the source was when it was chosen.
  test_point("copy-check", entry.path);
  auto info = platform::file_info(staging);
  if (!info || info->size != entry.size) return give_up(CopyOutcome::Unavailable);
  auto hash = hash_of(staging, should_stop);
  if (stopped()) return give_up(CopyOutcome::Stopped);
  if (!hash || *hash != entry.hash) return give_up(CopyOutcome::Unavailable);
  test_point("copy-rename", entry.path);
  if (!platform::rename_replace(staging, target)) return give_up(CopyOutcome::Unavailable);
  test_point("copy-done", entry.path);
  return CopyOutcome::Copied;
}

}  // namespace tavlo
