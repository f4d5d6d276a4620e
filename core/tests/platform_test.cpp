// The platform layer against the real file system: file_info on files, folders and
// symbolic links, which it follows to their targets (the planner's probe must see a linked
// game file as the file it points to, or it fetches it again at every start); the
// publisher's folder walk, canonical paths, hard links and tree removal; environment and
// interrupt handlers; on Windows, DLLs taken from the system folder only.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>

#include "platform/win32_system_dll.h"
#include "platform/win32_text.h"

// The platform layer's stand-in that libcurl links against instead of bcrypt's import library.
extern "C" LONG WINAPI BCryptGenRandom(void* algorithm, unsigned char* buffer, ULONG size, ULONG flags);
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

// A tree with every kind of entry: a file, a folder, links to both and a dangling link. The
// system's reason when links cannot be made here (the files and folders are there anyway).
std::optional<std::string> make_kinds_tree(const TempDir& dir) {
  dir.write("src/a.pak", "aaaa");
  dir.write("src/maps/m1", "m");
  const std::pair<const char*, const char*> links[] = {
      {"src/a-link", "src/a.pak"}, {"src/maps-link", "src/maps"}, {"src/gone", "src/missing"}};
  for (const auto& [link, target] : links) {
    if (auto why = make_symlink(native(dir.file(target)), native(dir.file(link)), std::string(link) == "src/maps-link"))
      return why;
  }
  return std::nullopt;
}

