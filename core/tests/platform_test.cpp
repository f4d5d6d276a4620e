// The platform layer against the real file system: file_info on files, folders and
// symbolic links, which it follows to their targets (the planner's probe must see a linked
// game file as the file it points to, or it fetches it again at every start); the
// publisher's folder walk, canonical paths, hard links and tree removal; paths longer than
// Windows' classic 260 characters; environment and interrupt handlers; on Windows, files
// another process holds for a moment and DLLs taken from the system folder only.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>

#include "core/platform/win32_system_dll.h"
#include "core/platform/win32_text.h"

// The platform layer's stand-in that libcurl links against instead of bcrypt's import library.
extern "C" LONG WINAPI BCryptGenRandom(void* algorithm, unsigned char* buffer, ULONG size, ULONG flags);
#else
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#endif

#include "core/platform/platform.h"
#include "tests/support/random_bytes.h"
#include "core/state/state.h"
#include "tests/support/temp_dir.h"

#ifdef _WIN32
#include "core/platform/win32_shell.h"
#endif

namespace tavlo {
namespace {

using testing::TempDir;
using testing::unique_name;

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

// open_regular never waits on what is not a regular file: a FIFO with no peer would block an
// ordinary open (for reading, or for writing alone) forever, and a read from it too.
TEST(OpenRegular, PipesAndFoldersAreRefusedAtOnceFilesOpen) {
  TempDir dir;
  using M = platform::File::Mode;
  dir.write("plain.bin", "abc");
  ASSERT_TRUE(platform::create_dirs(dir.file("folder")));
  for (M mode : {M::Read, M::ReadWriteCreate, M::WriteTruncate}) {
    auto folder = platform::File::open_regular(dir.file("folder"), mode);
    ASSERT_FALSE(folder);
    EXPECT_NE(folder.error().text().find("not a regular file"), std::string::npos) << folder.error().text();
  }
  auto plain = platform::File::open_regular(dir.file("plain.bin"), M::Read);
  ASSERT_TRUE(plain) << plain.error().text();
  char buf[8];
  auto n = plain->read(buf, sizeof buf);  // blocking again: a read of a file returns its bytes
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "abc");
  auto emptied = platform::File::open_regular(dir.file("plain.bin"), M::WriteTruncate);
  ASSERT_TRUE(emptied);
  EXPECT_EQ(dir.read("plain.bin"), "");
  auto made = platform::File::open_regular(dir.file("new.bin"), M::ReadWriteCreate);
  ASSERT_TRUE(made) << made.error().text();
#ifndef _WIN32
  ASSERT_EQ(::mkfifo(dir.file("pipe").c_str(), 0600), 0);
  for (M mode : {M::Read, M::ReadWriteCreate, M::WriteTruncate, M::Append}) {
    auto pipe = platform::File::open_regular(dir.file("pipe"), mode);
    ASSERT_FALSE(pipe);
    EXPECT_NE(pipe.error().text().find("pipe"), std::string::npos) << pipe.error().text();
  }
  auto info = platform::file_info(dir.file("pipe"));
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->is_file);
  EXPECT_FALSE(info->is_dir);
  auto device = platform::File::open_regular("/dev/null", M::Read);
  ASSERT_FALSE(device);
  EXPECT_NE(device.error().text().find("device"), std::string::npos) << device.error().text();
#endif
}

// Two readings of a file's attributes are equal until someone writes, even within one second.
TEST(FileInfo, AnyWriteMovesTheStamp) {
  TempDir dir;
  dir.write("f.bin", std::string(100, 'a'));
  auto first = platform::file_info(dir.file("f.bin"));
  ASSERT_TRUE(first);
  auto again = platform::file_info(dir.file("f.bin"));
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->same_stamp(*first));
  auto opened = platform::File::open(dir.file("f.bin"), platform::File::Mode::Read);
  ASSERT_TRUE(opened);
  auto by_handle = opened->info();
  ASSERT_TRUE(by_handle);
  EXPECT_TRUE(by_handle->same_stamp(*first));
  bool moved = false;
  for (int i = 0; i < 2000 && !moved; ++i) {
    dir.write("f.bin", std::string(100, static_cast<char>('a' + i % 2)));
    auto now = platform::file_info(dir.file("f.bin"));
    ASSERT_TRUE(now);
    EXPECT_EQ(now->size, 100u);
    moved = !now->same_stamp(*first);
  }
  EXPECT_TRUE(moved);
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

