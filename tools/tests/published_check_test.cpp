// The check of a published folder: missing and wrong objects, the launcher, a manifest that
// cannot be read.
#include <gtest/gtest.h>

#include <string>

#include "tools/publish/published_check.h"
#include "tools/tests/publish_fixtures.h"

namespace tavlo::publish {
namespace {

// Publishes a generated tree into a temporary folder, damages the result and checks it again.
// Damaged objects and launchers come back inside a successful result, as entries in problems or as
// the launcher's own problem text. Only an absent or undecodable manifest makes the call itself
// fail.
TEST(CheckPublished, FindsMissingAndWrongObjects) {
  GameTree tree;
  std::string out = tree.dir.file("out");
  ASSERT_TRUE(publish(tree.src, out, options()));
  auto clean = check_published(out);
  ASSERT_TRUE(clean) << clean.error().text();
  EXPECT_TRUE(clean->problems.empty());
  EXPECT_EQ(clean->objects_checked, tree.files.size());
  EXPECT_FALSE(clean->launcher);

  fs::remove(tree.dir.file("out/static/cfg/user.ini"));
  put(tree.dir, "out/static/data/multiple.pak", "short");
  // A directory under the same name keeps the path present, so this must be told apart from a
  // missing object.
  fs::remove(tree.dir.file("out/static/empty.dat"));
  fs::create_directory(tree.dir.file("out/static/empty.dat"));
  // Same size, one byte changed (a damaged upload, or a build that wrote the file in place).
  std::string changed = tree.files.at("bin/Corvane.exe");
  // Flipping the low bit always gives a different byte, so only the hash can reveal this damage.
  changed[changed.size() / 2] ^= 1;
  put(tree.dir, "out/static/bin/Corvane.exe", changed);
  auto broken = check_published(out);
  ASSERT_TRUE(broken) << broken.error().text();
  std::vector<std::string> texts;
  for (const ObjectProblem& p : broken->problems) texts.push_back(p.text());
  // The comparison is ordered: problems come sorted by path, not in the order the damage was done
  // above.
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "wrong content: bin/Corvane.exe does not match its hash",
                       "missing: cfg/user.ini",
                       "wrong size: data/multiple.pak is 5 bytes, the manifest says 196608",
                       "not a file: empty.dat",
                   }));
}

TEST(CheckPublished, ChecksTheLauncherWhenPublished) {
  GameTree tree;
  std::string out = tree.dir.file("out");
  ASSERT_TRUE(publish(tree.src, out, options()));
  // The explicit length keeps the embedded NULs: 10 + 1 + 5 + 1 = 17 bytes. The literal is split
  // because "\01" would be read as one octal escape.
  std::string exe = put(tree.dir, "CorvaneDownloader.exe",
                        std::string("MZ program\0"
                                    "1.0.1\0",
                                    17));
  ASSERT_TRUE(publish_launcher(exe, out, "1.0.1"));
  auto ok = check_published(out);
  ASSERT_TRUE(ok && ok->launcher);
  EXPECT_EQ(ok->launcher->problem, "");

  // These 11 bytes also differ in length from the 17 published, yet the launcher's problem is
  // worded as a hash mismatch.
  put(tree.dir, "out/launcher/1.0.1/CorvaneDownloader.exe", "MZ tampered");
  auto bad = check_published(out);
  ASSERT_TRUE(bad && bad->launcher);
  EXPECT_NE(bad->launcher->problem.find("does not match its hash"), std::string::npos) << bad->launcher->problem;

  // Valid JSON without the other fields: the check still succeeds and reports it under launcher.
  put(tree.dir, "out/launcher.json", "{\"version\":\"1.0.1\"}");
  auto unreadable = check_published(out);
  ASSERT_TRUE(unreadable && unreadable->launcher);
  EXPECT_NE(unreadable->launcher->problem.find("missing field"), std::string::npos) << unreadable->launcher->problem;
}

TEST(CheckPublished, ReportsAnInvalidManifest) {
  TempDir dir;
  auto none = check_published(dir.path());
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().text().find("manifest.json.gz"), std::string::npos);
  put(dir, "manifest.json.gz", "not gzip");
  auto bad = check_published(dir.path());
  ASSERT_FALSE(bad);
  // rfind with position 0 matches only at the start, so this tests the prefix.
  EXPECT_EQ(bad.error().text().rfind("manifest I/O error", 0), 0u) << bad.error().text();
}

}  // namespace
}  // namespace tavlo::publish
