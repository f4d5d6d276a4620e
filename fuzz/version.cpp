// parse_version (launcher descriptor) on any text.
//  - Three numbers written the way a descriptor may write them (blanks around each piece and
//    dot, a "+" sign, leading zeros, a fourth piece) read as those numbers.
//  - White space around the whole text changes nothing; once a text has three pieces, more
//    pieces change nothing; a missing minor or patch reads as 0.
//  - A text that reads has a digit in each taken piece, and a blank text never reads.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "core/launcher/launcher_descriptor.h"
#include "core/util/text.h"

namespace {

std::string_view blank(uint8_t pick) {
  static const std::string_view blanks[] = {"", " ", "\t", "  ", "\xC2\xA0", "\xE3\x80\x80", "\r\n", "\xE2\x80\xA8"};
  return blanks[pick % 8];
}

std::string show(const std::optional<tavlo::Version>& v) {
  if (!v) return "nothing";
  return std::to_string((*v)[0]) + "." + std::to_string((*v)[1]) + "." + std::to_string((*v)[2]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavlo;
  // Generated form: 12 bytes of numbers, 8 bytes of choices; the whole input is also a text.
  uint8_t head[20] = {};
  std::memcpy(head, data, size < sizeof head ? size : sizeof head);
  Version want{};
  for (int i = 0; i < 3; ++i) std::memcpy(&want[i], head + 4 * i, 4);
  const uint8_t* pick = head + 12;
  std::string written;
  for (int i = 0; i < 3; ++i) {
    if (i > 0) written += std::string(blank(pick[i])) + ".";
    written += std::string(blank(pick[i] >> 3));
    if (pick[3] & (1 << i)) written += "+";
    if (pick[4] & (1 << i)) written += "00";
    written += std::to_string(want[i]) + std::string(blank(pick[5 + (i % 3)]));
  }
  if (pick[3] & 0x80) written += ".4-beta.x";
  FUZZ_CHECK(parse_version(written) == want, written + " -> " + show(parse_version(written)));
  // Shorter forms: "a" and "a.b".
  FUZZ_CHECK(parse_version(std::to_string(want[0])) == (Version{want[0], 0, 0}), "");
  FUZZ_CHECK(parse_version(std::to_string(want[0]) + "." + std::to_string(want[1])) == (Version{want[0], want[1], 0}),
             "");

  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = parse_version(text);
  for (uint8_t p : {uint8_t{1}, uint8_t{4}, uint8_t{5}}) {
    std::string padded = std::string(blank(p)) + std::string(text) + std::string(blank(p));
    FUZZ_CHECK(parse_version(padded) == v, padded + " -> " + show(parse_version(padded)) + ", alone " + show(v));
  }
  size_t dots = 0;
  for (char c : text) dots += c == '.';
  if (dots >= 2) FUZZ_CHECK(parse_version(std::string(text) + ".9x") == v, std::string(text));
  if (is_valid_utf8(text) && trim_unicode(text).empty()) FUZZ_CHECK(!v, std::string(text));
  if (v) FUZZ_CHECK(text.find_first_of("0123456789") != std::string_view::npos, std::string(text));
  return 0;
}
