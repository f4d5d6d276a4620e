#include "publish/names.h"

#include <array>

#include "manifest/manifest.h"
#include "util/text.h"

namespace tavlo::publish {

namespace {

bool is_device_name(std::string_view segment) {
  // The device part is what precedes the first dot, with trailing spaces ignored.
  std::string_view base = segment.substr(0, segment.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  std::string b = fold_case(base);
  static constexpr std::array<std::string_view, 6> plain = {"con", "prn", "aux", "nul", "conin$", "conout$"};
  for (std::string_view p : plain)
    if (b == p) return true;
  if (b.size() >= 4 && (b.starts_with("com") || b.starts_with("lpt"))) {
    std::string_view digit = std::string_view(b).substr(3);
    // A decimal digit, or the superscript one, two or three that Windows also reserves.
    if (digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9') return true;
    if (digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3") return true;
  }
  return false;
}

}  // namespace

std::string fold_case(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::optional<std::string> name_problem(std::string_view segment) {
  if (segment.empty()) return "is empty";
  if (!is_valid_utf8(segment)) return "is not valid UTF-8";
  if (segment == "." || segment == "..") return "is a relative folder name";
  for (char c : segment) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return "contains a control character";
    if (std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos)
      return std::string("contains \"") + c + "\", which Windows file names cannot hold";
  }
  if (segment.back() == '.' || segment.back() == ' ') return "ends with a dot or a space, which Windows drops";
  if (is_device_name(segment)) return "is a reserved Windows device name";
  return std::nullopt;
}

std::optional<std::string> path_problem(std::string_view path) {
  if (!path_stays_inside(path)) return std::string("leaves the install folder, so the downloader refuses it");
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (auto why = name_problem(path.substr(i, j - i)))
      return "name \"" + to_display_text(path.substr(i, j - i)) + "\" " + *why;
    i = j + 1;
  }
  return std::nullopt;
}

}  // namespace tavlo::publish
