// The publishing side as a whole: scanning a build, the manifest it writes, the objects it
// places, the content base, and what a failed or refused publish leaves.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "core/hash/hash.h"
#include "core/manifest/manifest.h"
#include "core/manifest/manifest_writer.h"
#include "core/manifest/path_rules.h"
#include "core/platform/file_lock.h"
#include "core/platform/platform.h"
#include "tools/publish/hash_pool.h"
#include "tools/publish/publish.h"
#include "tools/publish/source_tree.h"
#include "tools/tests/publish_fixtures.h"
#include "tests/support/temp_dir.h"
#include "core/util/text.h"

namespace tavlo::publish {
namespace {

TEST(Publish, ManifestDescribesTheTreeAndObjectsHoldItsBytes) {
  GameTree tree;
  std::string out = tree.dir.file("out");
  auto report = publish(tree.src, out, options());
  ASSERT_TRUE(report) << report.error().text();

  Manifest m = read_manifest(out);
  EXPECT_EQ(m, report->manifest);
  EXPECT_EQ(m.schema, 2u);
  EXPECT_EQ(m.product, "Corvane");
  EXPECT_EQ(m.chunk_size, CHUNK);
  EXPECT_EQ(m.launch_target, "bin/Corvane.exe");
  EXPECT_EQ(m.content_base, "static");
  EXPECT_EQ(m.file_count, tree.files.size());
  uint64_t total = 0;
  for (auto& [path, content] : tree.files) total += content.size();
  EXPECT_EQ(m.total_bytes, total);

  // Byte order of the paths: "Data2" (D = 0x44) before "bin" (b = 0x62).
  std::vector<std::string> paths;
  for (const FileEntry& f : m.files) paths.push_back(f.path);
  std::vector<std::string> expected;
  for (auto& [path, content] : tree.files) expected.push_back(path);  // std::map: byte order
  EXPECT_EQ(paths, expected);

  for (const FileEntry& f : m.files) {
    SCOPED_TRACE(f.path);
    const std::string& content = tree.files.at(f.path);
    EXPECT_EQ(f.size, content.size());
    EXPECT_EQ(f.hash, hash_bytes(content));
    EXPECT_EQ(f.policy, Policy::Replace);
    ASSERT_EQ(f.chunks.has_value(), content.size() > CHUNK);
    if (f.chunks) {
      ASSERT_EQ(f.chunks->size(), chunk_count(f.size, CHUNK));
      for (uint32_t i = 0; i < f.chunks->size(); ++i) {
        ByteRange r = slice_range(i, CHUNK, f.size);
        EXPECT_EQ((*f.chunks)[i], hash_bytes(std::string_view(content).substr(r.start, r.length()))) << "slice " << i;
      }
    }
    EXPECT_EQ(get(tree.dir, "out/static/" + f.path), content);
    // Block sums for files large enough to match, in a side object named by its hash.
    ASSERT_EQ(f.blocks.has_value(), block_size_for(f.size) != 0);
    if (f.blocks) {
      const std::string side = get(tree.dir, "out/static/" + block_sums_object(f.blocks->hash));
      EXPECT_EQ(side.size(), f.blocks->size);
      EXPECT_EQ(hash_bytes(side), f.blocks->hash);
      auto sums = parse_block_sums(side);
      ASSERT_TRUE(sums) << sums.error().message;
      BlockSumBuilder one_pass(block_size_for(f.size));
      one_pass.update(content.data(), content.size());
      EXPECT_EQ(*sums, one_pass.finish());
    }
  }
  EXPECT_EQ(report->chunked_files, 3u);
  // Nothing but the manifest and the content folder is left in OUT_DIR.
  std::set<std::string> left;
  for (auto& e : fs::directory_iterator(out)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"manifest.json.gz", "static"}));
}

