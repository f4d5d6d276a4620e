// The launcher self-update against the fault server's plain mode (/ok/...), with a fake
// program file in a temporary folder and a recorded "start".
#include "self_update.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "hash/hash.h"
#include "platform/platform.h"
#include "temp_dir.h"
#include "test_servers.h"

namespace tavlo {
namespace {

using testing::ServerTest;
using testing::TempDir;

TEST(ParseVersion, Table) {
  struct Row {
    const char* text;
    std::optional<Version> want;
  };
  const Row rows[] = {
      {"1.0.0", Version{1, 0, 0}},
      {"1.0", Version{1, 0, 0}},                   // missing patch reads 0
      {"2", Version{2, 0, 0}},                     // missing minor and patch
      {" 1 . 2 . 3 ", Version{1, 2, 3}},           // blanks around numbers and dots
      {"1.2.3.4", Version{1, 2, 3}},               // fourth piece ignored
      {"1.2.3.x", Version{1, 2, 3}},               // even when it is not a number
      {"+1.+2.+3", Version{1, 2, 3}},              // leading plus allowed
      {"4294967295.0.0", Version{4294967295u, 0, 0}},  // largest u32
      {"1.2.3-beta", std::nullopt},                // suffix on the patch
      {"4294967296", std::nullopt},                // beyond u32
      {"-1.0", std::nullopt},                      // sign
      {"1..2", std::nullopt},                      // empty middle piece
      {"1.", std::nullopt},                        // empty minor piece
      {"", std::nullopt},                          // empty
      {" \t ", std::nullopt},                      // blank
      {"v1.0", std::nullopt},                      // prefix
      {"++1", std::nullopt},                       // two signs
  };
  for (const Row& row : rows) EXPECT_EQ(parse_version(row.text), row.want) << row.text;
}

TEST(ParseLauncher, Records) {
  auto l = parse_launcher(R"({"hash":"b3:aa","path":"bin/x.exe","version":"1.2","extra":[1,{"a":2}]})");
  ASSERT_TRUE(l) << l.error();
  EXPECT_EQ(*l, (Launcher{"1.2", "bin/x.exe", "b3:aa", 0}));

  auto with_schema = parse_launcher(R"({"version":"1","path":"p","hash":"h","min_manifest_schema":2})");
  ASSERT_TRUE(with_schema);
  EXPECT_EQ(with_schema->min_manifest_schema, 2u);

  struct Bad {
    const char* text;
    const char* error_start;
  };
  const Bad bad[] = {
      {R"({"version":"1","path":"p"})", "missing field `hash`"},
      {R"({"version":"1","version":"2","path":"p","hash":"h"})", "duplicate field `version`"},
      {R"({"version":1,"path":"p","hash":"h"})", "invalid type"},
      {R"({"version":"1","path":"p","hash":"h"} x)", "trailing characters"},
      {R"({"version":"1","path":"p","hash":"h","min_manifest_schema":-1})", "invalid"},
  };
  for (const Bad& b : bad) {
    auto r = parse_launcher(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error().rfind(b.error_start, 0), 0u) << r.error();
  }
}

class SwapTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string program = dir.file("CorvaneDownloader.exe");
};

TEST_F(SwapTest, PutsNewBuildInPlaceAndKeepsOld) {
  dir.write("CorvaneDownloader.exe", "old build");
  dir.write("CorvaneDownloader.exe.new", "new build");
  dir.write("CorvaneDownloader.exe.old", "older build");
  ASSERT_TRUE(swap_in_new_build(program));
  EXPECT_EQ(dir.read("CorvaneDownloader.exe"), "new build");
  EXPECT_EQ(dir.read("CorvaneDownloader.exe.old"), "old build");
  EXPECT_FALSE(platform::file_info(program + ".new"));
}

TEST_F(SwapTest, NothingStagedIsNotFound) {
  dir.write("CorvaneDownloader.exe", "old build");
  auto s = swap_in_new_build(program);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is_not_found());
  EXPECT_EQ(s.error().text(), "no .new binary staged");
  EXPECT_EQ(dir.read("CorvaneDownloader.exe"), "old build");
}

TEST_F(SwapTest, MissingProgramChangesNothing) {
  dir.write("CorvaneDownloader.exe.new", "new build");
  EXPECT_FALSE(swap_in_new_build(program));
  EXPECT_EQ(dir.read("CorvaneDownloader.exe.new"), "new build");
  EXPECT_FALSE(platform::file_info(program));
}

// A program folder with a build in it, a content folder on the fault server, and a host
// whose start is recorded.
class SelfUpdateTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    if (IsSkipped()) return;
    dir.write("CorvaneDownloader.exe", OLD);
    host.program_path = [this]() -> IoResult<std::string> { return program; };
    host.start = [this](const std::string& p) -> IoStatus {
      started.push_back(p);
      if (start_fails) return err(IoError::other("cannot start"));
      return {};
    };
  }

  // The descriptor's base: the fault server's plain mode on this test's folder.
  std::string base() const {
    std::string folder = object("");
    folder.pop_back();
    return servers().fault_base() + "/ok/" + folder;
  }
  void descriptor(const std::string& version, const std::string& path, const std::string& hash) {
    serve("launcher.json", R"({"version":")" + version + R"(","path":")" + path + R"(","hash":")" + hash + "\"}");
  }
  UpdateOutcome update() {
    Fetcher fetcher(base());
    return self_update(fetcher, host);
  }
  void expect_unchanged() {
    EXPECT_EQ(dir.read("CorvaneDownloader.exe"), OLD);
    EXPECT_FALSE(platform::file_info(program + ".new"));
    EXPECT_FALSE(platform::file_info(program + ".old"));
    EXPECT_TRUE(started.empty());
  }

  static constexpr const char* OLD = "old build";
  static constexpr const char* NEW = "new build, a little longer";
  TempDir dir;
  std::string program = dir.file("CorvaneDownloader.exe");
  SelfUpdateHost host;
  std::vector<std::string> started;
  bool start_fails = false;
};

