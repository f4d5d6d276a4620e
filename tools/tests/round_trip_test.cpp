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
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>

#include "tests/support/gzip_text.h"
#include "core/manifest/manifest.h"
#include "core/manifest/manifest_writer.h"
#include "core/state/release_record.h"
#include "core/state/release_files.h"
#include "core/state/state.h"
#include "tests/support/test_servers.h"
#include "tests/support/temp_dir.h"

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

  int publish(const std::string& src, const std::string& out, const std::string& build, const std::string& extra = "") {
    std::string text;
    const int rc = tavlo("publish " + q(src) + " " + q(out) +
                             " --product Corvane --launch bin/game.exe --install-once 'cfg/*.ini' --chunk-size " +
                             std::to_string(CHUNK) + " --generated-at " + build + extra,
                         work.file("publish-" + build + ".log"), &text);
    EXPECT_EQ(rc, 0) << text;
    return rc;
  }

  // The message of a signed publish that must be refused.
  std::string publish_refused(const std::string& src, const std::string& out, const std::string& build,
                              const std::string& key) {
    std::string text;
    EXPECT_EQ(tavlo("publish " + q(src) + " " + q(out) + " --product Corvane --launch bin/game.exe --generated-at " +
                        build + " --sign " + q(key),
                    work.file("refused-publish.log"), &text),
              1);
    return text;
  }
  static std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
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
  ASSERT_EQ(installed.erase(RELEASE_FILES_FILE_NAME), 1u);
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
  std::set<std::string> objects(asked.begin(), asked.end());
  // The two changed files were rebuilt from their old copies, each with its block sums.
  EXPECT_EQ(std::erase_if(objects, [](const std::string& o) { return o.starts_with("static/.tavlo-blocks/"); }), 2u);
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
  ASSERT_EQ(installed.erase(RELEASE_FILES_FILE_NAME), 1u);
  EXPECT_TRUE(installed == expected) << "the update differs from the second build";

  ASSERT_EQ(tavlo("verify --base " + q(servers().https_base() + "/" + published) + " " + q(install),
                  work.file("verify.log"), &text),
            0)
      << text;
}