TEST(Publish, SameTreeGivesSameManifestButForGeneratedAt) {
  GameTree tree;
  auto first = publish(tree.src, tree.dir.file("out1"), options());
  ASSERT_TRUE(first) << first.error().text();
  PublishOptions later = options();
  later.threads = 1;  // a different schedule must not change anything
  later.now = [] { return std::chrono::system_clock::now() + std::chrono::hours(30); };
  auto second = publish(tree.src, tree.dir.file("out2"), later);
  ASSERT_TRUE(second) << second.error().text();

  Manifest a = read_manifest(tree.dir.file("out1"));
  Manifest b = read_manifest(tree.dir.file("out2"));
  EXPECT_NE(a.generated_at, b.generated_at);
  b.generated_at = a.generated_at;
  EXPECT_EQ(a, b);

  // With the same generated_at the served object is the same bytes.
  PublishOptions fixed = options();
  fixed.generated_at = "build 42";
  ASSERT_TRUE(publish(tree.src, tree.dir.file("out3"), fixed));
  ASSERT_TRUE(publish(tree.src, tree.dir.file("out3"), fixed));  // over its own earlier output
  ASSERT_TRUE(publish(tree.src, tree.dir.file("out4"), fixed));
  EXPECT_EQ(get(tree.dir, "out3/manifest.json.gz"), get(tree.dir, "out4/manifest.json.gz"));
  EXPECT_EQ(read_manifest(tree.dir.file("out3")).generated_at, "build 42");
}

TEST(Publish, DefaultGeneratedAtIsUtcTimeAndContentDigest) {
  Manifest m;
  m.schema = 2;
  m.product = "Corvane";
  m.chunk_size = 4;
  m.launch_target = "a.exe";
  m.files.push_back({"a.exe", 3, hash_bytes("abc"), std::nullopt, Policy::Replace, std::nullopt, std::nullopt});
  // 2024-05-01T10:00:05Z
  auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1714557605));
  std::string id = default_generated_at(m, t);
  ASSERT_EQ(id.size(), 20u + 1 + 12) << id;
  EXPECT_EQ(id.substr(0, 21), "2024-05-01T10:00:05Z-");
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 21), std::string::npos) << id;

  // generated_at itself does not feed the digest; any content change does.
  Manifest same = m;
  same.generated_at = "anything";
  EXPECT_EQ(default_generated_at(same, t), id);
  Manifest other = m;
  other.files[0].hash = hash_bytes("abd");
  EXPECT_NE(default_generated_at(other, t), id);
}

// Without a slice length asked for, a build takes the one of the manifest already in the
// output folder, so that slices line up from build to build; one that cannot be read gives
// the default and says why.
TEST(Publish, KeepsTheSliceLengthOfThePreviousManifest) {
  struct Case {
    const char* what;
    std::optional<uint64_t> first;   // the first build's length; nullopt: no first build
    std::optional<std::string> put;  // written over the first build's manifest
    std::optional<uint64_t> second;  // asked for by the second build
    uint64_t want;
    bool problem;
  };
  const std::vector<Case> cases = {
      {"no previous manifest", std::nullopt, std::nullopt, std::nullopt, DEFAULT_CHUNK_SIZE, false},
      {"kept from the previous manifest", 3 * CHUNK, std::nullopt, std::nullopt, 3 * CHUNK, false},
      {"asked for: taken whatever was there", 3 * CHUNK, std::nullopt, 2 * CHUNK, 2 * CHUNK, false},
      {"a damaged previous manifest", 3 * CHUNK, std::string("not gzip"), std::nullopt, DEFAULT_CHUNK_SIZE, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GameTree tree;
    const std::string out = tree.dir.file("out");
    if (c.first) {
      ASSERT_TRUE(publish(tree.src, out, options(*c.first)));
    }
    if (c.put) put(tree.dir, std::string("out/") + MANIFEST_FILE, *c.put);
    PublishOptions o = options();
    o.chunk_size = c.second;
    auto report = publish(tree.src, out, o);
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_EQ(read_manifest(out).chunk_size, c.want);
    EXPECT_EQ(report->previous_manifest_problem.has_value(), c.problem);
  }
}

TEST(Publish, InstallOnceGlobsSetThePolicy) {
  GameTree tree;
  PublishOptions o = options();
  o.install_once = {"cfg/*.ini", "**/*.txt", "saves/**"};
  auto report = publish(tree.src, tree.dir.file("out"), o);
  ASSERT_TRUE(report) << report.error().text();
  std::set<std::string> once;
  for (const FileEntry& f : read_manifest(tree.dir.file("out")).files)
    if (f.policy == Policy::InstallOnce) once.insert(f.path);
  EXPECT_EQ(once, (std::set<std::string>{"cfg/user.ini", "Data2/tiếng việt.txt"}));
  EXPECT_EQ(report->unused_globs, (std::vector<std::string>{"saves/**"}));
}

TEST(ContentBase, Normalisation) {
  struct Case {
    const char* ref;
    const char* normalized;  // nullptr: refused
    const char* dir;         // content folder under "OUT"
  };
  const Case cases[] = {
      {"static", "static", "static"},
      {"builds/2024-05-01_a~b", "builds/2024-05-01_a~b", "builds/2024-05-01_a~b"},
      {"//builds//b1/", "/builds/b1", "content"},     // absolute on the server, empty names dropped
      {"/", "/", "content"},                          // the server's root
      {"builds//b1/", "builds/b1", "builds/b1"},      // empty names dropped
      {"/mirror/files", "/mirror/files", "content"},  // absolute path: uploaded elsewhere
      {"https://cdn.example/c/b1", "https://cdn.example/c/b1", "content"},
      {"", nullptr, nullptr},
      {"../up", nullptr, nullptr},  // would leave the content base
      {"a/./b", nullptr, nullptr},
      {"with space", nullptr, nullptr},  // not a URL-safe name
      {"é", nullptr, nullptr},
      {"HTTPS://cdn.example", nullptr, nullptr},      // the downloader only knows lowercase schemes
      {"https://cdn.example/a b", nullptr, nullptr},  // white space in a URL
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref);
    auto n = normalize_content_base(c.ref);
    ASSERT_EQ(n.ok(), c.normalized != nullptr);
    if (!n) continue;
    EXPECT_EQ(*n, c.normalized);
    EXPECT_EQ(content_dir_for("OUT", *n), local_path("OUT", c.dir));
  }
}

