// The settings file "tavlo.ini": the lenient reader, the exact text the writer produces,
// and the atomic save that keeps its temporary file when the rename fails.
#include "app/settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace tavlo {
namespace {

using namespace std::string_literals;

// Checks the settings text in both directions: parse_settings and format_settings work on strings
// alone, load_settings and save_settings on real files in a temporary folder that each file test
// makes for itself. Parsing has no failure result, so a bad line just leaves the value as it was;
// loading can fail, and the tests separate a missing file, which gives defaults, from one that
// exists but cannot be used. Saving is checked through the other functions: its bytes must equal
// what format_settings returns, and load_settings must give the same Settings back.
struct Case {
  const char* what;
  std::string text;
  // Unset when the text gives no directory; an empty value in the file counts as none too, never
  // as an empty string.
  std::optional<std::string> save_directory;
  // 16 is also the default, so a row expecting 16 shows that a line was ignored only where its
  // text holds some other number.
  uint32_t max_workers;
};

// Section headers carry no meaning to the reader: a key counts before any header and under [Other]
// as well. A byte-order mark sticks to whatever follows it, so a key on the first line is no
// longer recognised while the lines after it still count; in front of a header it does no harm.
TEST(ParseSettings, Table) {
  const std::optional<std::string> none;
  // The row with 4294967297 is 2^32 + 1: cut to 32 bits it would become 1, a valid count, so the
  // expected 16 proves that the range is checked on the full number. In the no-break space row the
  // literal is split before the 7 because a hex escape takes in every hex digit after it, and
  // \xA07 would be one escape.
  const Case cases[] = {
      {"empty text", "", none, 16},
      {"written form", "[Settings]\r\nSaveDirectory=D:\\Games\\Corvane\r\nMaxWorkers=8\r\n", "D:\\Games\\Corvane", 8},
      // MaxWorkers: only 1..64 in plain decimal counts
      {"workers 0", "MaxWorkers=0", none, 16},
      {"workers 65", "MaxWorkers=65", none, 16},
      {"workers -3", "MaxWorkers=-3", none, 16},
      {"workers abc", "MaxWorkers=abc", none, 16},
      {"workers 8x", "MaxWorkers=8x", none, 16},
      {"workers +8", "MaxWorkers=+8", none, 8},
      {"workers 1", "MaxWorkers=1", none, 1},
      {"workers 64, lower-case key, spaces around =", "maxworkers = 64", none, 64},
      {"workers 0064", "MaxWorkers=0064", none, 64},
      {"workers ++8", "MaxWorkers=++8", none, 16},
      {"workers + alone", "MaxWorkers=+", none, 16},
      {"workers empty", "MaxWorkers=", none, 16},
      {"workers 8 8", "MaxWorkers=8 8", none, 16},
      {"workers 8.0", "MaxWorkers=8.0", none, 16},
      {"workers above u32", "MaxWorkers=4294967297", none, 16},
      {"workers far above u32", "MaxWorkers=99999999999999999999999", none, 16},
      {"invalid value keeps an earlier valid one", "MaxWorkers=8\nMaxWorkers=0\nMaxWorkers=x", none, 8},
      {"later valid value overrides", "MaxWorkers=8\nMaxWorkers=12", none, 12},
      // SaveDirectory
      {"empty directory", "[Settings]\r\nSaveDirectory=\r\nMaxWorkers=16\r\n", none, 16},
      {"empty directory keeps an earlier one", "SaveDirectory=C:\\A\nSaveDirectory=", "C:\\A", 16},
      {"later directory overrides", "SaveDirectory=C:\\A\nSaveDirectory=C:\\B", "C:\\B", 16},
      {"key in capitals before any section", "SAVEDIRECTORY=C:\\X\n[Settings]\n", "C:\\X", 16},
      {"key in another section", "[Other]\nSaveDirectory=C:\\Y", "C:\\Y", 16},
      {"value holding =", "SaveDirectory=C:\\a=b=c", "C:\\a=b=c", 16},
      {"value trimmed, inner spaces kept", "SaveDirectory =   C:\\Program Files\\Corvane  \t",
       "C:\\Program Files\\Corvane", 16},
      {"quotes are part of the path", "SaveDirectory=\"C:\\Q\"", "\"C:\\Q\"", 16},
      {"UTF-8 path", "SaveDirectory=D:\\Tr\xC3\xB2 ch\xC6\xA1i", "D:\\Tr\xC3\xB2 ch\xC6\xA1i", 16},
      // comments, sections, lines without a key
      {"; comment, indented", "   ;SaveDirectory=C:\\no", none, 16},
      {"# comment", "# MaxWorkers=4", none, 16},
      {"section header with a key in it", "[SaveDirectory=C:\\no]", none, 16},
      {"line without =", "SaveDirectory C:\\no\nMaxWorkers", none, 16},
      {"empty key", "=C:\\no\n  = 4", none, 16},
      {"other keys ignored", "Language=vi\nSave Directory=C:\\no\nMaxWorkerz=4", none, 16},
      // line ends: LF splits, a CR right before LF goes; a lone CR does not split
      {"LF only", "SaveDirectory=C:\\L\nMaxWorkers=5\n", "C:\\L", 5},
      {"CR LF", "SaveDirectory=C:\\L\r\nMaxWorkers=5\r\n", "C:\\L", 5},
      {"CR only: one line", "[Settings]\rSaveDirectory=C:\\L\rMaxWorkers=5\r", none, 16},
      {"CR only after a key: value unreadable", "MaxWorkers=5\rSaveDirectory=C:\\L", none, 16},
      {"no final line end", "MaxWorkers=5", none, 5},
      // Unicode white space is trimmed around keys and values
      {"no-break and ideographic spaces",
       "\xC2\xA0MaxWorkers\xE3\x80\x80=\xC2\xA0"
       "7\xE2\x80\x83",
       none, 7},
      {"tabs", "\tMaxWorkers\t=\t9\t", none, 9},
      // a byte-order mark is not white space
      {"BOM before a key", "\xEF\xBB\xBFSaveDirectory=C:\\B\r\nMaxWorkers=4\r\n", none, 4},
      {"BOM before a section", "\xEF\xBB\xBF[Settings]\r\nSaveDirectory=C:\\B\r\n", "C:\\B", 16},
  };
  for (const Case& c : cases) {
    Settings s = parse_settings(c.text);
    // EXPECT rather than ASSERT, so one failing row does not hide the rows after it; the row's
    // name is printed because the loop gives every failure the same source line.
    EXPECT_EQ(s.save_directory, c.save_directory) << c.what;
    EXPECT_EQ(s.max_workers, c.max_workers) << c.what;
  }
}

// The suffixes are binary and their case does not matter: 800k is 800 * 1024 = 819200, and 5M is 5
// * 1048576 = 5242880. Zero is both the default and a valid value, so MaxSpeed=0 clears an earlier
// 5M, whereas the unreadable -1 leaves it standing.
TEST(ParseSettings, MaxSpeed) {
  const std::pair<const char*, uint64_t> cases[] = {
      {"", 0},
      {"MaxSpeed=5M", 5 * 1048576},
      {"maxspeed = 800k", 800 * 1024},
      {"MaxSpeed=1500", 1500},
      {"MaxSpeed=fast", 0},
      {"MaxSpeed=5M\nMaxSpeed=-1", 5 * 1048576},  // an unreadable value keeps an earlier one
      {"MaxSpeed=5M\nMaxSpeed=0", 0},             // 0: no cap
  };
  for (const auto& [text, rate] : cases) EXPECT_EQ(parse_settings(text).max_speed, rate) << text;
}

// The writer turns the plain number back into a suffix, so 819200 comes out as 800K. 5242880 would
// also be 5120K, but it has to come out as 5M for a line typed by hand to stay as it was.
TEST(FormatSettings, MaxSpeedIsWrittenOnlyWhenSetAndReadsBack) {
  Settings s;
  s.save_directory = "C:\\G";
  s.max_speed = 800 * 1024;
  EXPECT_EQ(format_settings(s), "[Settings]\r\nSaveDirectory=C:\\G\r\nMaxWorkers=16\r\nMaxSpeed=800K\r\n");
  EXPECT_EQ(parse_settings(format_settings(s)), s);
  // A player's own line survives the program's next write of the file.
  Settings by_hand = parse_settings("[Settings]\r\nSaveDirectory=C:\\G\r\nMaxWorkers=16\r\nMaxSpeed=5M\r\n");
  by_hand.save_directory = "D:\\H";
  // The line ends on both sides of the search text pin the whole line, so a longer value such as
  // 15M or 5MB would not match.
  EXPECT_NE(format_settings(by_hand).find("\r\nMaxSpeed=5M\r\n"), std::string::npos);
}

TEST(FormatSettings, ExactText) {
  Settings s;
  s.save_directory = "D:\\Tr\xC3\xB2 ch\xC6\xA1i\\Corvane";
  s.max_workers = 8;
  EXPECT_EQ(format_settings(s), "[Settings]\r\nSaveDirectory=D:\\Tr\xC3\xB2 ch\xC6\xA1i\\Corvane\r\nMaxWorkers=8\r\n");
  // Unset values are still written, apart from the speed: the directory key stays with nothing
  // after it, which the reader takes as unset again.
  EXPECT_EQ(format_settings(Settings{}), "[Settings]\r\nSaveDirectory=\r\nMaxWorkers=16\r\n");
  // A path that is not valid UTF-8 is written in its display form.
  s.save_directory =
      "C:\\a\xFF"
      "b";
  // The byte FF can't occur in UTF-8 and becomes EF BF BD, the replacement character U+FFFD. The
  // literals are split before the b because b is a hex digit and would join the escape.
  EXPECT_EQ(format_settings(s),
            "[Settings]\r\nSaveDirectory=C:\\a\xEF\xBF\xBD"
            "b\r\nMaxWorkers=8\r\n");
}

TEST(LoadSettings, MissingFileGivesDefaults) {
  testing::TempDir dir;
  auto s = load_settings(dir.file("tavlo.ini"));
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(*s, Settings{});
  // Windows reports a missing folder with a different error code than a missing file; both have to
  // count as no settings yet.
  auto deeper = load_settings(dir.file("no/such/folder/tavlo.ini"));
  ASSERT_TRUE(deeper) << deeper.error().text();
  EXPECT_EQ(*deeper, Settings{});
}

TEST(LoadSettings, ReadsTheFile) {
  testing::TempDir dir;
  std::string path = dir.write("tavlo.ini", "[Settings]\r\nSaveDirectory=E:\\C\r\nMaxWorkers=3\r\n");
  auto s = load_settings(path);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->save_directory, "E:\\C");
  EXPECT_EQ(s->max_workers, 3u);
}

