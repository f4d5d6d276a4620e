#include "publish/source_tree.h"

#include <algorithm>
#include <filesystem>
#include <optional>

#include "manifest/path_rules.h"
#include "publish/fs_text.h"
#include "util/text.h"

namespace tavlo::publish {

namespace fs = std::filesystem;

namespace {

class Walker {
 public:
  explicit Walker(fs::path root) : root_(std::move(root)) {}

  // Lists the folder dir (a real folder, links resolved) whose manifest path is prefix.
  bool walk(const fs::path& dir, const std::string& prefix) {
    std::error_code ec;
    std::vector<fs::directory_entry> entries;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
    if (ec) return fail(shown(prefix.empty() ? "." : prefix) + ": cannot list the folder: " + ec.message());

    for (const fs::directory_entry& entry : entries) {
      std::string name = fs_text(entry.path().filename());
      std::string path = prefix.empty() ? name : prefix + "/" + name;

      fs::file_status st = entry.symlink_status(ec);
      if (ec) return fail(shown(path) + ": " + ec.message());
      fs::path target = entry.path();
      if (fs::is_symlink(st)) {
        fs::path real = fs::canonical(entry.path(), ec);
        if (ec) return fail(shown(path) + ": symbolic link to nothing (" + ec.message() + ")");
        if (!is_within(real, root_))
          return fail(shown(path) + ": symbolic link leads outside the source folder, to " + shown(fs_text(real)));
        st = fs::status(real, ec);
        if (ec) return fail(shown(path) + ": " + ec.message());
        target = real;
      }

      if (fs::is_directory(st)) {
        fs::path real = fs::canonical(target, ec);
        if (ec) return fail(shown(path) + ": " + ec.message());
        if (std::find(open_.begin(), open_.end(), real) != open_.end())
          return fail(shown(path) + ": symbolic link loop (the folder contains itself)");
        open_.push_back(real);
        bool ok = walk(real, path);
        open_.pop_back();
        if (!ok) return false;
      } else if (fs::is_regular_file(st)) {
        // Refused as the downloader would refuse its manifest entry, in the same words.
        if (auto e = entry_path_error(path)) return fail(shown(e->text()));
        uint64_t size = fs::file_size(target, ec);
        if (ec) return fail(shown(path) + ": " + ec.message());
        files_.push_back({path, fs_text(target), size});
      } else {
        return fail(shown(path) + ": neither a regular file nor a folder");
      }
    }
    return true;
  }

  void enter_root() { open_.push_back(root_); }
  std::vector<SourceFile>& files() { return files_; }
  std::optional<PublishError>& error() { return error_; }

 private:
  static std::string shown(const std::string& path) { return to_display_text(path); }
  bool fail(std::string message) {
    error_ = PublishError{std::move(message)};
    return false;
  }

  fs::path root_;
  std::vector<fs::path> open_;  // real folders on the way down, to catch loops
  std::vector<SourceFile> files_;
  std::optional<PublishError> error_;
};

// Two manifest paths that Windows would store in one place (path_clash, the downloader's
// rule): equal but for letter case, or a file whose name (in any case) is also the name of a
// folder on another path.
std::optional<PublishError> case_clash(const std::vector<SourceFile>& files) {
  std::vector<std::string_view> paths;
  paths.reserve(files.size());
  for (const SourceFile& f : files) paths.push_back(f.path);
  auto clash = path_clash(paths);
  if (!clash) return std::nullopt;
  if (clash->kind == ManifestError::Kind::PathClash)
    return PublishError{to_display_text(clash->path) + " and " + to_display_text(clash->other_path) +
                        " differ only in letter case; Windows cannot keep both"};
  // Source paths have no empty names and folding keeps lengths: the folder is the start of
  // the other path as long as the file's path.
  return PublishError{"the file " + to_display_text(clash->path) + " and the folder " +
                      to_display_text(clash->other_path.substr(0, clash->path.size())) +
                      " would have the same name on Windows"};
}

}  // namespace

Result<std::vector<SourceFile>, PublishError> scan_source(const std::string& src_dir) {
  try {
    std::error_code ec;
    fs::path root = fs::canonical(fs_path(src_dir), ec);
    if (ec) return err(PublishError{"cannot open the source folder " + to_display_text(src_dir) + ": " + ec.message()});
    if (!fs::is_directory(root, ec))
      return err(PublishError{"the source " + to_display_text(src_dir) + " is not a folder"});

    Walker walker(root);
    walker.enter_root();
    if (!walker.walk(root, "")) return err(std::move(*walker.error()));
    std::vector<SourceFile> files = std::move(walker.files());
    std::sort(files.begin(), files.end(), [](const SourceFile& a, const SourceFile& b) { return a.path < b.path; });
    if (auto clash = case_clash(files)) return err(std::move(*clash));
    return files;
  } catch (const std::exception& e) {
    // Names that do not convert between UTF-16 and UTF-8 (Windows) end up here.
    return err(PublishError{"cannot read the source folder " + to_display_text(src_dir) + ": " + e.what()});
  }
}

}  // namespace tavlo::publish
