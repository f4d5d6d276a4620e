#include "self_update.h"

#include <charconv>

#include "hash/hash.h"
#include "json/json_reader.h"
#include "util/text.h"

namespace tavlo {

namespace {

// An unsigned 32-bit decimal with an optional leading "+", blanks around it ignored.
std::optional<uint32_t> read_u32(std::string_view piece) {
  piece = is_valid_utf8(piece) ? trim_unicode(piece) : piece;
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  for (char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  return value;
}

// Writes the staged build and flushes it to the disk, so that the swap never puts a
// file in place whose content is still only in the cache.
IoStatus write_flushed(const std::string& path, const std::string& bytes) {
  auto file = platform::File::open(path, platform::File::Mode::WriteTruncate);
  if (!file) return err(file.error());
  if (auto w = file->write_all(bytes.data(), bytes.size()); !w) return w;
  if (auto f = file->flush(); !f) return f;
  return file->close();
}

}  // namespace

Result<Launcher, std::string> parse_launcher(std::string_view text) {
  json::Reader r(text);
  Launcher l;
  bool ok = r.object("struct Launcher",
                     {{"version", true}, {"path", true}, {"hash", true}, {"min_manifest_schema", false}},
                     [&](size_t i) {
                       switch (i) {
                         case 0: return r.string(l.version);
                         case 1: return r.string(l.path);
                         case 2: return r.string(l.hash);
                         default: return r.u32(l.min_manifest_schema);
                       }
                     }) &&
            r.finish();
  if (!ok) return err(r.error());
  return l;
}

std::optional<Version> parse_version(std::string_view text) {
  std::string_view trimmed = is_valid_utf8(text) ? trim_unicode(text) : text;
  if (trimmed.empty()) return std::nullopt;
  std::string_view pieces[3] = {"", "0", "0"};
  size_t taken = 0;
  size_t start = 0;
  while (taken < 3) {
    size_t dot = text.find('.', start);
    pieces[taken++] = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  Version v{};
  for (size_t i = 0; i < 3; ++i) {
    auto n = read_u32(pieces[i]);
    if (!n) return std::nullopt;
    v[i] = *n;
  }
  return v;
}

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

UpdateOutcome self_update(Fetcher& fetcher, const SelfUpdateHost& host) {
  auto program = host.program_path();
  if (!program) return UpdateOutcome::Continue;
  (void)platform::remove_file(*program + OLD_BUILD_SUFFIX);

  auto body = fetcher.get_all(LAUNCHER_FILE);
  if (!body) return UpdateOutcome::Continue;
  auto launcher = parse_launcher(*body);
  if (!launcher) return UpdateOutcome::Continue;

  auto remote = parse_version(launcher->version);
  auto current = parse_version(LAUNCHER_VERSION);
  if (!remote || !current || !(*remote > *current)) return UpdateOutcome::Continue;

  // The program file is only ever taken from below the default content base.
  const std::string& path = launcher->path;
  if (path.empty() || path.find("://") != std::string::npos || path.front() == '/') return UpdateOutcome::Continue;

  auto build = fetcher.get_all(path);
  if (!build) return UpdateOutcome::Continue;
  if (hash_bytes(*build) != launcher->hash) return UpdateOutcome::Continue;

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

}  // namespace tavlo
