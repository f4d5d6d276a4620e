// Publisher to player through the built tool: `tavlo publish` a generated build, serve it,
// `tavlo install` it into an empty folder, then publish a second build with a few files
// changed and install it over the first. Only what changed may travel the second time,
// which the fault server (plain ranges under /ok/) counts.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>

#include "state/state.h"
#include "test_servers.h"
#include "temp_dir.h"

namespace tavlo::testing {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t CHUNK = 64 * 1024;

std::string random_bytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

// Runs the tool with arguments (quoted for the shell); returns its exit status, output in *out.
int tavlo(const std::string& args, const std::string& log, std::string* out = nullptr) {
  const std::string cmd = std::string("'") + TAVLO_EXE + "' " + args + " >'" + log + "' 2>&1 </dev/null";
  const int status = std::system(cmd.c_str());
  if (out) {
    std::ifstream in(log, std::ios::binary);
    *out = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string q(const std::string& s) { return "'" + s + "'"; }

// Relative path -> bytes of every file below root.
std::map<std::string, std::string> tree(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    out[fs::relative(e.path(), root).generic_string()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

void write_tree(const std::string& root, const std::map<std::string, std::string>& files) {
  fs::remove_all(root);
  for (const auto& [path, bytes] : files) {
    const fs::path p = fs::path(root) / path;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }
}

class RoundTrip : public ServerTest {
 protected:
  TempDir work;

  // The first build: multi-slice files, one-slice files, an empty file and a user file
  // that is installed once.
  static std::map<std::string, std::string> first_build() {
    std::map<std::string, std::string> files;
    files["bin/game.exe"] = random_bytes(100'000, 1);
    files["data/big.pak"] = random_bytes(16 * CHUNK + 123, 2);
    files["data/mid.pak"] = random_bytes(3 * CHUNK, 3);
    files["empty.txt"] = "";
    files["cfg/user.ini"] = "volume=5\n";
    for (uint32_t i = 0; i < 12; ++i)
      files["maps/m" + std::to_string(10 + i) + ".map"] = random_bytes(5'000 + i * 4'000, 100 + i);
    return files;
  }

  int publish(const std::string& src, const std::string& out, const std::string& build) {
    std::string text;
    const int rc = tavlo("publish " + q(src) + " " + q(out) +
                             " --product Corvane --launch bin/game.exe --install-once 'cfg/*.ini' --chunk-size " +
                             std::to_string(CHUNK) + " --generated-at " + build,
                         work.file("publish-" + build + ".log"), &text);
    EXPECT_EQ(rc, 0) << text;
    return rc;
  }

  // The objects of the published folder requested from the fault server so far.
  std::multiset<std::string> fetched(const std::string& published) {
    const std::string prefix = "GET /ok/" + published + "/";
    std::multiset<std::string> out;
    for (const auto& head : fault_requests(prefix)) {
      const size_t from = head.find(prefix);
      const size_t end = head.find_first_of(" \n", from + 4);
      out.insert(head.substr(from + prefix.size(), end - from - prefix.size()));
    }
    return out;
  }
};

TEST_F(RoundTrip, InstallThenUpdateFetchesOnlyWhatChanged) {
  if (auto missing = nginx_missing()) GTEST_SKIP() << *missing;
  const std::string src = work.file("src");
  const std::string install = work.file("install");
  const std::string published = object("pub");
  const std::string out = servers().content_dir + "/" + published;

  // Build 1 over HTTPS from nginx into an empty folder.
  auto build1 = first_build();
  write_tree(src, build1);
  ASSERT_EQ(publish(src, out, "build-1"), 0);
  std::string text;
  ASSERT_EQ(tavlo("install --base " + q(servers().https_base() + "/" + published) + " " + q(install),
                  work.file("install-1.log"), &text),
            0)
      << text;
  auto installed = tree(install);
  ASSERT_EQ(installed.erase(STATE_FILE_NAME), 1u);
  ASSERT_EQ(installed.erase(LOCK_FILE_NAME), 1u);
  EXPECT_TRUE(installed == build1) << "the first install differs from the source";
  auto state = load_state(install + "/" + STATE_FILE_NAME, "build-1");
  ASSERT_TRUE(state);
  for (const auto& [path, bytes] : build1) {
    if (path == "cfg/user.ini") {
      EXPECT_EQ(state->files.count(path), 0u) << "install-once files have no record";
      continue;
    }
    ASSERT_EQ(state->files.count(path), 1u) << path;
    EXPECT_TRUE(state->files.at(path).verified) << path;
  }

  // The player edits the install-once file; build 2 changes one slice of a large file,
  // the size of a small one, the shipped user file, and adds a file.
  std::ofstream(install + "/cfg/user.ini", std::ios::binary) << "volume=9\n";
  auto build2 = build1;
  build2["data/big.pak"][7 * CHUNK + 5] ^= 0x40;
  build2["maps/m13.map"] = random_bytes(7'777, 500);
  build2["cfg/user.ini"] = "volume=5\nmusic=on\n";
  build2["data/new.pak"] = random_bytes(2 * CHUNK + 1, 501);
  write_tree(src, build2);
  ASSERT_EQ(publish(src, out, "build-2"), 0);

  ASSERT_EQ(tavlo("install --base " + q(servers().fault_base() + "/ok/" + published) + " " + q(install),
                  work.file("install-2.log"), &text),
            0)
      << text;

  const auto asked = fetched(published);
  const std::set<std::string> objects(asked.begin(), asked.end());
  EXPECT_EQ(objects, (std::set<std::string>{"manifest.json.gz", "static/data/big.pak", "static/data/new.pak",
                                            "static/maps/m13.map"}));
  EXPECT_EQ(asked.count("manifest.json.gz"), 1u);
  EXPECT_EQ(asked.count("static/data/new.pak"), 3u);  // three slices, once each
  EXPECT_EQ(asked.count("static/maps/m13.map"), 1u);
  EXPECT_EQ(asked.count("static/data/big.pak"), 1u);  // the one slice that changed

  auto expected = build2;
  expected["cfg/user.ini"] = "volume=9\n";  // never replaced
  installed = tree(install);
  ASSERT_EQ(installed.erase(STATE_FILE_NAME), 1u);
  ASSERT_EQ(installed.erase(LOCK_FILE_NAME), 1u);
  EXPECT_TRUE(installed == expected) << "the update differs from the second build";

  ASSERT_EQ(tavlo("verify --base " + q(servers().https_base() + "/" + published) + " " + q(install),
                  work.file("verify.log"), &text),
            0)
      << text;
}

// A new build that changes three slices of a pack file and grows it by one slice (or cuts
// its last one): the update asks for exactly the changed slices and the manifest, and the
// second publish keeps the first one's slice length without being told.
TEST_F(RoundTrip, UpdateFetchesOnlyTheChangedSlicesOfAPackFile) {
  if (auto missing = nginx_missing()) GTEST_SKIP() << *missing;
  constexpr uint64_t MiB = 1024 * 1024;
  struct Case {
    const char* what;
    uint64_t new_size;
    std::set<std::string> ranges;  // Range headers of the update's requests for the pack file
  };
  const std::vector<Case> cases = {
      {"grows by one slice",
       17 * MiB,
       {"bytes=2097152-3145727", "bytes=7340032-8388607", "bytes=11534336-12582911", "bytes=16777216-17825791"}},
      {"shrinks by one slice", 15 * MiB, {"bytes=2097152-3145727", "bytes=7340032-8388607", "bytes=11534336-12582911"}},
  };
  for (size_t n = 0; n < cases.size(); ++n) {
    const Case& c = cases[n];
    SCOPED_TRACE(c.what);
    const std::string src = work.file("slices-src-" + std::to_string(n));
    const std::string install = work.file("slices-install-" + std::to_string(n));
    const std::string published = object("slices-" + std::to_string(n));
    const std::string out = servers().content_dir + "/" + published;

    std::map<std::string, std::string> build1;
    build1["bin/game.exe"] = random_bytes(70'000, 7);
    build1["data/pack.pak"] = random_bytes(16 * MiB, 8);
    write_tree(src, build1);
    std::string text;
    ASSERT_EQ(tavlo("publish " + q(src) + " " + q(out) +
                        " --product Corvane --launch bin/game.exe --chunk-size 1048576 --generated-at build-1",
                    work.file("slices-publish-1.log"), &text),
              0)
        << text;
    ASSERT_EQ(tavlo("install --base " + q(servers().https_base() + "/" + published) + " " + q(install),
                    work.file("slices-install-1.log"), &text),
              0)
        << text;

    auto build2 = build1;
    std::string& pack = build2["data/pack.pak"];
    for (uint64_t slice : {2, 7, 11}) pack[slice * MiB + 12345] ^= 0x5a;
    if (c.new_size > pack.size())
      pack += random_bytes(c.new_size - pack.size(), 9);
    else
      pack.resize(c.new_size);
    write_tree(src, build2);
    ASSERT_EQ(
        tavlo("publish " + q(src) + " " + q(out) + " --product Corvane --launch bin/game.exe --generated-at build-2",
              work.file("slices-publish-2.log"), &text),
        0)
        << text;
    ASSERT_EQ(tavlo("install --base " + q(servers().fault_base() + "/ok/" + published) + " " + q(install),
                    work.file("slices-install-2.log"), &text),
              0)
        << text;

    const auto asked = fetched(published);
    EXPECT_EQ(std::set<std::string>(asked.begin(), asked.end()),
              (std::set<std::string>{"manifest.json.gz", "static/data/pack.pak"}));
    EXPECT_EQ(asked.count("manifest.json.gz"), 1u);
    std::multiset<std::string> ranges;
    for (const auto& head : fault_requests("GET /ok/" + published + "/static/data/pack.pak")) {
      const size_t at = head.find("Range: ");
      ASSERT_NE(at, std::string::npos) << head;
      ranges.insert(head.substr(at + 7, head.find('\n', at) - at - 7));
    }
    EXPECT_EQ(std::set<std::string>(ranges.begin(), ranges.end()), c.ranges);
    EXPECT_EQ(ranges.size(), c.ranges.size()) << "a slice was asked for twice";

    auto installed = tree(install);
    ASSERT_EQ(installed.erase(STATE_FILE_NAME), 1u);
    ASSERT_EQ(installed.erase(LOCK_FILE_NAME), 1u);
    EXPECT_TRUE(installed == build2) << "the update differs from the second build";
    ASSERT_EQ(tavlo("verify --base " + q(servers().https_base() + "/" + published) + " " + q(install),
                    work.file("slices-verify.log"), &text),
              0)
        << text;
  }
}

}  // namespace
}  // namespace tavlo::testing