TEST(Publish, RefusesUnpublishableTrees) {
  struct Case {
    std::vector<std::string> files;
    std::string launch;
    std::string message_part;
  };
  const std::vector<Case> cases = {
      {{"bin/Corvane.exe", "data/a:b.pak"}, "bin/Corvane.exe", "data/a:b.pak"},             // downloader refuses ":"
      {{"bin/Corvane.exe", "data/a\\b.pak"}, "bin/Corvane.exe", "a\\b.pak"},                // and "\"
      {{"bin/Corvane.exe", "data/what?.pak"}, "bin/Corvane.exe", "what?.pak"},              // Windows cannot store it
      {{"bin/Corvane.exe", "aux/x.pak"}, "bin/Corvane.exe", "device name"},                 // reserved folder name
      {{"bin/Corvane.exe", "data/x.pak", "DATA/X.PAK"}, "bin/Corvane.exe", "letter case"},  // one file on Windows
      {{"bin/Corvane.exe", "readme", "README/x"}, "bin/Corvane.exe", "same name"},          // file vs folder
      {{"bin/Corvane.exe"}, "bin/corvane.exe", "there is bin/Corvane.exe"},  // launch target in another case
      {{"bin/Corvane.exe"}, "bin/missing.exe", "not a file"},
      {{"bin/Corvane.exe"}, "../Corvane.exe", "leaves the install folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message_part);
#ifdef _WIN32
    // Names Windows cannot store cannot be made there either; case clashes fold together.
    if (c.message_part.find_first_of(":\\?") != std::string::npos || c.message_part == "letter case" ||
        c.message_part == "same name" || c.message_part == "device name")
      continue;
#endif
    TempDir dir;
    for (const std::string& f : c.files) put(dir, "src/" + f, "x");
    PublishOptions o = options();
    o.launch_target = c.launch;
    auto r = publish(dir.file("src"), dir.file("out"), o);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find(c.message_part), std::string::npos) << r.error().text();
    // A refused publish leaves nothing served.
    EXPECT_FALSE(fs::exists(dir.file("out/manifest.json.gz")));
    EXPECT_FALSE(fs::exists(dir.file("out/static")));
  }
}