// Bytes that differ at every offset, so a copy or a view at the wrong place shows.
std::string numbered(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
  return s;
}

TEST(CopyFrom, CopiesTheRangeAndStopsWhereTheSourceEnds) {
  TempDir dir;
  const std::string data = numbered(3 * 1024 * 1024 + 17);  // more than one buffer of the fallback
  const std::string src_path = dir.write("src.bin", data);
  struct Case {
    const char* what;
    uint64_t src_offset, offset, len;
    uint64_t copied;  // expected: fewer than len only at the source's end
  };
  const Case cases[] = {
      {"whole file", 0, 0, data.size(), data.size()},
      {"middle range to another offset", 1000, 4096, 2 * 1024 * 1024 + 3, 2 * 1024 * 1024 + 3},
      {"past the end", data.size() - 10, 0, 100, 10},
      {"at the end", data.size(), 0, 100, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto src = platform::File::open(src_path, platform::File::Mode::Read);
    ASSERT_TRUE(src) << src.error().text();
    auto dst = platform::File::open(dir.file("dst.bin"), platform::File::Mode::WriteTruncate);
    ASSERT_TRUE(dst) << dst.error().text();
    ASSERT_TRUE(dst->write_all("head", 4));  // the positions must not move
    auto copied = dst->copy_from(*src, c.src_offset, c.offset, c.len);
    ASSERT_TRUE(copied) << copied.error().text();
    EXPECT_EQ(*copied, c.copied);
    ASSERT_TRUE(dst->write_all("HEAD", 4));
    char first[4];
    auto n = src->read(first, 4);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(first, *n), data.substr(0, 4));
    ASSERT_TRUE(dst->close());

    // "head", the copied bytes over it at their offset, then "HEAD" where "head" left the
    // position.
    std::string expected = "head";
    const auto at = static_cast<size_t>(c.offset), n_copied = static_cast<size_t>(c.copied);
    expected.resize(std::max(expected.size(), at + n_copied), '\0');
    expected.replace(at, n_copied, data.substr(static_cast<size_t>(c.src_offset), n_copied));
    expected.resize(std::max<size_t>(expected.size(), 8), '\0');
    expected.replace(4, 4, "HEAD");
    EXPECT_TRUE(dir.read("dst.bin") == expected);
  }
}

TEST(MappedView, ShowsTheRangeAndAFileCutUnderneathIsAnError) {
  TempDir dir;
  const std::string data = numbered(1024 * 1024);
  const std::string path = dir.write("f.bin", data);
  auto file = platform::File::open(path, platform::File::Mode::ReadWriteCreate);
  ASSERT_TRUE(file);
  auto view = platform::MappedView::map(*file, 5000, 300000);  // an offset off any page boundary
#ifdef _WIN32
  ASSERT_FALSE(view);  // no views on Windows: callers read
#else
  ASSERT_TRUE(view) << view.error().text();
  EXPECT_EQ(view->size(), 300000u);
  std::string seen;
  auto take = [&seen](const char* p, size_t n) { seen.append(p, n); };
  ASSERT_TRUE(view->read(100, 200000, take));
  EXPECT_TRUE(seen == data.substr(5100, 200000));

  // Another program cutting the file: the read fails instead of ending the process.
  ASSERT_TRUE(file->set_length(4096));
  uint64_t sum = 0;
  auto add = [&sum](const char* p, size_t n) {
    for (size_t i = 0; i < n; ++i) sum += static_cast<unsigned char>(p[i]);
  };
  auto cut = view->read(0, view->size(), add);
  ASSERT_FALSE(cut);
  EXPECT_NE(cut.error().text().find("shorter"), std::string::npos) << cut.error().text();
#endif
}

