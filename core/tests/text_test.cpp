// The UTF-8 helpers that turn outside text into something safe to show.
#include <gtest/gtest.h>

#include "core/util/text.h"

namespace tavlo {
namespace {

const std::string FFFD = "\xEF\xBF\xBD";

TEST(DisplayText, OneReplacementPerMaximalSubpart) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},  // well formed
      {"a\xE2\x82", "a" + FFFD},  // three-byte sequence cut at the end
      {"\xF0\x9F\x98", FFFD},     // four-byte sequence cut at the end
      {"\xF0\x9F\x98"
       "b",
       FFFD + "b"},                                     // cut before an ASCII byte
      {"\xC3\x28", FFFD + "("},                         // the second byte is no continuation
      {"\xED\xA0\x80", FFFD + FFFD + FFFD},             // a surrogate: ED only allows 80-9F next
      {"\xE0\x80\x80", FFFD + FFFD + FFFD},             // overlong: E0 only allows A0-BF next
      {"\xC0\xAF", FFFD + FFFD},                        // C0 and C1 never start a sequence
      {"\xF4\x90\x80\x80", FFFD + FFFD + FFFD + FFFD},  // above U+10FFFF
      {"\xF4\x8F\xBF", FFFD},                           // cut start of U+10FFFF
      {"\xFF", FFFD},                                   // never valid
      {"\x80\x80", FFFD + FFFD},                        // stray continuation bytes, one each
      {"\xE2\x82\xE2\x82\xAC", FFFD + "\xE2\x82\xAC"},  // a cut sequence before a whole one
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_display_text(c.in), c.out) << testing::PrintToString(c.in);
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << testing::PrintToString(c.in);
  }
}

TEST(TerminalText, ControlCharactersAreEscaped) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain t\xE1\xBB\x87p", "plain t\xE1\xBB\x87p"},           // printable text untouched
      {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},  // ESC sequences and BEL
      {"a\tb", "a\tb"},                                           // tab stays
      {"a\r\nb\n", "a\\x0d\\x0ab\\x0a"},                          // line breaks too
      {std::string("n\0l", 3), "n\\x00l"},                        // NUL
      {"\x7f", "\\x7f"},                                          // DEL
      {"\xC2\x9B"
       "31m\xC2\x85\xC2\x9F\xC2\xA0",
       "\\x9b31m\\x85\\x9f\xC2\xA0"},        // C1 (not U+00A0)
      {"C:\\Games\\x1b", "C:\\Games\\x1b"},  // backslashes stay
      {"\x9b"
       "2J",
       FFFD + "2J"},       // a bare C1 byte is invalid UTF-8
      {"\xE2\x82", FFFD},  // as to_display_text
  };
  for (const auto& c : cases) EXPECT_EQ(to_terminal_text(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(FoldLineBreaks, EachBreakBecomesOneSpace) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"one line", "one line"}, {"a\r\nb", "a b"},      {"a\nb\rc", "a b c"},         {"a\n\nb", "a  b"},
      {"a\r\r\nb", "a  b"},     {"\r\nend\n", " end "}, {"tab\tstays", "tab\tstays"},
  };
  for (const auto& c : cases) EXPECT_EQ(fold_line_breaks(c.in), c.out) << testing::PrintToString(c.in);
}

}  // namespace
}  // namespace tavlo
