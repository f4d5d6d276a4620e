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

}  // namespace
}  // namespace tavlo::testing