TEST(LoadSettings, Utf16FileIsAnError) {
  testing::TempDir dir;
  std::string utf16;
  utf16 += "\xFF\xFE"s;
  // Each ASCII character becomes its own byte followed by a zero byte, which is UTF-16 in
  // little-endian order, matching the mark FF FE in front.
  for (char c : std::string("[Settings]\r\nMaxWorkers=4\r\n")) {
    utf16 += c;
    utf16 += '\0';
  }
  auto s = load_settings(dir.write("tavlo.ini", utf16));
  ASSERT_FALSE(s);
  // The not-found kind stands for an absent file, which loads as defaults, so an existing file in
  // the wrong encoding must report another kind.
  EXPECT_FALSE(s.error().is_not_found());
  EXPECT_FALSE(s.error().text().empty());
}

TEST(LoadSettings, InvalidUtf8AnywhereIsAnError) {
  testing::TempDir dir;
  // Even inside a comment line.
  auto s = load_settings(dir.write("tavlo.ini", "; caf\xE9\r\nMaxWorkers=4\r\n"));
  // The encoding is checked over the whole file before lines matter: E9 opens a three-byte
  // sequence, and the CR after it cannot continue one. The reader alone would have skipped this
  // comment line.
  EXPECT_FALSE(s);
}

TEST(LoadSettings, UnreadableFileIsAnError) {
  testing::TempDir dir;
  // A folder under the file's name exists but cannot be read as a file, which forces a read error
  // without relying on permissions.
  ASSERT_TRUE(platform::create_dirs(dir.file("tavlo.ini")));
  auto s = load_settings(dir.file("tavlo.ini"));
  ASSERT_FALSE(s);
  EXPECT_FALSE(s.error().is_not_found());
}

