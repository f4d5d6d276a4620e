// tavlo inspect FILE: reads a manifest.json.gz the way the installer does and prints what
// it describes, one "name: value" line each. An invalid manifest prints the same error
// text the installer would show, on stderr, with exit code 1.
// tavlo inspect OUT_DIR: the same for a published folder's manifest, then checks that every
// listed object is on disk with its listed size (and the launcher, when published); any
// problem gives exit code 1.
// With --release-key FILE, the manifest's signature (and the launcher descriptor's, when
// published) must be good; without it a signature file present is only noted.
#include <fmt/format.h>

#include <cstdio>
#include <memory>
#include <string>

#include "tools/byte_units.h"
#include "tools/commands.h"
#include "tools/key_option.h"
#include "core/manifest/manifest.h"
#include "core/platform/platform.h"
#include "tools/publish/publish.h"
#include "tools/publish/published_check.h"
#include "tools/publish/signing.h"
#include "core/sign/signature.h"
#include "core/util/text.h"

namespace tavlo::cli {

namespace {

// "N bytes", with a rounded binary unit added for larger counts.
std::string describe_bytes(uint64_t n) {
  std::string exact = fmt::format("{} {}", n, n == 1 ? "byte" : "bytes");
  if (n < 1024) return exact;
  return fmt::format("{} ({})", exact, binary_units(n));
}

void print_summary(const Manifest& m) {
  size_t chunked = 0;
  uint64_t listed_bytes = 0;
  for (const FileEntry& f : m.files) {
    if (f.chunks && !f.chunks->empty()) ++chunked;
    listed_bytes += f.size;
  }
  std::string files = std::to_string(m.files.size());
  if (m.file_count != m.files.size()) files += fmt::format(" (file_count says {})", m.file_count);
  std::string total = describe_bytes(m.total_bytes);
  if (listed_bytes != m.total_bytes) total += fmt::format(" (files add up to {})", listed_bytes);

  fmt::print("product: {}\n", to_terminal_text(m.product));
  fmt::print("generated_at: {}\n", to_terminal_text(m.generated_at));
  fmt::print("schema: {}\n", m.schema);
  fmt::print("chunk size: {}\n", describe_bytes(m.chunk_size));
  fmt::print("files: {}\n", files);
  fmt::print("total size: {}\n", total);
  fmt::print("files with chunk hashes: {}\n", chunked);
  fmt::print("launch target: {}\n", to_terminal_text(m.launch_target));
  fmt::print("content base: {}\n", to_terminal_text(m.content_base));
}

// The signature lines of one document: checked with a release key (a problem gives false),
// else only noted when present.
bool report_signature(const char* what, const std::string& document_file, const std::string& release_key) {
  const std::string sig = document_file + SIGNATURE_SUFFIX;
  if (release_key.empty()) {
    if (platform::file_info(sig))
      fmt::print("{} signature: {} (not checked: no --release-key)\n", what, to_terminal_text(sig));
    return true;
  }
  if (auto checked = publish::check_signature_file(document_file, release_key); !checked) {
    fmt::print(stderr, "tavlo inspect: {} signature: {}\n", what, to_terminal_text(checked.error().message));
    return false;
  }
  fmt::print("{} signature: good ({})\n", what, to_terminal_text(sig));
  return true;
}

int inspect_file(const std::string& path, const std::string& release_key) {
  auto bytes = platform::read_file(path);
  if (!bytes) {
    fmt::print(stderr, "tavlo inspect: cannot read {}: {}\n", to_terminal_text(path),
               to_terminal_text(bytes.error().text()));
    return 1;
  }
  auto m = parse_manifest(*bytes);
  if (!m) {
    fmt::print(stderr, "{}\n", to_terminal_text(m.error().text()));
    return 1;
  }
  print_summary(*m);
  return report_signature("manifest", path, release_key) ? 0 : 1;
}

int inspect_folder(const std::string& dir, const std::string& release_key) {
  auto check = publish::check_published(dir);
  if (!check) {
    fmt::print(stderr, "{}\n", to_terminal_text(check.error().text()));
    return 1;
  }
  print_summary(check->manifest);
  int rc = 0;
  if (!check->content_dir_exists && check->objects_checked == 0) {
    fmt::print("objects: not checked; {} is not here (upload it to {})\n", to_terminal_text(check->content_dir),
               to_terminal_text(check->manifest.content_base));
  } else if (check->problems.empty()) {
    fmt::print("objects: all {} in {} with their listed sizes and hashes\n", check->objects_checked,
               to_terminal_text(check->content_dir));
  } else {
    for (const publish::ObjectProblem& p : check->problems) fmt::print("{}\n", to_terminal_text(p.text()));
    fmt::print(stderr, "tavlo inspect: {} of {} objects in {} are missing or not as listed\n", check->problems.size(),
               check->objects_checked, to_terminal_text(check->content_dir));
    rc = 1;
  }
  if (!report_signature("manifest", platform::join(dir, MANIFEST_FILE), release_key)) rc = 1;
  if (check->launcher) {
    if (!report_signature("launcher", platform::join(dir, LAUNCHER_FILE), release_key)) rc = 1;
    const publish::LauncherCheck& l = *check->launcher;
    if (l.problem.empty()) {
      fmt::print("launcher: version {}, {}\n", to_terminal_text(l.descriptor->version),
                 to_terminal_text(l.descriptor->path));
    } else {
      fmt::print(stderr, "tavlo inspect: launcher: {}\n", to_terminal_text(l.problem));
      rc = 1;
    }
  }
  return rc;
}

struct InspectArgs {
  std::string path;
  std::string release_key_file;
};

int inspect(const InspectArgs& args) {
  std::optional<std::string> release_key;
  if (!read_key_option("inspect", args.release_key_file, KeyKind::Public, release_key)) return 1;
  auto info = platform::file_info(args.path);
  if (info && info->is_dir) return inspect_folder(args.path, release_key.value_or(""));
  return inspect_file(args.path, release_key.value_or(""));
}

}  // namespace

void add_inspect(CLI::App& app, int& exit_code) {
  auto* sub = app.add_subcommand(
      "inspect",
      "Summarise a manifest.json.gz and check that it is valid; given a published folder, also check its objects");
  auto args = std::make_shared<InspectArgs>();
  sub->add_option("FILE", args->path, "the manifest file (gzip-compressed JSON), or a folder made by tavlo publish")
      ->required();
  sub->add_option("--release-key", args->release_key_file,
                  "the public release key (PEM): check manifest.json.gz.sig (and launcher.json.sig) against it");
  sub->callback([args, &exit_code] { exit_code = inspect(*args); });
}

}  // namespace tavlo::cli
