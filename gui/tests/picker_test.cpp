#include "gui/picker.h"

#include <gtest/gtest.h>

#include <string>

namespace tavlo {
namespace {

TEST(ValidateInstallPath, Table) {
  struct Row {
    std::string text;
    PathCheck want;
  };
  const Row rows[] = {
      {"C:\\Corvane", PathCheck::Valid},
      {"  C:\\Games\\Corvane \t", PathCheck::Valid},     // blanks around are trimmed
      {"C:/Games", PathCheck::Valid},                    // forward slash after the drive
      {"c:\\", PathCheck::Valid},                        // lower-case drive, root only
      {"\\\\server\\share\\Corvane", PathCheck::Valid},  // network form
      {"\\\\", PathCheck::Valid},                        // network form needs only its two backslashes
      {"D:\\Trò chơi\\Corvane", PathCheck::Valid},       // non-ASCII names
      {"C:\\Games.\\con\\ ", PathCheck::Valid},          // trailing dots, device names: not checked
      {"C:\\a\x01"
       "b",
       PathCheck::Valid},  // control characters: not checked
      {"\xe3\x80\x80"
       "C:\\Corvane\xc2\xa0",
       PathCheck::Valid},  // U+3000 and U+00A0 are white space
      {"", PathCheck::Empty},
      {" \t\r\n", PathCheck::Empty},                 // white space only
      {"\xe2\x80\x83", PathCheck::Empty},            // U+2003 only
      {"C:", PathCheck::NotAbsolute},                // too short
      {"C:Games", PathCheck::NotAbsolute},           // third character not a separator
      {"Games\\Corvane", PathCheck::NotAbsolute},    // relative
      {"/Games", PathCheck::NotAbsolute},            // rooted without a drive
      {"\\Games", PathCheck::NotAbsolute},           // one backslash only
      {"1:\\Games", PathCheck::NotAbsolute},         // drive must be a letter
      {"\xc3\x89:\\Games", PathCheck::NotAbsolute},  // drive must be an ASCII letter
      {"C:\\Games:1", PathCheck::BadCharacter},      // colon after the drive
      {"C:\\Game*", PathCheck::BadCharacter},
      {"C:\\a\"b", PathCheck::BadCharacter},
      {"C:\\a<b", PathCheck::BadCharacter},
      {"C:\\a>b", PathCheck::BadCharacter},
      {"C:\\a|b", PathCheck::BadCharacter},
      {"\\\\?\\C:\\Games", PathCheck::BadCharacter},  // the question mark lies after the first two
      {"C:/?", PathCheck::BadCharacter},              // third character onwards is examined
  };
  for (const Row& row : rows) EXPECT_EQ(validate_install_path(row.text), row.want) << row.text;
}

TEST(ValidateInstallPath, AcceptedTextIsTrimmedOnly) {
  EXPECT_EQ(trim_install_path("  C:\\Games\\Corvane  "), "C:\\Games\\Corvane");
  // Separators and a trailing separator are kept as typed.
  EXPECT_EQ(trim_install_path("\tC:/Games/\\ "), "C:/Games/\\");
  EXPECT_EQ(trim_install_path("\xe3\x80\x80"
                              "C:\\x"
                              "\xe2\x80\xaf"),
            "C:\\x");
}

TEST(ValidateInstallPath, Messages) {
  EXPECT_STREQ(path_check_message(PathCheck::Empty), "Vui lòng nhập đường dẫn cài đặt.");
  EXPECT_STREQ(path_check_message(PathCheck::NotAbsolute), "Đường dẫn phải là đường dẫn tuyệt đối, ví dụ C:\\Corvane");
  EXPECT_STREQ(path_check_message(PathCheck::BadCharacter), "Đường dẫn chứa ký tự không hợp lệ.");
  EXPECT_STREQ(path_check_message(PathCheck::Valid), "");
}

}  // namespace
}  // namespace tavlo
