#include "gui/picker.h"

#include "gui/texts.h"
#include "core/util/text.h"

namespace tavlo {

namespace {

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

std::string trim_install_path(std::string_view text) {
  // Text from the window is always valid UTF-8 (unpaired surrogates become U+FFFD); other
  // text is only trimmed of ASCII blanks.
  if (is_valid_utf8(text)) return std::string(trim_unicode(text));
  const char* blanks = " \t\n\v\f\r";
  size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  size_t last = text.find_last_not_of(blanks);
  return std::string(text.substr(first, last - first + 1));
}

PathCheck validate_install_path(std::string_view text) {
  const std::string t = trim_install_path(text);
  if (t.empty()) return PathCheck::Empty;
  const bool drive = t.size() >= 3 && is_ascii_letter(t[0]) && t[1] == ':' && (t[2] == '\\' || t[2] == '/');
  const bool network = t.size() >= 2 && t[0] == '\\' && t[1] == '\\';
  if (!drive && !network) return PathCheck::NotAbsolute;
  // Both forms start with two ASCII characters; the forbidden ones are ASCII, so a byte
  // scan sees exactly the characters (UTF-8 continuation bytes are never ASCII).
  if (t.find_first_of("\"*:<>?|", 2) != std::string::npos) return PathCheck::BadCharacter;
  return PathCheck::Valid;
}

const char* path_check_message(PathCheck check) {
  switch (check) {
    case PathCheck::Empty: return texts::PATH_EMPTY;
    case PathCheck::NotAbsolute: return texts::PATH_NOT_ABSOLUTE;
    case PathCheck::BadCharacter: return texts::PATH_BAD_CHARACTER;
    case PathCheck::Valid: break;
  }
  return "";
}

}  // namespace tavlo