// A source file whose manifest entry the downloader would refuse is refused before anything
// is written, in the downloader's words; so is such a launch target. Names that Windows folds
// together are refused with the downloader's folding.
TEST(Publish, RefusesWhatTheDownloaderRefuses) {
  struct Case {
    std::vector<std::string> files;  // besides bin/Corvane.exe
    std::string launch;
    std::string text;
  };
  auto entry = [](const char* path) { return to_display_text(entry_path_error(path)->text()); };
  auto launch = [](const char* path) { return to_display_text(launch_target_error(path)->text()); };
  std::vector<Case> cases = {
      {{"tavlo-state.json"}, "bin/Corvane.exe", entry("tavlo-state.json")},
      {{"Tavlo-State.json.12.0.tmp"}, "bin/Corvane.exe", entry("Tavlo-State.json.12.0.tmp")},
      {{"data/x.pak.tavlo-part"}, "bin/Corvane.exe", entry("data/x.pak.tavlo-part")},
      {{}, "bin/CON.exe", launch("bin/CON.exe")},
      {{}, "TAVLO-STATE.JSON", launch("TAVLO-STATE.JSON")},
  };
#ifndef _WIN32  // names that cannot be made on Windows, or that fold together there
  cases.push_back({{"data/aux.txt"}, "bin/Corvane.exe", entry("data/aux.txt")});
  cases.push_back({{"nul/a.pak"}, "bin/Corvane.exe", entry("nul/a.pak")});
  cases.push_back({{"data/name."}, "bin/Corvane.exe", entry("data/name.")});
  cases.push_back({{"data/Đá.pak", "data/đá.pak"},
                   "bin/Corvane.exe",
                   "data/Đá.pak and data/đá.pak differ only in letter case; Windows cannot keep both"});
  cases.push_back(
      {{"Ảnh", "ảnh/x"}, "bin/Corvane.exe", "the file Ảnh and the folder ảnh would have the same name on Windows"});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TempDir dir;
    put(dir, "src/bin/Corvane.exe", "x");
    for (const std::string& f : c.files) put(dir, "src/" + f, "x");
    PublishOptions o = options();
    o.launch_target = c.launch;
    auto r = publish(dir.file("src"), dir.file("out"), o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.text);
    EXPECT_FALSE(fs::exists(dir.file("out/manifest.json.gz")));
  }
}

TEST(Publish, FailedPublishKeepsThePreviousOne) {
  struct Case {
    const char* what;
    std::function<void(const GameTree&)> spoil;  // prepares the second publish to fail
    std::string message_part;
  };
  const std::vector<Case> cases = {
      // Found while listing the source.
      {"unpublishable name", [](const GameTree& t) { put(t.dir, "src/data/aux.txt", "x"); }, "device name"},
      // Found after hashing, before any object is moved: an earlier build left a folder
      // where a file now goes, or a file where a folder now goes.
      {"folder in the way",
       [](const GameTree& t) {
         put(t.dir, "src/zz/new.dat", "new");
         put(t.dir, "out/static/zz/new.dat/old.dat", "old");
       },
       "a folder of that name is in the way"},
      {"file in the way",
       [](const GameTree& t) {
         put(t.dir, "src/zz/sub/new.dat", "new");
         put(t.dir, "out/static/zz/sub", "old");
       },
       "is in the way"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
#ifdef _WIN32
    if (c.message_part == "device name") continue;  // cannot be made on Windows
#endif
    GameTree tree;
    std::string out = tree.dir.file("out");
    ASSERT_TRUE(publish(tree.src, out, options()));
    std::string before = get(tree.dir, "out/manifest.json.gz");
    put(tree.dir, "src/bin/Corvane.exe", "a new build");  // sorts before the trouble
    c.spoil(tree);

    auto r = publish(tree.src, out, options());
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find(c.message_part), std::string::npos) << r.error().text();
    EXPECT_EQ(get(tree.dir, "out/manifest.json.gz"), before);
    EXPECT_EQ(get(tree.dir, "out/static/bin/Corvane.exe"), tree.files.at("bin/Corvane.exe"));
    for (auto& e : fs::directory_iterator(out)) EXPECT_NE(e.path().filename().string().rfind(".tavlo-publish", 0), 0u);
  }
}

