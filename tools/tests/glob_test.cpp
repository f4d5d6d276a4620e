// Glob patterns of the files a publisher marks install-once.
#include <gtest/gtest.h>

#include "tools/publish/glob.h"

namespace tavlo::publish {
namespace {

TEST(Glob, Matching) {
  struct Case {
    const char* pattern;
    const char* path;
    bool match;
  };
  const Case cases[] = {
      {"cfg/user.ini", "cfg/user.ini", true},      // literal
      {"cfg/user.ini", "cfg/User.ini", false},     // case-sensitive
      {"*.ini", "user.ini", true},                 // star within a name
      {"*.ini", "cfg/user.ini", false},            // star never crosses "/"
      {"cfg/*", "cfg/a/b.ini", false},             // nor does a trailing star
      {"**/*.ini", "user.ini", true},              // ** may be no folder at all
      {"**/*.ini", "a/b/c/user.ini", true},        // or many
      {"saves/**", "saves/slot1/data.sav", true},  // everything below a folder
      {"saves/**", "other/saves/x", false},        // anchored at the start
      {"a/**/z", "a/z", true},                     // ** in the middle, zero folders
      {"a/**/z", "a/b/c/z", true},                 // ** in the middle, many folders
      {"a/**/**/z", "a/b/z", true},                // runs of ** collapse
      {"?.txt", "é.txt", true},                    // ? takes one whole UTF-8 character
      {"?.txt", "ab.txt", false},                  // and only one
      {"*a*b", "xaxxbyb", true},                   // backtracking over several stars
      {"*a*b", "xaxxbyc", false},                  // no b at the end
      {"*", "", false},                            // a path needs a name
      {"data", "data/file", false},                // a folder name alone is not its files
  };
  for (const Case& c : cases) EXPECT_EQ(glob_match(c.pattern, c.path), c.match) << c.pattern << " vs " << c.path;
}

}  // namespace
}  // namespace tavlo::publish