#ifndef _WIN32
TEST(MappedView, ASigbusThatIsNoViewReadStillEndsTheProcess) {
  TempDir dir;
  const std::string path = dir.write("f.bin", numbered(64 * 1024));
  struct Case {
    const char* what;
    bool sent;  // sent by a program, else a fault of a mapping that is no view
  };
  for (const Case c : {Case{"sent by a program", true}, Case{"a fault outside any view", false}}) {
    SCOPED_TRACE(c.what);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const rlimit no_core{0, 0};
      setrlimit(RLIMIT_CORE, &no_core);
      auto file = platform::File::open(path, platform::File::Mode::ReadWriteCreate);
      if (!file || !platform::MappedView::map(*file, 0, 4096)) _exit(2);  // the guard is in place from here
      if (c.sent) {
        kill(getpid(), SIGBUS);
      } else {
        void* m = mmap(nullptr, 64 * 1024, PROT_READ, MAP_SHARED, open(path.c_str(), O_RDONLY), 0);
        if (m == MAP_FAILED || !file->set_length(0)) _exit(2);
        std::printf("%d", static_cast<volatile const char*>(m)[8192]);
      }
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGBUS) << "status " << status;
  }
}
#endif

TEST(FlushBatch, FlushesWhatWasAddedAndNeedsItsFolder) {
  TempDir dir;
  auto batch = platform::FlushBatch::open(dir.path());
  ASSERT_TRUE(batch) << batch.error().text();
  batch->add(dir.write("a.bin", "a"));
  batch->add(dir.write("sub/b.bin", "b"));
  EXPECT_TRUE(batch->flush());
  EXPECT_EQ(dir.read("sub/b.bin"), "b");
#ifndef _WIN32
  auto missing = platform::FlushBatch::open(dir.file("none"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_not_found());
#endif
}

// The space a file holds on the disk, which the free-space check credits to slices written
// into a file already of its size: a file written in full holds at least its size; one grown
// by set_length holds less on Linux, where the growth is a hole (NTFS allocates it at once,
// and under Wine either may show, so Windows checks only the written file).
TEST(AllocatedSize, AWrittenFileHoldsItsSizeAGrownOneOnlyWhatWasWritten) {
  TempDir dir;
  constexpr size_t SIZE = 1 << 20;
  const std::string bytes = testing::random_bytes(SIZE, 1);
  const std::string written = dir.write("written.bin", bytes);
  auto held = platform::allocated_size(written);
  ASSERT_TRUE(held) << held.error().text();
  EXPECT_GE(*held, SIZE);

  const std::string grown = dir.file("grown.bin");
  {
    auto f = platform::File::open(grown, platform::File::Mode::WriteTruncate);
    ASSERT_TRUE(f) << f.error().text();
    ASSERT_TRUE(f->write_all(bytes.data(), 4096));
    ASSERT_TRUE(f->set_length(SIZE));
    ASSERT_TRUE(f->close());
  }
  auto grown_held = platform::allocated_size(grown);
  ASSERT_TRUE(grown_held) << grown_held.error().text();
#ifndef _WIN32
  EXPECT_LT(*grown_held, SIZE);
#endif

  auto missing = platform::allocated_size(dir.file("none.bin"));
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

// Six folders of 60 characters below a test folder: every path below is over 300
// characters. The tree goes with the object (the test folder's own clean-up cannot reach it
// on Windows).
class DeepFolder {
 public:
  explicit DeepFolder(const TempDir& dir) : top_(platform::join(dir.path(), std::string(60, 'a'))), path_(top_) {
    for (char c = 'b'; c < 'g'; ++c) path_ = platform::join(path_, std::string(60, c));
  }
  ~DeepFolder() { (void)platform::remove_tree(top_); }
  DeepFolder(const DeepFolder&) = delete;
  DeepFolder& operator=(const DeepFolder&) = delete;
  const std::string& top() const { return top_; }
  const std::string& path() const { return path_; }

 private:
  std::string top_, path_;
};

TEST(LongPaths, EveryCallWorksBelowAFolderOver300Characters) {
  TempDir dir;
  DeepFolder deep_folder(dir);
  const std::string& deep = deep_folder.path();
  ASSERT_TRUE(platform::create_dirs(deep));
  const std::string file = platform::join(deep, "game.pak");
  ASSERT_GT(file.size(), 300u);
  {
    auto out = platform::File::open(file, platform::File::Mode::WriteTruncate);
    ASSERT_TRUE(out) << out.error().text();
    ASSERT_TRUE(out->write_all("content", 7));
    ASSERT_TRUE(out->flush());
    ASSERT_TRUE(out->close());
  }
  auto back = platform::read_file(file);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, "content");
  ASSERT_TRUE(platform::set_file_mtime(file, 1500000000));
  auto info = platform::file_info(file);
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(info->size, 7u);
  EXPECT_EQ(info->mtime, 1500000000);

  const std::string moved = platform::join(deep, "moved.pak");
  ASSERT_TRUE(platform::rename_replace(file, moved));
  ASSERT_TRUE(platform::create_hard_link(moved, file));
  auto names = platform::list_dir(deep);
  ASSERT_TRUE(names) << names.error().text();
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"game.pak", "moved.pak"}));
  auto entries = platform::list_dir_entries(deep);
  ASSERT_TRUE(entries) << entries.error().text();
  EXPECT_EQ(entries->size(), 2u);

  auto free = platform::free_space(deep);
  ASSERT_TRUE(free) << free.error().text();
  EXPECT_GT(*free, 0u);
  auto held = platform::allocated_size(file);
  ASSERT_TRUE(held) << held.error().text();

  auto missing = platform::file_info(platform::join(deep, "none.pak"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_not_found()) << missing.error().text();
  ASSERT_TRUE(platform::remove_file(moved));
  ASSERT_TRUE(platform::remove_tree(deep_folder.top()));
  auto left = platform::list_dir(dir.path());
  ASSERT_TRUE(left) << left.error().text();
  EXPECT_TRUE(left->empty());
}

