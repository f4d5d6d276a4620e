#include "tools/publish/published_check.h"

#include "core/hash/hash.h"
#include "core/platform/platform.h"
#include "tools/publish/publish.h"
#include "core/util/text.h"

namespace tavlo::publish {

std::string ObjectProblem::text() const {
  std::string p = to_display_text(path);
  switch (kind) {
    case Kind::Missing: return "missing: " + p;
    case Kind::NotAFile: return "not a file: " + p;
    case Kind::WrongSize:
      return "wrong size: " + p + " is " + std::to_string(found) + " bytes, the manifest says " +
             std::to_string(listed);
    case Kind::WrongHash: return "wrong content: " + p + " does not match its hash";
    case Kind::Unreadable: return "unreadable: " + p + ": " + detail;
  }
  return {};
}

namespace {

// An object of its listed size: its bytes against the manifest's hash (read through
// memory views where the system has them, as the verification pass does).
std::optional<ObjectProblem> check_content(const std::string& file, const FileEntry& f) {
  ObjectProblem p;
  p.path = f.path;
  p.listed = f.size;
  auto opened = platform::File::open(file, platform::File::Mode::Read);
  bool cancelled = false;
  auto hashed = opened ? hash_open_file(
                             *opened, [](uint64_t) { return true; }, cancelled)
                       : IoResult<Hash>(err(opened.error()));
  if (!hashed) {
    p.kind = ObjectProblem::Kind::Unreadable;
    p.detail = hashed.error().text();
    return p;
  }
  if (*hashed == f.hash) return std::nullopt;
  p.kind = ObjectProblem::Kind::WrongHash;
  return p;
}

LauncherCheck check_launcher(const std::string& out_dir, const std::string& descriptor_text) {
  LauncherCheck check;
  auto d = parse_launcher(descriptor_text);
  if (!d) {
    check.problem = std::string(LAUNCHER_FILE) + " does not read: " + d.error().message;
    return check;
  }
  check.descriptor = *d;
  if (!path_stays_inside(d->path)) {
    check.problem = "the program path " + to_display_text(d->path) + " is not below the content base";
    return check;
  }
  std::string file = local_path(out_dir, d->path);
  auto bytes = platform::read_file(file);
  if (!bytes) {
    check.problem = "program file " + to_display_text(d->path) + ": " + bytes.error().text();
    return check;
  }
  if (hash_bytes(*bytes).text() != d->hash)
    check.problem = "program file " + to_display_text(d->path) + " does not match its hash";
  return check;
}

}  // namespace

Result<PublishedCheck, PublishError> check_published(const std::string& out_dir) {
  std::string manifest_file = platform::join(out_dir, MANIFEST_FILE);
  auto bytes = platform::read_file(manifest_file);
  if (!bytes) return err(PublishError{"cannot read " + to_display_text(manifest_file) + ": " + bytes.error().text()});
  auto m = parse_manifest(*bytes);
  if (!m) return err(PublishError{m.error().text()});

  PublishedCheck check;
  check.manifest = std::move(*m);
  check.content_dir = content_dir_for(out_dir, check.manifest.content_base);
  auto dir = platform::file_info(check.content_dir);
  check.content_dir_exists = dir && dir->is_dir;
  if (check.content_dir_exists || !is_external_content_base(check.manifest.content_base)) {
    for (const FileEntry& f : check.manifest.files) {
      ++check.objects_checked;
      auto info = platform::file_info(local_path(check.content_dir, f.path));
      ObjectProblem p;
      p.path = f.path;
      p.listed = f.size;
      if (!info) {
        if (info.error().is_not_found()) {
          p.kind = ObjectProblem::Kind::Missing;
        } else {
          p.kind = ObjectProblem::Kind::Unreadable;
          p.detail = info.error().text();
        }
      } else if (info->is_dir) {
        p.kind = ObjectProblem::Kind::NotAFile;
      } else if (info->size != f.size) {
        p.kind = ObjectProblem::Kind::WrongSize;
        p.found = info->size;
      } else if (auto wrong = check_content(local_path(check.content_dir, f.path), f)) {
        p = std::move(*wrong);
      } else {
        continue;
      }
      check.problems.push_back(std::move(p));
    }
  }

  std::string descriptor_file = platform::join(out_dir, LAUNCHER_FILE);
  auto descriptor = platform::read_file(descriptor_file);
  if (descriptor) {
    check.launcher = check_launcher(out_dir, *descriptor);
  } else if (!descriptor.error().is_not_found()) {
    check.launcher =
        LauncherCheck{std::nullopt, "cannot read " + std::string(LAUNCHER_FILE) + ": " + descriptor.error().text()};
  }
  return check;
}

}  // namespace tavlo::publish
