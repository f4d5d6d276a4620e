// tavlo inspect FILE: reads a manifest.json.gz the way the installer does and prints what
// it describes, one "name: value" line each. An invalid manifest prints the same error
// text the installer would show, on stderr, with exit code 1.
#include <fmt/format.h>

#include <cstdio>
#include <iterator>
#include <memory>
#include <string>

#include "commands.h"
#include "manifest/manifest.h"
#include "platform/platform.h"

namespace tavlo::cli {

namespace {

// "N bytes", with a rounded binary unit added for larger counts.
std::string describe_bytes(uint64_t n) {
  std::string exact = fmt::format("{} {}", n, n == 1 ? "byte" : "bytes");
  if (n < 1024) return exact;
  static const char* const units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double v = static_cast<double>(n) / 1024;
  size_t u = 0;
  while (v >= 1024 && u + 1 < std::size(units)) {
    v /= 1024;
    ++u;
  }
  return fmt::format("{} ({:.2f} {})", exact, v, units[u]);
}

int inspect(const std::string& path) {
  auto bytes = platform::read_file(path);
  if (!bytes) {
    fmt::print(stderr, "tavlo inspect: cannot read {}: {}\n", path, bytes.error().text());
    return 1;
  }
  auto m = parse_manifest(*bytes);
  if (!m) {
    fmt::print(stderr, "{}\n", m.error().text());
    return 1;
  }
  size_t chunked = 0;
  uint64_t listed_bytes = 0;
  for (const FileEntry& f : m->files) {
    if (f.chunks && !f.chunks->empty()) ++chunked;
    listed_bytes += f.size;
  }
  std::string files = std::to_string(m->files.size());
  if (m->file_count != m->files.size()) files += fmt::format(" (file_count says {})", m->file_count);
  std::string total = describe_bytes(m->total_bytes);
  if (listed_bytes != m->total_bytes) total += fmt::format(" (files add up to {})", listed_bytes);

  fmt::print("product: {}\n", m->product);
  fmt::print("generated_at: {}\n", m->generated_at);
  fmt::print("schema: {}\n", m->schema);
  fmt::print("chunk size: {}\n", describe_bytes(m->chunk_size));
  fmt::print("files: {}\n", files);
  fmt::print("total size: {}\n", total);
  fmt::print("files with chunk hashes: {}\n", chunked);
  fmt::print("launch target: {}\n", m->launch_target);
  fmt::print("content base: {}\n", m->content_base);
  return 0;
}

}  // namespace

void add_inspect(CLI::App& app, int& exit_code) {
  auto* sub = app.add_subcommand("inspect", "Summarise a manifest.json.gz and check that it is valid");
  auto path = std::make_shared<std::string>();
  sub->add_option("FILE", *path, "the manifest file (gzip-compressed JSON)")->required();
  sub->callback([path, &exit_code] { exit_code = inspect(*path); });
}

}  // namespace tavlo::cli