// The publisher signs with a key from `tavlo keygen`; an install with --release-key takes
// only what that key signed, never goes back to an older build, and a refusal leaves the
// folder as it was. inspect checks the signatures of a published folder.
TEST_F(RoundTrip, SignedReleasesRefuseForgeriesAndRollbacks) {
  if (auto missing = nginx_missing()) GTEST_SKIP() << *missing;
  const std::string key = work.file("release.pem"), pub = work.file("release.pub");
  const std::string src = work.file("src"), install = work.file("install");
  const std::string published = object("pub"), older = object("older");
  const std::string out = servers().content_dir + "/" + published;
  const std::string old_out = servers().content_dir + "/" + older;
  auto base = [&](const std::string& folder) { return q(servers().https_base() + "/" + folder); };
  std::string text;

  ASSERT_EQ(tavlo("keygen " + q(key) + " " + q(pub), work.file("keygen.log"), &text), 0) << text;
  EXPECT_EQ(fs::status(key).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_NE(tavlo("keygen " + q(key) + " " + q(work.file("other.pub")), work.file("keygen-again.log"), &text), 0);
  EXPECT_NE(text.find("exists; keys are never replaced"), std::string::npos) << text;
  // One file named for both halves, however spelled, is refused as that, and left absent.
  const std::string both = work.file("both.pem");
  for (const std::string& second : {both, work.file("./both.pem"), work.file("sub/../both.pem")}) {
    fs::create_directories(work.file("sub"));
    EXPECT_NE(tavlo("keygen " + q(both) + " " + q(second), work.file("keygen-both.log"), &text), 0) << second;
    EXPECT_NE(text.find("name one file; the two keys need two files"), std::string::npos) << text;
    EXPECT_EQ(text.find("exists"), std::string::npos) << text;
    EXPECT_FALSE(fs::exists(both));
  }

  auto build = first_build();
  write_tree(src, build);
  ASSERT_EQ(publish(src, old_out, "2024-01-01T00:00:00Z", " --sign " + q(key)), 0);
  ASSERT_EQ(publish(src, out, "2024-02-01T00:00:00Z", " --sign " + q(key)), 0);
  // A signed publish never puts an older build over a newer one.
  EXPECT_EQ(publish_refused(src, out, "2024-01-15T00:00:00Z", key),
            "tavlo publish: generated_at 2024-01-15T00:00:00Z "
            "sorts before 2024-02-01T00:00:00Z of " +
                out +
                "/manifest.json.gz; installs that check signatures "
                "would refuse it as a rollback (give a later --generated-at)\n");
  // Installs take an equal generated_at for the same build: another build never gets it,
  // while the same build may be published again.
  auto patched = build;
  patched["data/mid.pak"][7] ^= 1;
  write_tree(work.file("patched"), patched);
  EXPECT_EQ(publish_refused(work.file("patched"), out, "2024-02-01T00:00:00Z", key),
            "tavlo publish: generated_at 2024-02-01T00:00:00Z is already that of another build in " + out +
                "/manifest.json.gz; installs that check signatures would take one for the other (give a later "
                "--generated-at)\n");
  ASSERT_EQ(publish(src, out, "2024-02-01T00:00:00Z", " --sign " + q(key)), 0);
  ASSERT_EQ(tavlo("inspect " + q(out) + " --release-key " + q(pub), work.file("inspect.log"), &text), 0) << text;
  EXPECT_NE(text.find("manifest signature: good"), std::string::npos) << text;

  ASSERT_EQ(tavlo("install --base " + base(published) + " --release-key " + q(pub) + " " + q(install),
                  work.file("install.log"), &text),
            0)
      << text;
  auto installed = tree(install);
  ASSERT_EQ(installed.erase(STATE_FILE_NAME), 1u);
  ASSERT_EQ(installed.erase(RELEASE_RECORD_FILE_NAME), 1u);
  ASSERT_EQ(installed.erase(LOCK_FILE_NAME), 1u);
  ASSERT_EQ(installed.erase(RELEASE_FILES_FILE_NAME), 1u);
  EXPECT_TRUE(installed == build);
  ASSERT_EQ(tavlo("verify --base " + base(published) + " --release-key " + q(pub) + " " + q(install),
                  work.file("verify.log"), &text),
            0)
      << text;

  const std::string manifest_file = out + "/manifest.json.gz";
  const std::string signed_manifest = read_file(manifest_file);
  Manifest changed = parse_manifest(signed_manifest).value();
  changed.files[0].hash = Hash{};
  struct Case {
    const char* what;
    std::string base;
    std::function<void()> tamper;
    std::string error;  // of install and verify, after "tavlo install: " / "tavlo verify: "
  };
  const Case cases[] = {
      {"one hash changed", published,
       [&] { std::ofstream(manifest_file, std::ios::binary) << gzip(serialize_manifest(changed)); },
       "Chữ ký của manifest không đúng: manifest không phải do nhà phát hành ký, hoặc đã bị sửa đổi."},
      {"no signature", published, [&] { fs::remove(manifest_file + ".sig"); },
       "Không tải được chữ ký của manifest: HTTP 404 for " + servers().https_base() + "/" + published +
           "/manifest.json.gz.sig: "},
      {"an older signed build", older, [] {},
       "Manifest cũ hơn bản đã cài đặt (2024-01-01T00:00:00Z trước 2024-02-01T00:00:00Z): không thể quay lại bản "
       "phát hành cũ."},
  };
  // The lock file is rewritten by every run that takes the folder: it is not content.
  auto content = [&] {
    auto files = tree(install);
    files.erase(LOCK_FILE_NAME);
    files.erase(RELEASE_FILES_FILE_NAME);
    return files;
  };
  const auto before = content();
  const std::string signature = read_file(manifest_file + ".sig");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.tamper();
    for (const char* command : {"install", "verify"}) {
      EXPECT_EQ(tavlo(std::string(command) + " --base " + base(c.base) + " --release-key " + q(pub) + " " + q(install),
                      work.file("refused.log"), &text),
                1);
      EXPECT_EQ(text.rfind("tavlo " + std::string(command) + ": " + c.error, 0), 0u) << text;
    }
    EXPECT_TRUE(content() == before) << "a refused manifest changed the folder";
    if (c.base == published) {
      EXPECT_EQ(tavlo("inspect " + q(out) + " --release-key " + q(pub), work.file("inspect-bad.log"), &text), 1);
      EXPECT_NE(text.find("tavlo inspect: manifest signature: "), std::string::npos) << text;
    }
    std::ofstream(manifest_file, std::ios::binary) << signed_manifest;
    std::ofstream(manifest_file + ".sig", std::ios::binary) << signature;
  }

  // A launcher descriptor edited after signing fails inspect.
  std::ofstream(work.file("CorvaneDownloader.exe"), std::ios::binary) << std::string("build 1.2.3\0", 12);
  ASSERT_EQ(
      tavlo("launcher " + q(work.file("CorvaneDownloader.exe")) + " " + q(out) + " --version 1.2.3 --sign " + q(key),
            work.file("launcher.log"), &text),
      0)
      << text;
  ASSERT_EQ(tavlo("inspect " + q(out) + " --release-key " + q(pub), work.file("inspect-l.log"), &text), 0) << text;
  EXPECT_NE(text.find("launcher signature: good"), std::string::npos) << text;
  std::ofstream(out + "/launcher.json", std::ios::binary)
      << R"({"version":"9.0.0","path":"launcher/1.2.3/CorvaneDownloader.exe","hash":"b3:00"})";
  EXPECT_EQ(tavlo("inspect " + q(out) + " --release-key " + q(pub), work.file("inspect-l2.log"), &text), 1);
  EXPECT_NE(text.find("launcher signature: " + out + "/launcher.json.sig is not a signature of this file"),
            std::string::npos)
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
    ASSERT_EQ(tavlo("publish " + q(src) + " " + q(out) +
                        " --product Corvane --launch bin/game.exe --generated-at build-2 --no-block-sums",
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
    ASSERT_EQ(installed.erase(RELEASE_FILES_FILE_NAME), 1u);
    EXPECT_TRUE(installed == build2) << "the update differs from the second build";
    ASSERT_EQ(tavlo("verify --base " + q(servers().https_base() + "/" + published) + " " + q(install),
                    work.file("slices-verify.log"), &text),
              0)
        << text;
  }
}

}  // namespace
}  // namespace tavlo::testing