// Sorted because a directory listing comes in no fixed order. A failed listing is reported and
// gives an empty list; ASSERT can't be used here, since it returns without a value.
std::vector<std::string> names_in(const std::string& dir) {
  auto names = platform::list_dir(dir);
  EXPECT_TRUE(names) << names.error().text();
  std::vector<std::string> out = names ? *names : std::vector<std::string>{};
  std::sort(out.begin(), out.end());
  return out;
}

TEST(SaveSettings, WritesExactBytesAndRoundTrips) {
  testing::TempDir dir;
  std::string path = dir.file("tavlo.ini");
  Settings s;
  // The = inside the path makes the round trip depend on the reader splitting at the first = only.
  s.save_directory = "D:\\Tr\xC3\xB2 ch\xC6\xA1i\\a=b";
  s.max_workers = 64;
  ASSERT_TRUE(save_settings(s, path));
  EXPECT_EQ(dir.read("tavlo.ini"), format_settings(s));
  auto back = load_settings(path);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, s);
  // Replaces an existing file; no temporary file stays.
  s.save_directory.reset();
  // The second text is shorter than the first, so bytes left over from the old file would show in
  // the exact comparison below.
  s.max_workers = 1;
  ASSERT_TRUE(save_settings(s, path));
  EXPECT_EQ(dir.read("tavlo.ini"), "[Settings]\r\nSaveDirectory=\r\nMaxWorkers=1\r\n");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"tavlo.ini"});
  back = load_settings(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
}