TEST_F(SelfUpdateTest, HigherVersionsUpdate) {
  for (const char* version : {"1.0.1", "1.1", "2"}) {
    SCOPED_TRACE(version);
    dir.write("CorvaneDownloader.exe", OLD);
    (void)platform::remove_file(program + ".old");
    started.clear();
    serve("builds/CorvaneDownloader.exe", NEW);
    descriptor(version, "builds/CorvaneDownloader.exe", hash_bytes(NEW));
    EXPECT_EQ(update(), UpdateOutcome::Restarted);
    EXPECT_EQ(dir.read("CorvaneDownloader.exe"), NEW);
    EXPECT_EQ(dir.read("CorvaneDownloader.exe.old"), OLD);
    EXPECT_FALSE(platform::file_info(program + ".new"));
    EXPECT_EQ(started, std::vector<std::string>{program});
  }
}

TEST_F(SelfUpdateTest, SameOrLowerVersionsDoNot) {
  serve("builds/CorvaneDownloader.exe", NEW);
  // Equal, shorter spellings of the same version, lower, and an unreadable higher one.
  for (const char* version : {"1.0.0", "1.0", "1", "0.9.9", " 1 . 0 . 0 ", "1.0.1-beta"}) {
    SCOPED_TRACE(version);
    descriptor(version, "builds/CorvaneDownloader.exe", hash_bytes(NEW));
    EXPECT_EQ(update(), UpdateOutcome::Continue);
    expect_unchanged();
  }
}

TEST_F(SelfUpdateTest, RefusedDescriptorsChangeNothing) {
  serve("builds/CorvaneDownloader.exe", NEW);
  const std::string good = hash_bytes(NEW);
  struct Row {
    const char* what;
    std::string path;
    std::string hash;
  };
  const Row rows[] = {
      {"hash of another file", "builds/CorvaneDownloader.exe", hash_bytes("something else")},
      {"hash text in capitals", "builds/CorvaneDownloader.exe", "B3:" + good.substr(3)},
      {"absolute URL", base() + "/builds/CorvaneDownloader.exe", good},
      {"rooted path", "/" + object("builds/CorvaneDownloader.exe"), good},
      {"empty path", "", good},
      {"missing program file", "builds/missing.exe", good},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    descriptor("9.9.9", row.path, row.hash);
    EXPECT_EQ(update(), UpdateOutcome::Continue);
    expect_unchanged();
  }
}

TEST_F(SelfUpdateTest, MissingOrMalformedDescriptorChangesNothing) {
  EXPECT_EQ(update(), UpdateOutcome::Continue);  // 404
  expect_unchanged();
  serve("launcher.json", R"({"version":"2.0","path":"x"})");
  EXPECT_EQ(update(), UpdateOutcome::Continue);
  expect_unchanged();
  serve("launcher.json", "not json");
  EXPECT_EQ(update(), UpdateOutcome::Continue);
  expect_unchanged();

  Fetcher refused("http://127.0.0.1:" + std::to_string(servers().refused_port));
  EXPECT_EQ(self_update(refused, host), UpdateOutcome::Continue);
  expect_unchanged();
}

TEST_F(SelfUpdateTest, NoProgramPathChangesNothing) {
  serve("builds/CorvaneDownloader.exe", NEW);
  descriptor("2", "builds/CorvaneDownloader.exe", hash_bytes(NEW));
  host.program_path = []() -> IoResult<std::string> { return err(IoError::other("no path")); };
  EXPECT_EQ(update(), UpdateOutcome::Continue);
  expect_unchanged();
}

TEST_F(SelfUpdateTest, PreviousOldBuildIsRemovedAtStart) {
  dir.write("CorvaneDownloader.exe.old", "leftover");
  EXPECT_EQ(update(), UpdateOutcome::Continue);  // no descriptor
  expect_unchanged();
}

TEST_F(SelfUpdateTest, FailedStartKeepsNewBuildInPlace) {
  serve("builds/CorvaneDownloader.exe", NEW);
  descriptor("1.0.1", "builds/CorvaneDownloader.exe", hash_bytes(NEW));
  start_fails = true;
  EXPECT_EQ(update(), UpdateOutcome::Continue);
  EXPECT_EQ(dir.read("CorvaneDownloader.exe"), NEW);
  EXPECT_EQ(dir.read("CorvaneDownloader.exe.old"), OLD);
  EXPECT_EQ(started.size(), 1u);
}

TEST_F(SelfUpdateTest, UnwritableStagingChangesNothing) {
  serve("builds/CorvaneDownloader.exe", NEW);
  descriptor("1.0.1", "builds/CorvaneDownloader.exe", hash_bytes(NEW));
  // A folder where the staged file would go: it cannot be opened for writing.
  ASSERT_TRUE(platform::create_dirs(program + ".new"));
  EXPECT_EQ(update(), UpdateOutcome::Continue);
  EXPECT_EQ(dir.read("CorvaneDownloader.exe"), OLD);
  EXPECT_TRUE(started.empty());
}

}  // namespace
}  // namespace tavlo
