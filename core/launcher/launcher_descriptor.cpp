/*
 * Converts the launcher descriptor between JSON and its struct, and reads version texts loosely or
 * checks them strictly. Neither conversion looks inside the version text, so a descriptor can
 * parse well and parse_version still give nothing for its version.
 */
#include "core/launcher/launcher_descriptor.h"

#include "core/json/json_reader.h"
#include "core/util/number.h"
#include "core/util/text.h"

namespace tavlo {

Result<LauncherDescriptor, Error> parse_launcher(std::string_view text) {
  json::Reader r(text);
  LauncherDescriptor d;
  bool ok =
      r.object("struct Launcher", {{"version", true}, {"path", true}, {"hash", true}, {"min_manifest_schema", false}},
               [&](size_t i) {
                 // Cases are positions in the member list above, so the two must change together.
                 switch (i) {
                   case 0: return r.string(d.version);
                   case 1: return r.string(d.path);
                   case 2: return r.string(d.hash);
                   default: return r.u32(d.min_manifest_schema);
                 }
               }) &&
      r.finish();
  if (!ok) return err(Error::invalid(r.error()));
  return d;
}

std::string serialize_launcher(const LauncherDescriptor& d) {
  std::string out = "{\"version\":";
  json::append_string(out, d.version);
  out += ",\"path\":";
  json::append_string(out, d.path);
  out += ",\"hash\":";
  json::append_string(out, d.hash);
  out += ",\"min_manifest_schema\":" + std::to_string(d.min_manifest_schema) + "}\n";
  return out;
}

std::optional<Version> parse_version(std::string_view text) {
  auto trim = [](std::string_view s) { return is_valid_utf8(s) ? trim_unicode(s) : s; };
  if (trim(text).empty()) return std::nullopt;
  // A missing minor or patch keeps its "0", but an empty piece after a dot replaces it and is
  // refused: "1" gives 1.0.0, "1." gives nothing.
  std::string_view pieces[3] = {"", "0", "0"};
  size_t taken = 0;
  size_t start = 0;
  // Stops after three pieces, so "1.2.3.x" reads as 1.2.3.
  while (taken < 3) {
    size_t dot = text.find('.', start);
    pieces[taken++] = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  Version v{};
  for (size_t i = 0; i < 3; ++i) {
    auto n = parse_u32(trim(pieces[i]), LeadingPlus::Allowed);
    if (!n) return std::nullopt;
    v[i] = *n;
  }
  return v;
}

bool is_plain_version(std::string_view version) {
  for (int part = 0; part < 3; ++part) {
    size_t dot = version.find('.');
    bool last = part == 2;
    if (last != (dot == std::string_view::npos) || !parse_u32(version.substr(0, dot))) return false;
    version.remove_prefix(last ? version.size() : dot + 1);
  }
  return true;
}

}  // namespace tavlo
