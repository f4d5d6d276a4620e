/*
 * Checks a built program's version, name and size, reads it whole into memory, and derives the
 * descriptor and signature before anything is written. A refusal up to and including signing
 * therefore leaves the output folder as it was. The writes then follow dependency order: the
 * program, the descriptor that names it, and last the signature over that descriptor.
 */
#include "tools/publish/launcher.h"

#include "core/hash/hash.h"
#include "core/manifest/manifest.h"
#include "core/manifest/path_rules.h"
#include "core/platform/platform.h"
#include "tools/publish/signing.h"
#include "core/util/atomic_save.h"
#include "core/util/owned_names.h"
#include "core/util/text.h"

namespace tavlo::publish {

namespace {

// Whether needle occurs with no digit or "." just before it (unit: bytes per character).
bool occurs_whole(std::string_view bytes, const std::string& needle, size_t unit) {
  // A rejected match does not end the search, since a later one may stand alone. The step is one
  // byte even for wide text, which may start at an odd offset.
  for (size_t at = bytes.find(needle); at != std::string_view::npos; at = bytes.find(needle, at + 1)) {
    // Less than one character precedes the match, so nothing can extend the version to the left;
    // this also keeps at - unit from wrapping below zero.
    if (at < unit) return true;
    // In UTF-16LE this is the low byte of the preceding character. Looking for 1.2.3 in 11.2.3
    // matches at offset 1, finds the digit 1 before it and moves on.
    char before = bytes[at - unit];
    if (!(before >= '0' && before <= '9') && before != '.') return true;
  }
  return false;
}

}  // namespace

bool carries_version(std::string_view bytes, std::string_view version) {
  // The terminator is part of the needle, so 1.2.3 is not found inside 1.2.30.
  std::string narrow = std::string(version) + '\0';
  std::string wide;
  // A zero high byte after each character is correct UTF-16LE only for ASCII, which digits and
  // dots are.
  for (char c : version) {
    wide += c;
    wide += '\0';
  }
  wide += std::string(2, '\0');
  return occurs_whole(bytes, narrow, 1) || occurs_whole(bytes, wide, 2);
}

Result<LauncherReport, PublishError> publish_launcher(const std::string& exe, const std::string& out_dir,
                                                      const std::string& version, bool check_version,
                                                      const std::optional<std::string>& sign_key) {
  auto fail = [](std::string message) { return err(PublishError{std::move(message)}); };
  if (!is_plain_version(version)) return fail("the version " + to_display_text(version) + " is not of the form X.Y.Z");
  std::string name = platform::file_name_of(exe);
  if (auto stored = check_windows_name(name); !stored)
    return fail("the program file name " + to_display_text(name) + " " + stored.error().message);

  auto info = platform::file_info(exe);
  if (!info) return fail("cannot read " + to_display_text(exe) + ": " + info.error().text());
  if (info->is_dir) return fail(to_display_text(exe) + " is a folder");
  if (info->size > LAUNCHER_SIZE_LIMIT)
    return fail(to_display_text(exe) + " is " + std::to_string(info->size) + " bytes; the downloader fetches at most " +
                std::to_string(LAUNCHER_SIZE_LIMIT));
  auto bytes = platform::read_file(exe);
  if (!bytes) return fail("cannot read " + to_display_text(exe) + ": " + bytes.error().text());
  // The file can grow between the size query and the read, so the limit is applied again to the
  // bytes that will be published.
  if (bytes->size() > LAUNCHER_SIZE_LIMIT) return fail(to_display_text(exe) + " grew past the size limit");

  LauncherReport report;
  LauncherDescriptor& d = report.descriptor;
  d.version = version;
  d.path = std::string(LAUNCHER_DIR) + "/" + version + "/" + name;
  // Hashed from the same buffer that is saved below, so a later change to exe cannot make them
  // differ.
  d.hash = hash_bytes(*bytes).text();
  d.min_manifest_schema = SUPPORTED_SCHEMA;
  report.program_file = local_path(out_dir, d.path);
  report.descriptor_file = platform::join(out_dir, LAUNCHER_FILE);

  if (!carries_version(*bytes, version)) {
    std::string why = "the text \"" + version + "\" does not occur in " + to_display_text(exe) +
                      ", so that build probably reports another version, and copies that install it would update "
                      "again at every start";
    if (check_version) return fail(why + " (build it with that version, or use --no-version-check)");
    report.warnings.push_back(why);
  }

  // This one string is both signed and saved, so the signature covers the descriptor file's exact
  // bytes.
  const std::string descriptor_text = serialize_launcher(d);
  std::optional<std::string> signature;
  if (sign_key) {
    auto signed_bytes = sign_bytes(descriptor_text, *sign_key);
    if (!signed_bytes) return err(std::move(signed_bytes).error());
    signature = std::move(signed_bytes).value();
  }

  if (auto s = platform::create_dirs(platform::parent_of(report.program_file)); !s)
    return fail("cannot create the folder of " + to_display_text(report.program_file) + ": " + s.error().text());
  if (auto s = atomic_save(report.program_file, report.program_file + TEMP_SUFFIX, *bytes, TempOnRenameFailure::Remove);
      !s)
    return fail("cannot write " + to_display_text(report.program_file) + ": " + s.error().text());
  if (auto s = atomic_save(report.descriptor_file, report.descriptor_file + TEMP_SUFFIX, descriptor_text,
                           TempOnRenameFailure::Remove);
      !s)
    return fail("cannot write " + to_display_text(report.descriptor_file) + ": " + s.error().text());
  if (auto s = place_signature(report.descriptor_file, signature); !s) return err(std::move(s.error()));
  return report;
}

}  // namespace tavlo::publish