TEST(DirEntries, KindsAreSeenWithoutFollowingLinks) {
  TempDir dir;
  const std::optional<std::string> no_links = make_kinds_tree(dir);
  auto entries = platform::list_dir_entries(dir.file("src"));
  ASSERT_TRUE(entries) << entries.error().text();
  std::sort(entries->begin(), entries->end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  using K = platform::EntryKind;
  struct Row {
    std::string name;
    K kind;
  };
  std::vector<Row> expected = {{"a.pak", K::File}, {"maps", K::Folder}};
  if (!no_links) {
    expected = {
        {"a-link", K::Link},                          // a link to a file is a link, not the file
        {"a.pak", K::File},  {"gone", K::Link},       // dangling: still listed, as a link
        {"maps", K::Folder}, {"maps-link", K::Link},  // a link to a folder is never walked into by the listing
    };
  }
  ASSERT_EQ(entries->size(), expected.size());
  for (size_t i = 0; i < entries->size(); ++i) {
    EXPECT_EQ((*entries)[i].name, expected[i].name);
    EXPECT_EQ((*entries)[i].kind, expected[i].kind) << expected[i].name;
  }
  auto missing = platform::list_dir_entries(dir.file("nothing"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_not_found()) << missing.error().text();
  if (no_links) GTEST_SKIP() << "links not checked, they cannot be made here: " << *no_links;
}

TEST(CanonicalPath, ResolvesLinksAndDots) {
  TempDir dir;
  const std::optional<std::string> no_links = make_kinds_tree(dir);
  auto root = platform::canonical_path(dir.path());
  ASSERT_TRUE(root) << root.error().text();
  const std::string src = platform::join(*root, "src");
  struct Case {
    std::string path;
    std::string want;
    bool link;
  } cases[] = {
      {native("src/maps/../a.pak"), platform::join(src, "a.pak"), false},             // ".." taken away
      {native("src/./maps"), platform::join(src, "maps"), false},                     // "." taken away
      {"src/a-link", platform::join(src, "a.pak"), true},                             // a link to a file
      {"src/maps-link/m1", platform::join(platform::join(src, "maps"), "m1"), true},  // through a linked folder
  };
  for (const Case& c : cases) {
    if (c.link && no_links) continue;
    auto got = platform::canonical_path(dir.file(c.path));
    ASSERT_TRUE(got) << c.path << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.path;
  }
  for (const char* rel : {"src/missing", "src/gone"}) {
    if (no_links && std::string(rel) == "src/gone") continue;
    auto none = platform::canonical_path(dir.file(rel));
    ASSERT_FALSE(none) << rel;
    EXPECT_TRUE(none.error().is_not_found()) << rel << ": " << none.error().text();
    EXPECT_NE(none.error().text().find("(os error "), std::string::npos) << none.error().text();
  }
  if (no_links) GTEST_SKIP() << "links not checked, they cannot be made here: " << *no_links;
}

TEST(HardLink, GivesOneFileASecondName) {
  TempDir dir;
  const std::string a = dir.write("a.pak", "first");
  const std::string b = dir.file("b.pak");
  ASSERT_TRUE(platform::create_hard_link(a, b));
  auto file = platform::File::open(b, platform::File::Mode::Append);
  ASSERT_TRUE(file) << file.error().text();
  ASSERT_TRUE(file->write_all("+more", 5));
  ASSERT_TRUE(file->close());
  EXPECT_EQ(dir.read("a.pak"), "first+more");  // written through one name, read through the other

  auto taken = platform::create_hard_link(a, b);  // the new name exists
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().is_os()) << taken.error().text();
  auto missing = platform::create_hard_link(dir.file("none.pak"), dir.file("c.pak"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_not_found()) << missing.error().text();
}

TEST(RemoveTree, DeletesLinksButNeverTheirTargets) {
  TempDir dir;
  dir.write("keep/kept.pak", "k");
  dir.write("tree/a/b/c.pak", "c");
  dir.write("tree/d.pak", "d");
  const auto no_links = make_symlink(native(dir.file("keep")), native(dir.file("tree/a/keep-link")), true);
  ASSERT_TRUE(platform::remove_tree(dir.file("tree")));
  auto gone = platform::file_info(dir.file("tree"));
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is_not_found());
  EXPECT_EQ(dir.read("keep/kept.pak"), "k");
  EXPECT_TRUE(platform::remove_tree(dir.file("tree")));           // a missing path is no error
  ASSERT_TRUE(platform::remove_tree(dir.file("keep/kept.pak")));  // a single file
  EXPECT_FALSE(platform::file_info(dir.file("keep/kept.pak")));
  if (no_links) GTEST_SKIP() << "links not checked, they cannot be made here: " << *no_links;
}

TEST(Environment, ValuesComeBackAsUtf8) {
  const char* name = "TAVLO_PLATFORM_TEST_VALUE";
  const std::string value = "C:\\Tr\xC3\xB2 ch\xC6\xA1i";  // Vietnamese letters: outside the ANSI code page
#ifdef _WIN32
  ASSERT_EQ(_wputenv_s(platform::to_wide(name).c_str(), platform::to_wide(value).c_str()), 0);
#else
  ASSERT_EQ(setenv(name, value.c_str(), 1), 0);
#endif
  EXPECT_EQ(platform::environment_variable(name), value);
#ifdef _WIN32
  ASSERT_EQ(_wputenv_s(platform::to_wide(name).c_str(), L""), 0);  // an empty value unsets on Windows
#else
  ASSERT_EQ(unsetenv(name), 0);
#endif
  EXPECT_EQ(platform::environment_variable(name), std::nullopt);
}

volatile std::sig_atomic_t g_first = 0;
volatile std::sig_atomic_t g_second = 0;
void count_first(int) { g_first = g_first + 1; }
void count_second(int) { g_second = g_second + 1; }

TEST(Interrupt, HandlerTakesBothSignalsAndRestoreGivesThePreviousBack) {
  g_first = 0;
  g_second = 0;
  const platform::InterruptHandlers original = platform::on_interrupt(count_first);
  const platform::InterruptHandlers first = platform::on_interrupt(count_second);
  std::raise(SIGINT);
  std::raise(SIGTERM);
  EXPECT_EQ(g_second, 2);
  EXPECT_EQ(g_first, 0);
  platform::restore_interrupt(first);
  std::raise(SIGINT);
  EXPECT_EQ(g_first, 1);
  EXPECT_EQ(g_second, 2);
  platform::restore_interrupt(original);
}

#ifdef _WIN32
std::wstring lowercase(std::wstring text) {
  for (wchar_t& c : text) c = static_cast<wchar_t>(towlower(c));
  return text;
}

// tavlo_planted.dll is built beside this test program: the ordinary search order finds it
// there, load_system_dll must not. A DLL of the system folder comes from that folder.
TEST(SystemDll, LoadsFromTheSystemFolderOnly) {
  EXPECT_EQ(platform::load_system_dll(L"tavlo_planted.dll"), nullptr);
  HMODULE planted = LoadLibraryW(L"tavlo_planted.dll");
  ASSERT_NE(planted, nullptr) << "tavlo_planted.dll is not beside the test program";
  FreeLibrary(planted);

  HMODULE bcrypt = platform::load_system_dll(L"bcrypt.dll");
  ASSERT_NE(bcrypt, nullptr);
  wchar_t path[MAX_PATH], system[MAX_PATH];
  ASSERT_NE(GetModuleFileNameW(bcrypt, path, MAX_PATH), 0u);
  ASSERT_NE(GetSystemDirectoryW(system, MAX_PATH), 0u);
  EXPECT_EQ(lowercase(path).rfind(lowercase(system) + L"\\", 0), 0u) << platform::to_utf8(path);
  EXPECT_NE(platform::system_dll_function(L"bcrypt.dll", "BCryptGenRandom"), nullptr);
  EXPECT_EQ(platform::system_dll_function(L"bcrypt.dll", "NoSuchFunction"), nullptr);
}

TEST(SystemDll, BCryptGenRandomReachesTheSystemFunction) {
  const ULONG system_preferred_rng = 2;
  unsigned char a[32] = {}, b[32] = {};
  ASSERT_EQ(BCryptGenRandom(nullptr, a, sizeof a, system_preferred_rng), 0);
  ASSERT_EQ(BCryptGenRandom(nullptr, b, sizeof b, system_preferred_rng), 0);
  EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
}
#endif

}  // namespace
}  // namespace tavlo
