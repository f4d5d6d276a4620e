// The platform layer against the real file system: file_info on files, folders and
// symbolic links, which it follows to their targets (the planner's probe must see a linked
// game file as the file it points to, or it fetches it again at every start).
#include <gtest/gtest.h>

#include <optional>
#include <string>

#ifdef _WIN32
#include <windows.h>

#include "platform/win32_text.h"
#else
#include <filesystem>
#endif

#include "platform/platform.h"
#include "temp_dir.h"

namespace tavlo {
namespace {

using testing::TempDir;

// A path with the native separator only: Windows stores a link's target as written.
std::string native(std::string path) {
  for (char& c : path)
    if (c == '/') c = platform::separator();
  return path;
}

// Makes link point at target (a folder when dir); the system's reason when it refuses.
std::optional<std::string> make_symlink(const std::string& target, const std::string& link, bool dir) {
#ifdef _WIN32
#ifndef SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
#define SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE 0x2
#endif
  DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE | (dir ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0);
  const std::wstring wide = platform::to_wide(link);
  if (!CreateSymbolicLinkW(wide.c_str(), platform::to_wide(target).c_str(), flags))
    return platform::os_error(static_cast<int>(GetLastError())).text();
  // Wine 8 reports success and makes nothing.
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
    return std::string("CreateSymbolicLinkW reported success but made no link");
  return std::nullopt;
#else
  std::error_code ec;
  if (dir) {
    std::filesystem::create_directory_symlink(target, link, ec);
  } else {
    std::filesystem::create_symlink(target, link, ec);
  }
  if (!ec) return std::nullopt;
  return ec.message();
#endif
}

TEST(FileInfo, FilesAndFolders) {
  TempDir dir;
  const std::string file = dir.write("data/a.pak", std::string(1234, 'x'));
  ASSERT_TRUE(platform::set_file_mtime(file, 1500000000));
  auto info = platform::file_info(file);
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_FALSE(info->is_dir);
  EXPECT_EQ(info->size, 1234u);
  EXPECT_EQ(info->mtime, 1500000000);
  auto folder = platform::file_info(dir.file("data"));
  ASSERT_TRUE(folder) << folder.error().text();
  EXPECT_TRUE(folder->is_dir);
  for (const char* missing : {"data/b.pak", "nothing/a.pak"}) {
    auto none = platform::file_info(dir.file(missing));
    ASSERT_FALSE(none) << missing;
    EXPECT_TRUE(none.error().is_not_found()) << missing << ": " << none.error().text();
  }
}

TEST(FileInfo, SymbolicLinksAreFollowed) {
  TempDir dir;
  const std::string target = dir.write("store/game.exe", std::string(4321, 'g'));
  ASSERT_TRUE(platform::set_file_mtime(target, 1600000000));
  ASSERT_TRUE(platform::create_dirs(dir.file("store/maps")));
  ASSERT_TRUE(platform::create_dirs(dir.file("game")));
  struct Link {
    const char* name;
    std::string target;
    bool dir;
  } links[] = {
      {"game/game.exe", target, false},                         // absolute target
      {"game/rel.exe", "../store/game.exe", false},             // relative to the link's folder
      {"game/maps", dir.file("store/maps"), true},              // a linked folder
      {"game/gone.exe", dir.file("store/missing.exe"), false},  // dangling
  };
  for (const auto& l : links) {
    if (auto why = make_symlink(native(l.target), native(dir.file(l.name)), l.dir))
      GTEST_SKIP() << "symbolic links cannot be made here: " << *why;
  }
  for (const char* name : {"game/game.exe", "game/rel.exe"}) {
    auto info = platform::file_info(dir.file(name));
    ASSERT_TRUE(info) << name << ": " << info.error().text();
    EXPECT_FALSE(info->is_dir) << name;
    EXPECT_EQ(info->size, 4321u) << name;
    EXPECT_EQ(info->mtime, 1600000000) << name;
  }
  auto maps = platform::file_info(dir.file("game/maps"));
  ASSERT_TRUE(maps) << maps.error().text();
  EXPECT_TRUE(maps->is_dir);
  auto gone = platform::file_info(dir.file("game/gone.exe"));
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is_not_found()) << gone.error().text();
}

}  // namespace
}  // namespace tavlo
