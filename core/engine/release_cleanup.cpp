#include "core/engine/release_cleanup.h"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <unordered_set>

#include "core/manifest/path_rules.h"
#include "core/platform/platform.h"
#include "core/state/release_files.h"
#include "core/util/path_segments.h"
#include "core/util/text.h"

namespace tavlo {

namespace {

// The first count segments, "/"-joined.
std::string joined(const std::vector<std::string_view>& segments, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) out += '/';
    out += segments[i];
  }
  return out;
}

// Paths as Windows compares them, held as 64-bit digests (a million paths take 8 MB). Two
// paths that share a digest count as one; the odds are one in 2^64 per look-up.
uint64_t key_of(std::string_view path) {
  const auto segments = path_segments(path);
  const std::string folded = fold_name_case(joined(segments, segments.size()));
  uint64_t h = 14695981039346656037ull;  // FNV-1a
  for (unsigned char c : folded) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

class KeySet {
 public:
  // Room for n keys at once: a set grown one by one would hold up to twice its keys.
  void reserve(size_t n) { keys_.reserve(n); }
  void add(std::string_view path) { keys_.push_back(key_of(path)); }
  void seal() { std::sort(keys_.begin(), keys_.end()); }
  bool has(std::string_view path) const { return std::binary_search(keys_.begin(), keys_.end(), key_of(path)); }

 private:
  std::vector<uint64_t> keys_;
};

// Whether the first count segments of path below root are all folders (no link, no file).
bool through_folders(const std::string& root, const std::vector<std::string_view>& segments, size_t count) {
  for (size_t i = 1; i <= count; ++i) {
    auto kind = platform::entry_kind(local_path(root, joined(segments, i)));
    if (!kind || *kind != platform::EntryKind::Folder) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> take_in_release(std::vector<std::string> listed, const Manifest& manifest) {
  KeySet once;
  for (const FileEntry& e : manifest.files)
    if (e.policy == Policy::InstallOnce) once.add(e.path);
  once.seal();
  std::erase_if(listed, [&](const std::string& p) { return once.has(p); });
  for (const FileEntry& e : manifest.files)
    if (e.policy == Policy::Replace) listed.push_back(e.path);
  std::sort(listed.begin(), listed.end());
  listed.erase(std::unique(listed.begin(), listed.end()), listed.end());
  return listed;
}

std::vector<std::string> dropped_paths(const std::vector<std::string>& listed, const Manifest& manifest) {
  if (listed.empty()) return {};
  KeySet kept;
  kept.reserve(manifest.files.size());
  for (const FileEntry& e : manifest.files) kept.add(e.path);
  kept.seal();
  std::vector<std::string> out;
  for (const std::string& p : listed)
    if (!kept.has(p)) out.push_back(p);
  return out;
}

namespace {

// How path, its last name followed by suffix, stands.
Standing standing_with_suffix(const std::string& root, const std::string& path, std::string_view suffix) {
  // A list edited by hand may hold anything; only what a manifest could name is looked at.
  if (entry_path_error(path)) return Standing::NotAFile;
  const auto segments = path_segments(path);
  for (size_t i = 1; i <= segments.size(); ++i) {
    const bool last = i == segments.size();
    auto kind = platform::entry_kind(local_path(root, joined(segments, i) + std::string(last ? suffix : "")));
    if (!kind) return kind.error().is_not_found() ? Standing::Absent : Standing::NotAFile;
    if (*kind == platform::EntryKind::File) return last ? Standing::File : Standing::Absent;
    if (last || *kind != platform::EntryKind::Folder) return Standing::NotAFile;
  }
  return Standing::NotAFile;
}

}  // namespace

Standing standing_of(const std::string& root, const std::string& path) { return standing_with_suffix(root, path, ""); }

Standing staging_standing_of(const std::string& root, const std::string& path) {
  return standing_with_suffix(root, path, STAGING_SUFFIX);
}

std::vector<std::string> remove_dropped(const std::string& root, const std::vector<std::string>& paths) {
  std::vector<std::string> settled;
  for (const std::string& p : paths) {
    const Standing standing = standing_of(root, p);
    if (standing == Standing::File) {
      if (!platform::remove_file(local_path(root, p))) continue;
      // The folders on the way were seen to be folders; those this left empty go, deepest first.
      const auto segments = path_segments(p);
      for (size_t count = segments.size() - 1; count > 0; --count)
        if (!platform::remove_empty_folder(local_path(root, joined(segments, count)))) break;
    }
    settled.push_back(p);
  }
  return settled;
}

void forget_release_files(const std::string& list_path, const std::vector<std::string>& settled) {
  if (settled.empty()) return;
  auto listed = load_release_files(list_path);
  if (!listed) return;
  std::vector<std::string> gone = settled;
  std::sort(gone.begin(), gone.end());
  std::erase_if(*listed, [&](const std::string& p) { return std::binary_search(gone.begin(), gone.end(), p); });
  (void)save_release_files(list_path, *listed);
}

namespace {

// The first thing below folder (relative path rel) that no release listed, or a link or
// device in it; nothing when the folder holds only listed files and folders.
std::optional<std::string> unlisted_in(const std::string& root, const std::string& rel, const KeySet& listed) {
  auto entries = platform::list_dir_entries(local_path(root, rel));
  if (!entries) return rel;
  for (const platform::DirEntry& d : *entries) {
    std::string child = rel + "/" + d.name;
    if (d.kind == platform::EntryKind::Folder) {
      if (auto found = unlisted_in(root, child, listed)) return found;
    } else if (d.kind != platform::EntryKind::File || !listed.has(child)) {
      return child;
    }
  }
  return std::nullopt;
}

}  // namespace

Result<Obstacles, Blocker> find_obstacles(const std::string& root, const Manifest& manifest,
                                          const std::vector<std::string>& listed) {
  KeySet listed_files;
  KeySet listed_folders;  // every folder on the way of a listed path
  listed_files.reserve(listed.size());
  for (const std::string& p : listed) {
    listed_files.add(p);
    const auto segments = path_segments(p);
    for (size_t count = 1; count < segments.size(); ++count) listed_folders.add(joined(segments, count));
  }
  listed_files.seal();
  listed_folders.seal();

  Obstacles found;
  std::unordered_set<std::string> folders_seen;
  for (const FileEntry& e : manifest.files) {
    const auto segments = path_segments(e.path);
    for (size_t count = 1; count < segments.size(); ++count) {
      std::string folder = joined(segments, count);
      if (!folders_seen.insert(folder).second) continue;
      auto kind = platform::entry_kind(local_path(root, folder));
      if (!kind || *kind == platform::EntryKind::Folder || *kind == platform::EntryKind::Link) continue;
      if (*kind == platform::EntryKind::File && listed_files.has(folder) && through_folders(root, segments, count - 1))
        found.files.push_back(std::move(folder));
      else
        return err(Blocker{e.path, std::move(folder)});
    }
    if (!listed_folders.has(e.path)) continue;
    auto kind = platform::entry_kind(local_path(root, e.path));
    if (!kind || *kind != platform::EntryKind::Folder || !through_folders(root, segments, segments.size() - 1))
      continue;
    const std::string rel = joined(segments, segments.size());
    if (auto unlisted = unlisted_in(root, rel, listed_files)) return err(Blocker{e.path, std::move(*unlisted)});
    found.folders.push_back(rel);
  }
  return found;
}

Status<Error> clear_obstacles(const std::string& root, const Obstacles& obstacles) {
  auto failed = [&](const std::string& rel, const IoError& e) {
    return err(e.as_error().with_prefix(to_display_text(local_path(root, rel)) + ": "));
  };
  for (const std::string& rel : obstacles.files)
    if (auto s = platform::remove_file(local_path(root, rel)); !s) return failed(rel, s.error());
  for (const std::string& rel : obstacles.folders)
    if (auto s = platform::remove_tree(local_path(root, rel)); !s) return failed(rel, s.error());
  return {};
}

}  // namespace tavlo
