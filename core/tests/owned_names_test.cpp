// Every name the program owns, its exact text (installs and servers out there hold files by
// these names, so none may drift) and what is decided from it: which manifest paths the
// path rules refuse for colliding with the downloader's own files, and which they let through.
#include "core/util/owned_names.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/manifest/path_rules.h"
#include "core/platform/platform.h"
#include "core/state/state.h"

namespace tavlo {
namespace {

using Kind = ManifestError::Kind;

// A manifest path made from an owned name, and whether a manifest may use it.
struct Use {
  std::string path;
  bool allowed;
};

struct OwnedName {
  const char* name;       // the constant
  std::string_view text;  // what it must spell
  bool suffix;            // appended to another name rather than a name of its own
  std::vector<Use> uses;
};

std::string upper(std::string_view s) { return fold_name_case(s); }

// The name of the progress file's temporary copy, as a save makes it.
std::string state_copy() { return platform::file_name_of(state_temp_path(STATE_FILE_NAME, 4242, 7)); }

std::vector<OwnedName> owned_names() {
  const std::string s = STATE_FILE_NAME, l = LOCK_FILE_NAME, r = RELEASE_RECORD_FILE_NAME, f = RELEASE_FILES_FILE_NAME,
                    part = STAGING_SUFFIX;
  return {
      // In the install folder: refused at its top, in any letter case, with their copies.
      {STATE_FILE_NAME,
       "tavlo-state.json",
       false,
       {{s, false},                  // the progress file itself
        {upper(s), false},           // Windows would open the same file
        {state_copy(), false},       // its temporary copy during a save
        {"tavlo-state.old", false},  // anything else it may come to keep there
        {"data/" + s, true}}},       // below a folder it is a game file like any other
      {LOCK_FILE_NAME,
       "tavlo.lock",
       false,
       {{l, false},             // the lock file
        {upper(l), false},      // in another case
        {l + ".bak", true},     // only the exact name is the lock file's
        {"data/" + l, true}}},  // below a folder
      {RELEASE_RECORD_FILE_NAME,
       "tavlo-release.json",
       false,
       {{r, false},                // the release record
        {r + TEMP_SUFFIX, false},  // its temporary copy
        {upper(r), false},         // in another case
        {"data/" + r, true}}},     // below a folder
      {RELEASE_FILES_FILE_NAME,
       "tavlo-release.files.json",
       false,
       {{f, false},                // the release file list
        {f + TEMP_SUFFIX, false},  // its temporary copy
        {"data/" + f, true}}},     // below a folder
      {STAGING_SUFFIX,
       ".tavlo-part",
       true,
       {{"game.pak" + part, false},            // a staging file at the top
        {"data/game.pak" + part, false},       // at any depth
        {"data" + part + "/game.pak", false},  // a folder named like one
        {upper("game.pak" + part), false},     // in another case
        {"game.tavlo-part.pak", true}}},       // only the end of a name counts
      {TEMP_SUFFIX,
       ".tmp",
       true,
       {{std::string("game.pak") + TEMP_SUFFIX, true}}},  // only the copies above are reserved
      // Beside the program file, which is not the install folder: no rule of a manifest's.
      {SETTINGS_FILE, "tavlo.ini", false, {{SETTINGS_FILE, true}}},
      {NEW_BUILD_SUFFIX, ".new", true, {{std::string("game.exe") + NEW_BUILD_SUFFIX, true}}},
      {OLD_BUILD_SUFFIX, ".old", true, {{std::string("game.exe") + OLD_BUILD_SUFFIX, true}}},
      // On the server: a game file may share a name with them; the publisher leaves out side
      // objects whose folder a manifest path takes.
      {MANIFEST_FILE, "manifest.json.gz", false, {{MANIFEST_FILE, true}}},
      {LAUNCHER_FILE, "launcher.json", false, {{LAUNCHER_FILE, true}}},
      {SIGNATURE_SUFFIX, ".sig", true, {{std::string(MANIFEST_FILE) + SIGNATURE_SUFFIX, true}}},
      {BLOCK_SUMS_FOLDER, ".tavlo-blocks", false, {{std::string(BLOCK_SUMS_FOLDER) + "/x", true}}},
      {PACKED_FOLDER, ".tavlo-packed", false, {{std::string(PACKED_FOLDER) + "/x", true}}},
      // In a publisher's output folder.
      {EXTERNAL_CONTENT_DIR, "content", false, {{std::string(EXTERNAL_CONTENT_DIR) + "/x", true}}},
      {PUBLISH_STAGING_PREFIX, ".tavlo-publish-", true, {{std::string(PUBLISH_STAGING_PREFIX) + "4242", true}}},
      {PUBLISH_LOCK_FILE_NAME, "lock", false, {{PUBLISH_LOCK_FILE_NAME, true}}},
  };
}

TEST(OwnedNames, TextAndWhatManifestsMayUse) {
  for (const OwnedName& n : owned_names()) {
    EXPECT_EQ(n.name, n.text);
    ASSERT_FALSE(n.uses.empty()) << n.text;
    for (const Use& u : n.uses) {
      auto entry = entry_path_error(u.path);
      auto launch = launch_target_error(u.path);
      if (u.allowed) {
        EXPECT_FALSE(entry.has_value()) << u.path << ": " << entry->message;
        EXPECT_FALSE(launch.has_value()) << u.path;
        continue;
      }
      ASSERT_TRUE(entry.has_value()) << u.path << " is let through";
      EXPECT_EQ(entry->kind, Kind::ReservedName) << u.path;
      EXPECT_EQ(entry->path, u.path);
      // The message quotes the refused name and says whose it is.
      const std::string& m = entry->message;
      EXPECT_TRUE(m.find("\" is reserved for ") != std::string::npos || m.find("\" ends in \"") != std::string::npos)
          << m;
      ASSERT_TRUE(launch.has_value()) << u.path;
      EXPECT_EQ(launch->kind, Kind::ReservedLaunchTarget) << u.path;
    }
  }
}

// Each name is one Windows can store as written (a suffix after a name), and no two owned
// names are one file on Windows.
TEST(OwnedNames, StorableAndDistinct) {
  std::vector<std::string> seen;
  for (const OwnedName& n : owned_names()) {
    const std::string stored = n.suffix ? "x" + std::string(n.text) : std::string(n.text);
    auto storable = check_windows_name(stored);
    EXPECT_TRUE(storable) << stored << " " << (storable ? std::string() : storable.error().message);
    const std::string folded = fold_name_case(n.text);
    for (const std::string& other : seen) EXPECT_NE(folded, other) << n.text;
    seen.push_back(folded);
  }
}

}  // namespace
}  // namespace tavlo
