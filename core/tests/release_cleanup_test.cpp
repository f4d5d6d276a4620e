// What a release leaves behind: which listed files a new manifest drops, how a path stands in
// the folder, what removal takes and what it leaves, and what stands in the way of a new
// shape of the folder. Real files in a scratch folder.
#include "core/engine/release_cleanup.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <algorithm>
#include <string>
#include <vector>

#include "core/platform/platform.h"
#include "core/state/release_files.h"
#include "tests/support/temp_dir.h"

namespace tavlo {
namespace {

using testing::TempDir;

Manifest manifest_of(std::vector<std::pair<std::string, Policy>> files) {
  Manifest m;
  m.chunk_size = 4;
  for (auto& [path, policy] : files) {
    FileEntry e;
    e.path = path;
    e.policy = policy;
    m.files.push_back(e);
  }
  return m;
}

bool exists(const std::string& path) { return platform::entry_kind(path).ok(); }

TEST(ReleaseCleanup, TakeInAddsReplacePathsAndForgetsInstallOnceOnes) {
  const Manifest m = manifest_of(
      {{"b.pak", Policy::Replace}, {"settings.ini", Policy::InstallOnce}, {"Saves/Slot.dat", Policy::InstallOnce}});
  // A path listed before that the new release makes install-once is the player's from now on,
  // also when only its letter case differs.
  EXPECT_EQ(take_in_release({"a.pak", "settings.ini", "saves/slot.dat", "b.pak"}, m),
            (std::vector<std::string>{"a.pak", "b.pak"}));
}

TEST(ReleaseCleanup, DroppedPathsAreTheListedOnesTheManifestNoLongerNames) {
  const Manifest m = manifest_of({{"Data/Level.pak", Policy::Replace}, {"cfg/user.ini", Policy::InstallOnce}});
  struct Row {
    const char* listed;
    bool dropped;
  } rows[] = {
      {"Data/Level.pak", false},   // still listed
      {"data/level.PAK", false},   // the same file where letter case does not matter
      {"Data//Level.pak", false},  // the same path spelled with an empty segment
      {"cfg/user.ini", false},     // listed again, as install-once
      {"Data/Old.pak", true},      // gone from the release
      {"Data", true},              // was a file; the new release only has a folder there
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.listed);
    EXPECT_EQ(dropped_paths({r.listed}, m).size(), r.dropped ? 1u : 0u);
  }
}

// A path, or its staging file beside it (the path checked as a manifest path is).
TEST(ReleaseCleanup, StandingOfAPathOrOfItsStagingFile) {
  TempDir root;
  TempDir outside;
  root.write("data/a.pak", "a");
  root.write("data/c.pak.tavlo-part", "c");
  root.write("file", "f");
  outside.write("x.pak", "x");
  outside.write("x.pak.tavlo-part", "x");
#ifndef _WIN32  // links need a privilege on Windows: the rows about them are left out there
  ASSERT_EQ(::symlink(outside.path().c_str(), root.file("linked").c_str()), 0);
  ASSERT_EQ(::symlink(outside.file("x.pak").c_str(), root.file("data/link.pak").c_str()), 0);
#endif
  struct Row {
    const char* path;
    bool staging;  // staging_standing_of instead of standing_of
    Standing standing;
  } rows[] = {
      {"data/a.pak", false, Standing::File},
      {"data//a.pak", false, Standing::File},
      {"data/missing.pak", false, Standing::Absent},
      {"missing/a.pak", false, Standing::Absent},
      {"file/below", false, Standing::Absent},       // a file where the folder would be
      {"data", false, Standing::NotAFile},           // a folder
      {"linked/x.pak", false, Standing::NotAFile},   // reached through a link
      {"data/link.pak", false, Standing::NotAFile},  // a link itself
      {"../x.pak", false, Standing::NotAFile},       // never a path outside the folder
      {"tavlo-state.json", false, Standing::NotAFile},
      {"data/c.pak", true, Standing::File},
      {"data/a.pak", true, Standing::Absent},  // the file, no staging file beside it
      {"file/below", true, Standing::Absent},
      {"linked/x.pak", true, Standing::NotAFile},
      {"../x.pak", true, Standing::NotAFile},
      {"data/c.pak.tavlo-part", true, Standing::NotAFile},  // no manifest path ends so
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.path);
#ifdef _WIN32
    if (std::string(r.path).find("link") != std::string::npos) continue;
#endif
    EXPECT_EQ(r.staging ? staging_standing_of(root.path(), r.path) : standing_of(root.path(), r.path), r.standing);
  }
}