TEST(SaveSettings, FailedRenameKeepsTheTempFile) {
  // The target is a folder with something in it, so the rename over it fails.
  testing::TempDir dir;
  dir.write("tavlo.ini/keep", "x");
  Settings s;
  s.save_directory = "C:\\G";
  auto saved = save_settings(s, dir.file("tavlo.ini"));
  ASSERT_FALSE(saved);
  EXPECT_FALSE(saved.error().text().empty());
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"tavlo.ini", "tavlo.ini.tmp"}));
  // The temporary file already holds the complete text when the rename is tried, so the player's
  // choice can still be found there after the failure.
  EXPECT_EQ(dir.read("tavlo.ini.tmp"), format_settings(s));
  EXPECT_EQ(dir.read("tavlo.ini/keep"), "x");
}

TEST(SaveSettings, FailureBeforeTheRenameReturnsTheError) {
  testing::TempDir dir;
  auto saved = save_settings(Settings{}, dir.file("missing/tavlo.ini"));
  ASSERT_FALSE(saved);
  // Saving does not create the parent folder. Unlike loading, it hands the not-found error on to
  // the caller.
  EXPECT_TRUE(saved.error().is_not_found());
  EXPECT_TRUE(names_in(dir.path()).empty());
}

// With tavlo.ini, adding .tmp and replacing the extension give the same name; only a name such as
// custom.cfg tells them apart, giving custom.ini.tmp and not custom.cfg.tmp.
TEST(SaveSettings, TempNameReplacesTheExtension) {
  // A settings file under another name: its extension becomes "ini.tmp".
  testing::TempDir dir;
  dir.write("custom.cfg/keep", "x");  // make the rename fail so that the temporary file stays
  ASSERT_FALSE(save_settings(Settings{}, dir.file("custom.cfg")));
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"custom.cfg", "custom.ini.tmp"}));
}

}  // namespace
}  // namespace tavlo
