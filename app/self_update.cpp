#include "app/self_update.h"

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "core/hash/hash.h"
#include "core/sign/signature.h"

namespace tavlo {

namespace {

// Writes the staged build and flushes it to the disk, so that the swap never puts a
// file in place whose content is still only in the cache.
IoStatus write_flushed(const std::string& path, const std::string& bytes) {
  auto file = platform::File::open(path, platform::File::Mode::WriteTruncate);
  if (!file) return err(file.error());
  if (auto w = file->write_all(bytes.data(), bytes.size()); !w) return w;
  if (auto f = file->flush(); !f) return f;
  return file->close();
}

// True when the object path stays below the base it is appended to: not empty, not a URL,
// not rooted, and no "." or ".." piece, which HTTP clients and servers resolve upwards. A
// backslash separates pieces here as well, as some servers on Windows take it for "/".
// url_for encodes "%" itself, so "%2e%2e" reaches the server as a plain name.
bool stays_below_base(std::string_view path) {
  if (path.empty() || path.find("://") != std::string_view::npos || path.front() == '/') return false;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view piece = path.substr(start, end - start);
    if (piece == "." || piece == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

SelfUpdateHost running_process() {
  return SelfUpdateHost{
      [] { return platform::program_path(); },
      [](const std::string& program) { return platform::start_process(program, ""); },
  };
}

IoStatus swap_in_new_build(const std::string& program_path) {
  const std::string staged = program_path + NEW_BUILD_SUFFIX;
  const std::string old = program_path + OLD_BUILD_SUFFIX;
  if (!platform::file_info(staged)) return err(IoError::not_found("no .new binary staged"));
  (void)platform::remove_file(old);
  if (auto moved = platform::rename_replace(program_path, old); !moved) return moved;
  auto placed = platform::rename_replace(staged, program_path);
  if (placed) return {};
  (void)platform::rename_replace(old, program_path);
  return placed;
}

namespace {

// One base's whole objects.
using GetAll = std::function<Result<std::string, FetchError>(const std::string& path)>;

// LAUNCHER_FILE as one base serves it: the descriptor when it arrives, decodes and (with a
// release key) its signature from the same base checks.
std::optional<LauncherDescriptor> usable_descriptor(const GetAll& get, const std::string& release_key) {
  auto body = get(LAUNCHER_FILE);
  if (!body) return std::nullopt;
  if (!release_key.empty()) {
    auto signature = get(std::string(LAUNCHER_FILE) + SIGNATURE_SUFFIX);
    if (!signature || check_signature(release_key, *body, *signature) != SignatureCheck::Good) return std::nullopt;
  }
  auto launcher = parse_launcher(*body);
  if (!launcher) return std::nullopt;
  return std::move(launcher).value();
}

// The descriptor comes from the first base whose answer is usable, and the build from the
// same base.
UpdateOutcome update_from(const std::vector<GetAll>& bases, const SelfUpdateHost& host,
                          const std::string& release_key) {
  auto program = host.program_path();
  if (!program) return UpdateOutcome::Continue;
  (void)platform::remove_file(*program + OLD_BUILD_SUFFIX);

  std::optional<LauncherDescriptor> launcher;
  const GetAll* from = nullptr;
  for (const GetAll& get : bases) {
    launcher = usable_descriptor(get, release_key);
    if (launcher) {
      from = &get;
      break;
    }
  }
  if (!launcher) return UpdateOutcome::Continue;

  auto remote = parse_version(launcher->version);
  auto current = parse_version(LAUNCHER_VERSION);
  if (!remote || !current || !(*remote > *current)) return UpdateOutcome::Continue;

  // The program file is only ever taken from below the default content base.
  const std::string& path = launcher->path;
  if (!stays_below_base(path)) return UpdateOutcome::Continue;

  auto build = (*from)(path);
  if (!build) return UpdateOutcome::Continue;
  if (hash_bytes(*build).text() != launcher->hash) return UpdateOutcome::Continue;

  const std::string staged = *program + NEW_BUILD_SUFFIX;
  if (!write_flushed(staged, *build)) {
    (void)platform::remove_file(staged);
    return UpdateOutcome::Continue;
  }
  if (!swap_in_new_build(*program)) {
    (void)platform::remove_file(staged);
    return UpdateOutcome::Continue;
  }
  // A failed start leaves the new build in place for the next start; this process goes
  // on with its own code.
  if (!host.start(*program)) return UpdateOutcome::Continue;
  return UpdateOutcome::Restarted;
}

}  // namespace

UpdateOutcome self_update(Fetcher& fetcher, const SelfUpdateHost& host, const std::string& release_key) {
  return update_from({[&](const std::string& path) { return fetcher.get_all(path); }}, host, release_key);
}

UpdateOutcome self_update(BaseList& bases, const SelfUpdateHost& host, const std::string& release_key) {
  std::vector<GetAll> each;
  for (size_t i = 0; i < bases.size(); ++i) {
    each.emplace_back([&bases, i](const std::string& path) -> Result<std::string, FetchError> {
      auto got = bases.get_all_at(i, {path});
      if (!got) return err(std::move(got.error().second));
      return std::move(got->front());
    });
  }
  return update_from(each, host, release_key);
}

}  // namespace tavlo
