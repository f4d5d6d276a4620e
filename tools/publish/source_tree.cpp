#include "tools/publish/source_tree.h"

#include <algorithm>

#include "core/manifest/path_rules.h"
#include "core/platform/platform.h"
#include "tools/publish/real_path.h"
#include "core/util/text.h"

namespace tavlo::publish {

namespace {

class Walker {
 public:
  explicit Walker(std::string root) : root_(std::move(root)) {}

  // Lists the folder dir (a real folder, links resolved) whose manifest path is prefix.
  Status<PublishError> walk(const std::string& dir, const std::string& prefix) {
    auto entries = platform::list_dir_entries(dir);
    if (!entries)
      return fail(shown(prefix.empty() ? "." : prefix) + ": cannot list the folder: " + entries.error().text());

    for (const platform::DirEntry& entry : *entries) {
      std::string path = prefix.empty() ? entry.name : prefix + "/" + entry.name;
      std::string target = platform::join(dir, entry.name);
      platform::EntryKind kind = entry.kind;
      if (kind == platform::EntryKind::Link) {
        auto real = platform::canonical_path(target);
        if (!real) return fail(shown(path) + ": symbolic link to nothing (" + real.error().text() + ")");
        if (!is_within(*real, root_))
          return fail(shown(path) + ": symbolic link leads outside the source folder, to " + shown(*real));
        auto info = platform::file_info(*real);
        if (!info) return fail(shown(path) + ": " + info.error().text());
        kind = info->is_dir    ? platform::EntryKind::Folder
               : info->is_file ? platform::EntryKind::File
                               : platform::EntryKind::Other;
        target = std::move(*real);
      }

      if (kind == platform::EntryKind::Folder) {
        auto real = platform::canonical_path(target);
        if (!real) return fail(shown(path) + ": " + real.error().text());
        if (std::find(open_.begin(), open_.end(), *real) != open_.end())
          return fail(shown(path) + ": symbolic link loop (the folder contains itself)");
        open_.push_back(*real);
        auto walked = walk(*real, path);
        open_.pop_back();
        if (!walked) return walked;
      } else if (kind == platform::EntryKind::File) {
        // Refused as the downloader would refuse its manifest entry, in the same words.
        if (auto e = entry_path_error(path)) return fail(shown(e->text()));
        auto info = platform::file_info(target);
        if (!info) return fail(shown(path) + ": " + info.error().text());
        files_.push_back({path, target, info->size, *info});
      } else {
        return fail(shown(path) + ": neither a regular file nor a folder");
      }
    }
    return {};
  }

  void enter_root() { open_.push_back(root_); }
  std::vector<SourceFile>& files() { return files_; }

 private:
  static std::string shown(const std::string& path) { return to_display_text(path); }
  static Status<PublishError> fail(std::string message) { return err(PublishError{std::move(message)}); }

  std::string root_;
  std::vector<std::string> open_;  // real folders on the way down, to catch loops
  std::vector<SourceFile> files_;
};

// Two manifest paths that Windows would store in one place (path_clash, the downloader's
// rule): equal but for letter case, or a file whose name (in any case) is also the name of a
// folder on another path.
Status<PublishError> case_clash(const std::vector<SourceFile>& files) {
  std::vector<std::string_view> paths;
  paths.reserve(files.size());
  for (const SourceFile& f : files) paths.push_back(f.path);
  auto clash = path_clash(paths);
  if (!clash) return {};
  if (clash->kind == ManifestError::Kind::PathClash)
    return err(PublishError{to_display_text(clash->path) + " and " + to_display_text(clash->other_path) +
                            " differ only in letter case; Windows cannot keep both"});
  // Source paths have no empty names and folding keeps lengths: the folder is the start of
  // the other path as long as the file's path.
  return err(PublishError{"the file " + to_display_text(clash->path) + " and the folder " +
                          to_display_text(clash->other_path.substr(0, clash->path.size())) +
                          " would have the same name on Windows"});
}

}  // namespace

Result<std::vector<SourceFile>, PublishError> scan_source(const std::string& src_dir) {
  try {
    auto root = platform::canonical_path(src_dir);
    if (!root)
      return err(
          PublishError{"cannot open the source folder " + to_display_text(src_dir) + ": " + root.error().text()});
    auto info = platform::file_info(*root);
    if (!info || !info->is_dir) return err(PublishError{"the source " + to_display_text(src_dir) + " is not a folder"});

    Walker walker(*root);
    walker.enter_root();
    if (auto walked = walker.walk(*root, ""); !walked) return err(std::move(walked.error()));
    std::vector<SourceFile> files = std::move(walker.files());
    std::sort(files.begin(), files.end(), [](const SourceFile& a, const SourceFile& b) { return a.path < b.path; });
    if (auto clash = case_clash(files); !clash) return err(std::move(clash.error()));
    return files;
  } catch (const std::exception& e) {
    // Anything thrown on the way (out of memory) ends up here.
    return err(PublishError{"cannot read the source folder " + to_display_text(src_dir) + ": " + e.what()});
  }
}

}  // namespace tavlo::publish