TEST(ReleaseCleanup, RemovalTakesListedFilesAndTheFoldersItEmptiedOnly) {
  TempDir root;
  TempDir outside;
  root.write("maps/old/a.map", "a");
  root.write("maps/old/b.map", "b");
  root.write("maps/keep.map", "k");
  root.write("locale/af/strings.txt", "s");
  root.write("locale/af/mine.txt", "the player's");
  outside.write("x.pak", "x");
#ifndef _WIN32  // on Windows "mods/x.pak" is simply not there
  ASSERT_EQ(::symlink(outside.path().c_str(), root.file("mods").c_str()), 0);
#endif

  auto settled = remove_dropped(
      root.path(), {"maps/old/a.map", "maps/old/b.map", "locale/af/strings.txt", "mods/x.pak", "gone.pak"});
  std::sort(settled.begin(), settled.end());
  // Every one is settled: removed, not there, or not a file to remove.
  EXPECT_EQ(settled.size(), 5u);
  EXPECT_FALSE(exists(root.file("maps/old")));
  EXPECT_TRUE(exists(root.file("maps/keep.map")));
  EXPECT_FALSE(exists(root.file("locale/af/strings.txt")));
  EXPECT_TRUE(exists(root.file("locale/af/mine.txt")));
  EXPECT_TRUE(exists(outside.file("x.pak")));
  EXPECT_TRUE(exists(root.path()));

  // A list that held them forgets the settled paths only.
  const std::string list = root.file(RELEASE_FILES_FILE_NAME);
  ASSERT_TRUE(save_release_files(list, {"gone.pak", "keep/this", "maps/old/a.map"}));
  forget_release_files(list, settled);
  EXPECT_EQ(*load_release_files(list), (std::vector<std::string>{"keep/this"}));
}

TEST(ReleaseCleanup, RemovalEmptiesFoldersUpToTheInstallFolderNeverIncludingIt) {
  TempDir root;
  root.write("only.pak", "x");
  root.write("a/b/c/deep.pak", "x");
  EXPECT_EQ(remove_dropped(root.path(), {"only.pak", "a/b/c/deep.pak"}).size(), 2u);
  EXPECT_FALSE(exists(root.file("a")));
  EXPECT_TRUE(exists(root.path()));
}

TEST(ReleaseCleanup, ObstaclesOfANewShape) {
  struct Row {
    const char* what;
    std::vector<std::string> on_disk;  // files below the folder
    std::vector<std::string> listed;
    std::vector<std::string> entries;
    std::vector<std::string> files;  // obstacles found, or
    std::vector<std::string> folders;
    const char* blocked_by;  // the blocker
  } rows[] = {
      {"a file became a folder", {"data/cfg"}, {"data/cfg"}, {"data/cfg/x"}, {"data/cfg"}, {}, nullptr},
      {"a folder became a file",
       {"data/cfg/x", "data/cfg/y/z"},
       {"data/cfg/x", "data/cfg/y/z"},
       {"data/cfg"},
       {},
       {"data/cfg"},
       nullptr},
      {"an unlisted file where a folder goes", {"data/cfg"}, {}, {"data/cfg/x"}, {}, {}, "data/cfg"},
      {"the player's file in a folder where a file goes",
       {"data/cfg/x", "data/cfg/mine"},
       {"data/cfg/x"},
       {"data/cfg"},
       {},
       {},
       "data/cfg/mine"},
      {"nothing in the way", {"data/a"}, {"data/a"}, {"data/a", "data/b/c"}, {}, {}, nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    TempDir root;
    for (const std::string& f : r.on_disk) root.write(f, "x");
    std::vector<std::pair<std::string, Policy>> entries;
    for (const std::string& e : r.entries) entries.emplace_back(e, Policy::Replace);
    auto found = find_obstacles(root.path(), manifest_of(entries), r.listed);
    if (r.blocked_by) {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error().obstacle, r.blocked_by);
      continue;
    }
    ASSERT_TRUE(found) << found.error().obstacle;
    EXPECT_EQ(found->files, r.files);
    EXPECT_EQ(found->folders, r.folders);
    ASSERT_TRUE(clear_obstacles(root.path(), *found));
    for (const std::string& f : r.files) EXPECT_FALSE(exists(root.file(f)));
    for (const std::string& f : r.folders) EXPECT_FALSE(exists(root.file(f)));
  }
}

TEST(ReleaseCleanup, ListFileKeepsSortedPathsAndToleratesDamage) {
  TempDir dir;
  const std::string list = dir.file(RELEASE_FILES_FILE_NAME);
  EXPECT_TRUE(load_release_files(list)->empty());  // none yet
  ASSERT_TRUE(save_release_files(list, {"a", "b/\"c\""}));
  EXPECT_EQ(*load_release_files(list), (std::vector<std::string>{"a", "b/\"c\""}));
  dir.write(RELEASE_FILES_FILE_NAME, "{\"schema\":1,\"files\":[\"a\"");  // cut off
  EXPECT_TRUE(load_release_files(list)->empty());
}

TEST(ReleaseCleanup, ListFileTakesExactlyItsRoom) {
  TempDir dir;
  const std::string list = dir.file(RELEASE_FILES_FILE_NAME);
  // Members in any order, unknown ones skipped; the paths are counted before they are read.
  dir.write(RELEASE_FILES_FILE_NAME, R"({"files":["c","a","b"],"note":[1,2,3,4],"schema":1})");
  auto loaded = load_release_files(list);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(loaded->capacity(), 3u);
  // Files that are no list, or a list of something else, are damage as before.
  for (const char* damaged :
       {R"({"schema":1,"files":"a"})", R"({"schema":1,"files":[1]})", R"({"schema":2,"files":[]})"}) {
    dir.write(RELEASE_FILES_FILE_NAME, damaged);
    EXPECT_TRUE(load_release_files(list)->empty()) << damaged;
  }
}

}  // namespace
}  // namespace tavlo
