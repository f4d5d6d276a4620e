// The name rules of manifest paths: names Windows cannot store as written, and case folding as
// Windows compares names.
#include "core/manifest/path_rules.h"

#include <gtest/gtest.h>

#include <string>

namespace tavlo {
namespace {

TEST(Names, RefusedAndAccepted) {
  struct Case {
    std::string name;
    bool ok;
  };
  // clang-format off
  const Case cases[] = {
      {"Corvane.exe", true},                 // a plain name
      {".hidden", true},                     // a leading dot is fine on Windows
      {"console.log", true},                 // only the exact device names are reserved
      {"com10", true},                       // COM takes one digit
      {"tiếng việt", true},                  // UTF-8
      {"a:b", false},                        // the downloader's own rule (drive / stream separator)
      {"a\\b", false},                       // the downloader's own rule (Windows separator)
      {"a<b", false},                        // characters Windows cannot store: <
      {"a>b", false},                        // >
      {"a\"b", false},                       // "
      {"a|b", false},                        // |
      {"a?b", false},                        // ?
      {"a*b", false},                        // *
      {std::string("a\x01" "b"), false},     // control character
      {"a\x7f", false},                      // DEL
      {"name.", false},                      // trailing dot, dropped by Windows
      {"name ", false},                      // trailing space, dropped by Windows
      {"CON", false},                        // device names, any case, with or without extension
      {"nul.txt", false},                    // with an extension
      {"Aux .dat", false},                   // a space before the extension
      {"com1", false},                       // COM and a digit
      {"LPT9.log", false},                   // LPT and a digit, in capitals
      {"com\xC2\xB9", false},                // COM with superscript one
      {"conin$", false},                     // the console input device
      {"\xff\xfe", false},                   // not UTF-8
      {"..", false},                         // the folder above
      {".", false},                          // this folder
  };
  // clang-format on
  for (const Case& c : cases) EXPECT_EQ(check_windows_name(c.name).ok(), c.ok) << c.name;
  EXPECT_FALSE(entry_path_error("data/maps/a.pak"));
  EXPECT_TRUE(entry_path_error("data/nul/a.pak"));  // a reserved folder name
}

TEST(FoldNameCase, Table) {
  struct Case {
    std::string a, b;
    bool same;
  };
  const Case cases[] = {
      {"Data/X.PAK", "data/x.pak", true},
      {"Café Ñandú þ", "CAFÉ ÑANDÚ Þ", true},  // Latin-1
      {"ÿ", "Ÿ", true},                        // the one Latin-1 letter with its capital elsewhere
      {"÷", "×", false},                       // signs, not letters
      {"Đá Łódź ĳ ŉ", "đÁ ŁÓDŹ Ĳ ŉ", true},    // Latin Extended-A, both pairings
      {"Ž ž", "ž Ž", true},
      {"Tiếng Việt ơ ư ỹ", "TIẾNG VIỆT Ơ Ư Ỹ", true},  // Vietnamese
      {"Ḁ ẕ", "ḁ Ẕ", true},                            // Latin Extended Additional
      {"σοφία ς ώ ΰ", "ΣΟΦΊΑ Σ Ώ ΰ", true},            // Greek
      {"мир ёж џ", "МИР ЁЖ Џ", true},                  // Cyrillic
      {"ａｂｃ.pak", "ＡＢＣ.PAK", true},              // fullwidth Latin
      {"ճանապարհ", "ՃԱՆԱՊԱՐՀ", true},                  // Armenian
      {"ǆ ƀ ѡ ӑ", "Ǆ Ƀ Ѡ Ӑ", true},                    // Latin Extended-B, the other Cyrillic letters
      {"ⰰ ⲁ ꭰ ⓐ ⅰ", "Ⰰ Ⲁ Ꭰ Ⓐ Ⅰ", true},      // Glagolitic, Coptic, Cherokee, circled, Roman numerals
      {"ß", "SS", false},
      {"ı", "I", false},
      {"i", "İ", false},
      {"µ", "Μ", false},                                // micro sign, Greek capital mu
      {"\xF0\x90\x90\xA8", "\xF0\x90\x90\x80", false},  // Deseret: Windows folds UTF-16 units only
      {"é", "e", false},                                // accents are not dropped
                                                        // clang-format off
      {"\xff" "a", "\xff" "A", true},  // bytes that are not UTF-8 are kept
      {"\xC3" "a", "\xC3" "A", true},  // a lead byte without its continuation
                                                        // clang-format on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_EQ(fold_name_case(c.a) == fold_name_case(c.b), c.same);
    EXPECT_EQ(fold_name_case(c.a).size(), c.a.size());  // these characters keep their length
  }
  EXPECT_EQ(fold_name_case("Tiếng Việt/a.PAK"), "TIẾNG VIỆT/A.PAK");
  EXPECT_EQ(fold_name_case("ɐ ⱥ"), "Ɐ Ⱥ");  // pairs of different lengths in bytes
}

}  // namespace
}  // namespace tavlo