#ifdef _WIN32

TEST(LongPaths, AbsoluteFormsForTheWideCalls) {
  wchar_t cwd[MAX_PATH];
  const DWORD n = GetCurrentDirectoryW(MAX_PATH, cwd);
  ASSERT_GT(n, 0u);
  std::wstring here(cwd, n);
  if (here.back() != L'\\') here += L'\\';
  const struct {
    const char* path;
    std::wstring want;
  } cases[] = {
      {"C:\\Games\\Corvane", L"\\\\?\\C:\\Games\\Corvane"},
      {"C:/Games/./old/../Corvane/", L"\\\\?\\C:\\Games\\Corvane\\"},
      {"\\\\server\\share\\Games\\..\\Corvane", L"\\\\?\\UNC\\server\\share\\Corvane"},
      {"//server/share/Games", L"\\\\?\\UNC\\server\\share\\Games"},
      {"\\\\?\\C:\\kept\\..\\as\\is", L"\\\\?\\C:\\kept\\..\\as\\is"},
      {"\\\\.\\pipe\\device", L"\\\\.\\pipe\\device"},
      {"Tr\xC3\xB2 ch\xC6\xA1i\\a.pak", L"\\\\?\\" + here + L"Tr\u00F2 ch\u01A1i\\a.pak"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(platform::to_utf8(platform::to_long_path(c.path)), platform::to_utf8(c.want)) << c.path;

  const struct {
    const char* path;
    const wchar_t* root;
  } roots[] = {
      {"C:\\windows\\system32", L"C:\\"},
      {"C:/windows", L"C:\\"},
      {"\\\\server\\share\\Games\\Corvane", L"\\\\server\\share\\"},
      {"\\\\server\\share", L"\\\\server\\share\\"},
  };
  for (const auto& r : roots)
    EXPECT_EQ(platform::to_utf8(platform::volume_root(r.path)), platform::to_utf8(r.root)) << r.path;
}

// The second process of these tests (file_holder.cpp), beside the test program.
std::wstring helper_program() {
  auto self = platform::program_path();
  EXPECT_TRUE(self);
  return platform::to_wide(platform::join(platform::parent_of(self ? *self : std::string()), "file_holder.exe"));
}

// Another process holding a file open without sharing, as a virus scanner does; the
// constructor returns once it holds the file.
class Holder {
 public:
  Holder(const std::string& path, int milliseconds) {
    const std::wstring event_name = platform::to_wide("tavlo-holder-" + unique_name());
    ready_ = CreateEventW(nullptr, TRUE, FALSE, event_name.c_str());
    std::wstring cmd = L"\"" + helper_program() + L"\" hold \"" + platform::to_wide(path) + L"\" " +
                       std::to_wstring(milliseconds) + L" " + event_name;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!ready_ || !CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
      ADD_FAILURE() << "the holder did not start: " << platform::os_error(static_cast<int>(GetLastError())).text();
      return;
    }
    CloseHandle(pi.hThread);
    process_ = pi.hProcess;
    HANDLE both[] = {ready_, process_};
    holding_ = WaitForMultipleObjects(2, both, FALSE, 30000) == WAIT_OBJECT_0;
  }
  ~Holder() {
    if (process_) {
      TerminateProcess(process_, 3);
      CloseHandle(process_);
    }
    if (ready_) CloseHandle(ready_);
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  bool holding() const { return holding_; }
  // Waits for the holder to let go and end; its exit code (0: it held the file and let go).
  DWORD finish() {
    DWORD code = 99;
    if (process_ && WaitForSingleObject(process_, 30000) == WAIT_OBJECT_0) GetExitCodeProcess(process_, &code);
    return code;
  }

 private:
  HANDLE ready_ = nullptr;
  HANDLE process_ = nullptr;
  bool holding_ = false;
};

// Sets the busy-file patience for one test.
class Patience {
 public:
  explicit Patience(std::chrono::milliseconds total) { platform::set_busy_file_patience(total); }
  ~Patience() { platform::set_busy_file_patience(platform::BUSY_FILE_PATIENCE); }
};

TEST(BusyFile, AFileHeldForAMomentIsWaitedFor) {
  using std::chrono::steady_clock;
  const std::chrono::milliseconds hold{1000};
  const struct {
    const char* what;
    const char* held;  // the file the other process holds
    std::function<IoStatus(const TempDir&)> call;
    std::function<void(const TempDir&)> check;
  } cases[] = {
      {"the state file replaced while the previous one is scanned", STATE_FILE_NAME,
       [](const TempDir& d) { return save_state(new_state("second"), d.file(STATE_FILE_NAME)); },
       [](const TempDir& d) {
         auto state = load_state(d.file(STATE_FILE_NAME), "second");
         ASSERT_TRUE(state) << state.error().text();
         EXPECT_EQ(state->manifest_generated_at, "second");
       }},
      {"a finished install-once file moved into place while it is scanned", "once.cfg.part",
       [](const TempDir& d) { return platform::rename_replace(d.file("once.cfg.part"), d.file("once.cfg")); },
       [](const TempDir& d) { EXPECT_EQ(d.read("once.cfg"), "whole"); }},
      {"a file deleted while it is scanned", "old.pak",
       [](const TempDir& d) { return platform::remove_file(d.file("old.pak")); },
       [](const TempDir& d) { EXPECT_FALSE(platform::file_info(d.file("old.pak"))); }},
      {"a file opened for writing while it is scanned", "data.pak",
       [](const TempDir& d) {
         auto file = platform::File::open(d.file("data.pak"), platform::File::Mode::WriteTruncate);
         if (!file) return IoStatus(err(file.error()));
         return file->close();
       },
       [](const TempDir& d) { EXPECT_EQ(d.read("data.pak"), ""); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ASSERT_TRUE(save_state(new_state("first"), dir.file(STATE_FILE_NAME)));
    dir.write("once.cfg.part", "whole");
    dir.write("old.pak", "old");
    dir.write("data.pak", "data");
    Holder holder(dir.file(c.held), static_cast<int>(hold.count()));
    ASSERT_TRUE(holder.holding());
    const auto start = steady_clock::now();
    auto done = c.call(dir);
    const auto waited = steady_clock::now() - start;
    EXPECT_TRUE(done) << done.error().text();
    EXPECT_EQ(holder.finish(), 0u);
    EXPECT_GE(waited, hold / 2);  // the file was held when the call began: it had to wait
    c.check(dir);
  }
}

TEST(BusyFile, AHoldLongerThanThePatienceIsReported) {
  Patience patience(std::chrono::milliseconds(100));
  TempDir dir;
  dir.write("a.pak.part", "new");
  dir.write("a.pak", "old");
  Holder holder(dir.file("a.pak"), 60000);
  ASSERT_TRUE(holder.holding());
  auto moved = platform::rename_replace(dir.file("a.pak.part"), dir.file("a.pak"));
  ASSERT_FALSE(moved);
  // Wine refuses a held target with access denied, Windows with a sharing violation.
  EXPECT_TRUE(moved.error().os_code() == ERROR_SHARING_VIOLATION || moved.error().os_code() == ERROR_ACCESS_DENIED)
      << moved.error().text();
  EXPECT_EQ(dir.read("a.pak.part"), "new");
}

TEST(BusyFile, ALastingRefusalIsReportedAtOnce) {
  using std::chrono::steady_clock;
  Patience patience(std::chrono::seconds(30));
  TempDir dir;
  const std::string locked = dir.write("locked.pak", "x");
  ASSERT_TRUE(SetFileAttributesW(platform::to_wide(locked).c_str(), FILE_ATTRIBUTE_READONLY));
  dir.write("a.pak", "a");
  ASSERT_TRUE(platform::create_dirs(dir.file("folder")));
  const struct {
    const char* what;
    std::function<IoStatus()> call;
  } cases[] = {
      {"a read-only file deleted", [&] { return platform::remove_file(locked); }},
      {"a file renamed onto a folder", [&] { return platform::rename_replace(dir.file("a.pak"), dir.file("folder")); }},
      {"a folder opened as a file",
       [&] {
         auto file = platform::File::open(dir.file("folder"), platform::File::Mode::Read);
         return file ? IoStatus() : IoStatus(err(file.error()));
       }},
  };
  for (const auto& c : cases) {
    const auto start = steady_clock::now();
    auto done = c.call();
    ASSERT_FALSE(done) << c.what;
    EXPECT_EQ(done.error().os_code(), ERROR_ACCESS_DENIED) << c.what << ": " << done.error().text();
    EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(15)) << c.what << ": waited for nothing";
  }
  SetFileAttributesW(platform::to_wide(locked).c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST(ShellStart, StartsTheProgramInItsWorkingFolder) {
  TempDir dir;
  ASSERT_TRUE(platform::create_dirs(dir.file("game")));
  const std::string program = dir.file("game/game.exe");
  ASSERT_TRUE(CopyFileW(helper_program().c_str(), platform::to_wide(program).c_str(), FALSE));
  auto started = platform::shell_start(program, dir.file("game"));
  ASSERT_TRUE(started) << started.error().text();
  // Without arguments the stand-in marks its working folder.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!platform::file_info(dir.file("game/started")) && std::chrono::steady_clock::now() < deadline) Sleep(50);
  EXPECT_TRUE(platform::file_info(dir.file("game/started")));
  // Refused while the program is still ending; the retry waits for that.
  EXPECT_TRUE(platform::remove_file(program));
  // Its working folder is let go a moment later.
  for (int i = 0; i < 100 && !platform::remove_tree(dir.file("game")); ++i) Sleep(50);

  auto missing = platform::shell_start(dir.file("game/none.exe"), dir.file("game"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_not_found()) << missing.error().text();
}

#endif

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
