// The launcher program and its descriptor, published beside the game.
#include <gtest/gtest.h>

#include <string>

#include "core/hash/hash.h"
#include "core/launcher/launcher_descriptor.h"
#include "tools/publish/launcher.h"
#include "tools/tests/publish_fixtures.h"

namespace tavlo::publish {
namespace {

TEST(Launcher, PublishesProgramAndDescriptor) {
  TempDir dir;
  // The explicit length 7 counts both zero bytes; without it the string would end at the first
  // one. They set 1.2.3 off as a complete string, which the version check needs to publish without
  // a warning.
  std::string program = std::string("MZ") + pattern(3000, 7) +
                        std::string(
                            "\0"
                            "1.2.3\0",
                            7);
  std::string exe = put(dir, "build/CorvaneDownloader.exe", program);
  auto r = publish_launcher(exe, dir.file("out"), "1.2.3");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->warnings.empty());

  auto descriptor = parse_launcher(get(dir, "out/launcher.json"));
  ASSERT_TRUE(descriptor) << descriptor.error().message;
  // The descriptor read back from disk must equal the one the call returned.
  EXPECT_EQ(*descriptor, r->descriptor);
  EXPECT_EQ(descriptor->version, "1.2.3");
  EXPECT_EQ(descriptor->path, "launcher/1.2.3/CorvaneDownloader.exe");
  EXPECT_EQ(descriptor->hash, hash_bytes(program).text());
  // If the file is missing, get() returns the error text in angle brackets, so the comparison
  // fails and shows why.
  EXPECT_EQ(get(dir, "out/launcher/1.2.3/CorvaneDownloader.exe"), program);

  // A newer version keeps the older program file for copies that read the old descriptor.
  std::string newer = program + std::string("1.3.0\0", 6);
  // Overwrites the same build path, so exe now names the newer program, which carries both version
  // strings.
  put(dir, "build/CorvaneDownloader.exe", newer);
  ASSERT_TRUE(publish_launcher(exe, dir.file("out"), "1.3.0"));
  EXPECT_EQ(get(dir, "out/launcher/1.2.3/CorvaneDownloader.exe"), program);
  EXPECT_EQ(parse_launcher(get(dir, "out/launcher.json"))->path, "launcher/1.3.0/CorvaneDownloader.exe");
  EXPECT_EQ(parse_launcher(get(dir, "out/launcher.json"))->hash, hash_bytes(newer).text());
}

TEST(Launcher, RefusesABuildThatDoesNotCarryItsVersion) {
  struct Case {
    std::string content;
    // Expected both from carries_version and as the success of a checked publish.
    bool carried;
  };
  // Literals are split after "\0" because an octal escape takes up to three digits: "\012.0.0"
  // would begin with a newline, not a zero byte and "12". The UTF-16LE text starts at odd offset
  // 1, so a match needs no even alignment.
  const Case cases[] = {
      {std::string("x\0"
                   "2.0.0\0y",
                   9),
       true},                             // narrow string
      {std::string("2.0.0\0", 6), true},  // at the very start
      {std::string("x2\0.\0"
                   "0\0.\0"
                   "0\0\0\0",
                   13),
       true},  // UTF-16LE string
      {std::string("\0"
                   "12.0.0\0",
                   8),
       false},  // only inside a longer version
      {std::string("\0"
                   "1.2.0.0\0",
                   9),
       false},                         // nor as the end of one
      {std::string("2.0.0x"), false},  // not terminated
      {"no version here", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.content));
    // A fresh folder for each case, so a descriptor published by an accepted case cannot be found
    // by a refused one.
    TempDir dir;
    EXPECT_EQ(carries_version(c.content, "2.0.0"), c.carried);
    std::string exe = put(dir, "p.exe", c.content);
    auto checked = publish_launcher(exe, dir.file("out"), "2.0.0");
    // Must stop on a mismatch, since the branches below read either the error or the value.
    ASSERT_EQ(checked.ok(), c.carried);
    if (!checked) {
      EXPECT_NE(checked.error().text().find("update again at every start"), std::string::npos);
      EXPECT_FALSE(fs::exists(dir.file("out/launcher.json")));
      // Without the check it is published, with the reason as a warning.
      auto unchecked = publish_launcher(exe, dir.file("out2"), "2.0.0", false);
      ASSERT_TRUE(unchecked) << unchecked.error().text();
      EXPECT_EQ(unchecked->warnings.size(), 1u);
    } else {
      EXPECT_TRUE(checked->warnings.empty());
    }
  }
}

TEST(Launcher, RefusesBadInput) {
  TempDir dir;
  std::string exe = put(dir, "p.exe", "MZ");
  for (const char* v : {"1.2", "1.2.3.4", "1.2.x", "v1.2.3", "1..3", " 1.2.3", "1.2.-3", "4294967296.0.0", ""})
    EXPECT_FALSE(publish_launcher(exe, dir.file("out"), v)) << v;
  // 4294967295 is 2^32 - 1, the largest unsigned 32-bit value; the 4294967296 in the list above is
  // one more.
  EXPECT_TRUE(is_plain_version("4294967295.0.0"));
  EXPECT_FALSE(publish_launcher(dir.file("missing.exe"), dir.file("out"), "1.2.3"));
  // Larger than one whole-object download: refused before it is read.
  {
    auto f = platform::File::open(dir.file("huge.exe"), platform::File::Mode::WriteTruncate);
    ASSERT_TRUE(f);
    // Sets the size to 16777217 bytes, one over the limit, without writing any content.
    ASSERT_TRUE(f->set_length(LAUNCHER_SIZE_LIMIT + 1));
  }
  auto huge = publish_launcher(dir.file("huge.exe"), dir.file("out"), "1.2.3");
  ASSERT_FALSE(huge);
  EXPECT_NE(huge.error().text().find("at most 16777216"), std::string::npos) << huge.error().text();
  // The refused calls above share this output folder, so one look covers them all.
  EXPECT_FALSE(fs::exists(dir.file("out/launcher.json")));
}

}  // namespace
}  // namespace tavlo::publish