// The side objects of block sums do not pile up from build to build: a publish that
// succeeds keeps those its manifest and the previous one name (a CDN may still serve the
// previous manifest to some clients) and removes older ones; a failed publish removes
// nothing, and files in that folder not named as side objects are never touched.
TEST(Publish, KeepsTheBlockSumsOfThisAndThePreviousBuildOnly) {
  GameTree tree;
  const std::string out = tree.dir.file("out");
  auto sums_named = [&] {
    std::set<std::string> names;
    for (const FileEntry& f : read_manifest(out).files)
      if (f.blocks) names.insert(block_sums_object(f.blocks->hash).substr(std::string(BLOCK_SUMS_FOLDER).size() + 1));
    return names;
  };
  auto sums_present = [&] {
    std::set<std::string> names;
    for (auto& e : fs::directory_iterator(fs_path(out) / "static" / BLOCK_SUMS_FOLDER))
      names.insert(fs_text(e.path().filename()));
    return names;
  };
  std::vector<std::set<std::string>> builds;
  for (uint32_t build = 0; build < 3; ++build) {
    put(tree.dir, "src/data/runs.pak", pattern(200 * CHUNK + 777, 50 + build));
    put(tree.dir, "src/data/multiple.pak", pattern(3 * CHUNK + build, 60 + build));
    ASSERT_TRUE(publish(tree.src, out, options()));
    builds.push_back(sums_named());
    ASSERT_FALSE(builds.back().empty());
    if (build == 0) put(tree.dir, "out/static/.tavlo-blocks/README.txt", "the publisher's");
#ifndef _WIN32  // a name Windows cannot make
    if (build == 1) {
      // A failed publish of a third build prunes nothing.
      put(tree.dir, "src/data/aux.txt", "x");
      ASSERT_FALSE(publish(tree.src, out, options()));
      fs::remove(fs_path(tree.dir.file("src/data/aux.txt")));
    }
#endif
    std::set<std::string> want = builds.back();
    if (build > 0) want.insert(builds[build - 1].begin(), builds[build - 1].end());
    want.insert("README.txt");
    EXPECT_EQ(sums_present(), want) << "after build " << build;
  }
  EXPECT_EQ(get(tree.dir, "out/static/.tavlo-blocks/README.txt"), "the publisher's");
}

// A publish that was killed leaves its staging folder (partial copies) in OUT_DIR, where it
// would be uploaded with the content: the next publish removes it, but never the folder of
// a publish still at work, which holds the lock inside it.
TEST(Publish, RemovesTheStagingFoldersOfKilledPublishes) {
  GameTree tree;
  const std::string out = tree.dir.file("out");
  put(tree.dir, "out/.tavlo-publish-4000001/3", "a partial copy");  // killed before this lock existed
  put(tree.dir, "out/.tavlo-publish-4000002/lock", "4000002");      // killed: nobody holds its lock
  put(tree.dir, "out/.tavlo-publish-4000002/0", "a partial copy");
  put(tree.dir, "out/.tavlo-publish-4000003/0", "a copy being made");     // at work: its lock is held
  put(tree.dir, "out/.tavlo-publish-4000004/lock/x", "not a lock file");  // odd: left alone
  auto live = platform::FileLock::try_acquire(platform::join(out, ".tavlo-publish-4000003/lock"));
  ASSERT_TRUE(live && live->held());

  ASSERT_TRUE(publish(tree.src, out, options()));
  std::set<std::string> left;
  for (auto& e : fs::directory_iterator(out))
    if (e.path().filename().string().rfind(".tavlo-publish", 0) == 0) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{".tavlo-publish-4000003", ".tavlo-publish-4000004"}));
  EXPECT_EQ(get(tree.dir, "out/.tavlo-publish-4000003/0"), "a copy being made");
}

// A file of one build that is a folder in the next, and the reverse: the previous build's
// objects in the way are replaced; something no build listed still fails the publish.
TEST(Publish, FileBecomesFolderAndFolderBecomesFile) {
  TempDir dir;
  const std::string out = dir.file("out");
  put(dir, "one/bin/Corvane.exe", "x");
  put(dir, "one/data/cfg", "a file");
  put(dir, "one/data/dir/a.txt", "a");
  put(dir, "one/data/dir/sub/b.txt", "b");
  ASSERT_TRUE(publish(dir.file("one"), out, options()));

  put(dir, "two/bin/Corvane.exe", "x");
  put(dir, "two/data/cfg/x.ini", "now a folder");
  put(dir, "two/data/dir", "now a file");
  auto r = publish(dir.file("two"), out, options());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(get(dir, "out/static/data/cfg/x.ini"), "now a folder");
  EXPECT_EQ(get(dir, "out/static/data/dir"), "now a file");

  put(dir, "out/static/data/stray", "not an object of the previous build");
  put(dir, "three/bin/Corvane.exe", "x");
  put(dir, "three/data/stray/y", "y");
  auto refused = publish(dir.file("three"), out, options());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("stray is in the way"), std::string::npos) << refused.error().text();
  EXPECT_EQ(get(dir, "out/static/data/stray"), "not an object of the previous build");
}

