// validate_install_path (folder picker) on any text.
//  - White space around the text changes nothing (Unicode white space for valid UTF-8, ASCII
//    blanks otherwise), and the trimmed text gives the same answer as the text.
//  - Valid: a drive form ("X:\" or "X:/") or a network form ("\\"), and none of " * : < > ? |
//    after the first two characters. Inserting one of those anywhere after the form's own
//    characters makes any absolute path a BadCharacter; appending a plain folder name keeps a Valid path Valid.
//  - Empty exactly when nothing but white space was typed.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "gui/picker.h"
#include "core/util/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavlo;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const PathCheck got = validate_install_path(text);
  const std::string t = trim_install_path(text);
  const auto show = [&](PathCheck c) { return std::string(text) + " -> " + std::to_string(static_cast<int>(c)); };

  FUZZ_CHECK(validate_install_path(t) == got, show(got));
  const bool valid_utf8 = is_valid_utf8(text);
  for (std::string_view pad : {" ", "\t\r\n", "\xE3\x80\x80", "\xC2\xA0"}) {
    if (!valid_utf8 && static_cast<unsigned char>(pad[0]) >= 0x80) continue;
    std::string padded = std::string(pad) + std::string(text) + std::string(pad);
    FUZZ_CHECK(validate_install_path(padded) == got, show(validate_install_path(padded)));
  }
  FUZZ_CHECK((got == PathCheck::Empty) == t.empty(), show(got));

  const bool drive =
      t.size() >= 3 && ((t[0] | 0x20) >= 'a' && (t[0] | 0x20) <= 'z') && t[1] == ':' && (t[2] == '\\' || t[2] == '/');
  const bool network = t.size() >= 2 && t[0] == '\\' && t[1] == '\\';
  if (got == PathCheck::Valid) {
    FUZZ_CHECK(drive || network, show(got));
    FUZZ_CHECK(t.find_first_of("\"*:<>?|", 2) == std::string::npos, show(got));
    FUZZ_CHECK(validate_install_path(t + "\\Corvane Tr\xC3\xB2 ch\xC6\xA1i") == PathCheck::Valid, show(got));
  }
  if (got == PathCheck::NotAbsolute) FUZZ_CHECK(!drive && !network && !t.empty(), show(got));
  if (got == PathCheck::Valid || got == PathCheck::BadCharacter) {
    // After the form's own characters ("X:\" or "\\"), anywhere up to the end.
    const size_t lo = drive ? 3 : 2;
    const size_t at = lo + size % (t.size() - lo + 1);
    for (char bad : std::string_view("\"*:<>?|")) {
      std::string worse = t.substr(0, at) + bad + t.substr(at);
      FUZZ_CHECK(validate_install_path(worse) == PathCheck::BadCharacter, show(validate_install_path(worse)));
    }
  }
  FUZZ_CHECK(std::string_view(path_check_message(got)).empty() == (got == PathCheck::Valid), show(got));
  return 0;
}