#ifndef _WIN32
// A file system whose disk fails every write back to its free space once told to
// (tests/support/failing-disk): writes are taken, the flush that follows fails.
class FailingDisk {
 public:
  explicit FailingDisk(const std::string& dir) : dir_(dir) { up_ = run("up"); }
  ~FailingDisk() { run("down"); }
  bool up() const { return up_; }
  std::string path() const { return dir_ + "/fs"; }
  bool fail() { return run("fail"); }

 private:
  bool run(const char* cmd) {
    const std::string line =
        std::string(TAVLO_TESTS_DIR) + "/support/failing-disk " + cmd + " '" + dir_ + "' >/dev/null 2>&1";
    return std::system(line.c_str()) == 0;
  }
  std::string dir_;
  bool up_ = false;
};

// Copies that cannot be made durable fail the publish before any served object is replaced.
TEST(Publish, AFailedFlushKeepsThePreviousObjects) {
  TempDir disk_dir;
  FailingDisk disk(disk_dir.path());
  if (!disk.up()) GTEST_SKIP() << "no loop-mounted file system here (needs root, loop devices and tmpfs)";
  TempDir dir;
  const std::string src = dir.file("src");
  const std::string exe = pattern(5000, 1), pak = pattern(3 * CHUNK + 5, 2);
  put(dir, "src/bin/Corvane.exe", exe);
  put(dir, "src/data/a.pak", pak);
  const std::string out = disk.path() + "/out";
  ASSERT_TRUE(publish(src, out, options()));
  const std::string before = *platform::read_file(platform::join(out, MANIFEST_FILE));
  ASSERT_TRUE(disk.fail());

  put(dir, "src/bin/Corvane.exe", pattern(6000, 3));
  put(dir, "src/data/a.pak", pattern(3 * CHUNK + 5, 4));
  auto r = publish(src, out, options());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("to the disk"), std::string::npos) << r.error().text();
  // Compared by hash: the bytes would flood the log.
  EXPECT_EQ(hash_bytes(*platform::read_file(platform::join(out, MANIFEST_FILE))), hash_bytes(before));
  EXPECT_EQ(hash_bytes(*platform::read_file(out + "/static/bin/Corvane.exe")), hash_bytes(exe));
  EXPECT_EQ(hash_bytes(*platform::read_file(out + "/static/data/a.pak")), hash_bytes(pak));
}
#endif

TEST(Publish, RefusesOverlappingFolders) {
  GameTree tree;
  // Output inside the source: the walk would publish its own output.
  // Refused before anything is made: no output folder is left in the source.
  for (const char* out : {"src/out", "src/new/deeper/out"}) {
    auto inside = publish(tree.src, tree.dir.file(out), options());
    ASSERT_FALSE(inside);
    EXPECT_NE(inside.error().text().find("inside the source"), std::string::npos) << inside.error().text();
    EXPECT_FALSE(platform::file_info(tree.dir.file("src/out"))) << out;
    EXPECT_FALSE(platform::file_info(tree.dir.file("src/new"))) << out;
  }
  // Source inside the content folder: placing objects could overwrite it.
  PublishOptions o = options();
  o.content_base = "src";
  auto overlap = publish(tree.src, tree.dir.path(), o);
  ASSERT_FALSE(overlap);
  EXPECT_NE(overlap.error().text().find("overlap"), std::string::npos) << overlap.error().text();
  EXPECT_EQ(get(tree.dir, "src/bin/Corvane.exe"), tree.files.at("bin/Corvane.exe"));
}

TEST(Publish, ExternalContentBaseGoesToTheContentFolder) {
  GameTree tree;
  PublishOptions o = options();
  o.content_base = "https://cdn.example/corvane/b1";
  auto r = publish(tree.src, tree.dir.file("out"), o);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->external_content);
  EXPECT_EQ(read_manifest(tree.dir.file("out")).content_base, "https://cdn.example/corvane/b1");
  EXPECT_EQ(get(tree.dir, "out/content/bin/Corvane.exe"), tree.files.at("bin/Corvane.exe"));
}

TEST(Publish, CopiesAreIndependentOfTheSourceLinksAreNot) {
  GameTree tree;
  ASSERT_TRUE(publish(tree.src, tree.dir.file("copied"), options()));
  PublishOptions o = options();
  o.link = true;
  auto linked = publish(tree.src, tree.dir.file("linked"), o);
  ASSERT_TRUE(linked) << linked.error().text();
  EXPECT_EQ(read_manifest(tree.dir.file("linked")).files, read_manifest(tree.dir.file("copied")).files);

  const std::string rel = "data/runs.pak";
  EXPECT_FALSE(fs::equivalent(tree.dir.file("copied/static/" + rel), tree.dir.file("src/" + rel)));
  EXPECT_TRUE(fs::equivalent(tree.dir.file("linked/static/" + rel), tree.dir.file("src/" + rel)));

  // Editing the source in place shows through a link, never through a copy.
  {
    std::fstream f(tree.dir.file("src/" + rel), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(10);
    f.put('!');
  }
  EXPECT_EQ(get(tree.dir, "copied/static/" + rel), tree.files.at(rel));
  EXPECT_EQ(get(tree.dir, "linked/static/" + rel)[10], '!');
  // Publishing again over linked objects replaces them; the source is never written.
  std::string edited = get(tree.dir, "src/" + rel);
  ASSERT_TRUE(publish(tree.src, tree.dir.file("linked"), options()));
  EXPECT_FALSE(fs::equivalent(tree.dir.file("linked/static/" + rel), tree.dir.file("src/" + rel)));
  EXPECT_EQ(get(tree.dir, "src/" + rel), edited);
}

#ifndef _WIN32
TEST(Publish, SymbolicLinks) {
  struct Case {
    const char* what;
    std::function<void(const TempDir&)> make;  // adds to a tree with src/bin/Corvane.exe and outside.dat
    std::string refused;                       // empty: accepted
  };
  const std::vector<Case> cases = {
      {"file link inside",
       [](const TempDir& d) { fs::create_symlink("../bin/Corvane.exe", d.file("src/cfg/copy.exe")); }, ""},
      {"folder link inside", [](const TempDir& d) { fs::create_directory_symlink("../bin", d.file("src/cfg/bin2")); },
       ""},
      {"file link outside",
       [](const TempDir& d) { fs::create_symlink(d.file("outside.dat"), d.file("src/cfg/o.dat")); },
       "outside the source folder"},
      {"folder link outside", [](const TempDir& d) { fs::create_directory_symlink(d.path(), d.file("src/cfg/up")); },
       "outside the source folder"},
      {"relative escape", [](const TempDir& d) { fs::create_symlink("../../outside.dat", d.file("src/cfg/o.dat")); },
       "outside the source folder"},
      {"dangling", [](const TempDir& d) { fs::create_symlink("nothing-here", d.file("src/cfg/gone")); }, "to nothing"},
      {"loop", [](const TempDir& d) { fs::create_directory_symlink("..", d.file("src/cfg/loop")); }, "loop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    put(d, "src/bin/Corvane.exe", "game");
    put(d, "src/cfg/user.ini", "x");
    put(d, "outside.dat", "secret");
    c.make(d);
    auto r = publish(d.file("src"), d.file("out"), options());
    if (!c.refused.empty()) {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().text().find(c.refused), std::string::npos) << r.error().text();
      continue;
    }
    ASSERT_TRUE(r) << r.error().text();
    // The link is published as what it points to, as an ordinary file.
    for (const FileEntry& f : r->manifest.files) {
      EXPECT_EQ(get(d, "out/static/" + f.path), f.path.ends_with(".ini") ? "x" : "game") << f.path;
      EXPECT_FALSE(fs::is_symlink(d.file("out/static/" + f.path)));
    }
    EXPECT_EQ(r->manifest.files.size(), 3u);
  }
}
#endif

}  // namespace
}  // namespace tavlo::publish
