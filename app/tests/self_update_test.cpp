// The launcher self-update against the fault server's plain mode (/ok/...), with a fake
// program file in a temporary folder and a recorded "start".
#include "app/self_update.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/hash/hash.h"
#include "core/platform/platform.h"
#include "core/sign/signature.h"
#include "core/sign/signing.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_servers.h"

namespace tavlo {
namespace {

using testing::ServerTest;
using testing::TempDir;

// Runs swap_in_new_build alone on real files in a temporary folder, with no server. The program
// path is only a name until a test writes the file, so each test decides which of the program,
// .new and .old files exist beforehand.
class SwapTest : public ::testing::Test {
 protected:
  TempDir dir;
  // Built from dir, so it must stay declared after it: members are initialized in declaration
  // order.
  std::string program = dir.file("CorvaneDownloader.exe");
};

// Starts with all three files, so the swap has to replace an existing .old: "older build" is lost,
// "old build" moves to .old, "new build" takes the program's name and .new is gone.
TEST_F(SwapTest, PutsNewBuildInPlaceAndKeepsOld) {
  dir.write("CorvaneDownloader.exe", "old build");
  dir.write("CorvaneDownloader.exe.new", "new build");
  dir.write("CorvaneDownloader.exe.old", "older build");
  ASSERT_TRUE(swap_in_new_build(program));
  EXPECT_EQ(dir.read("CorvaneDownloader.exe"), "new build");
  EXPECT_EQ(dir.read("CorvaneDownloader.exe.old"), "old build");
  EXPECT_FALSE(platform::file_info(program + ".new"));
}

// The kind of error matters as well as its text: nothing staged is reported as not found.
TEST_F(SwapTest, NothingStagedIsNotFound) {
  dir.write("CorvaneDownloader.exe", "old build");
  auto s = swap_in_new_build(program);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is_not_found());
  EXPECT_EQ(s.error().text(), "no .new binary staged");
  EXPECT_EQ(dir.read("CorvaneDownloader.exe"), "old build");
}

// With no program to move aside, the swap must fail without using up the staged build or putting
// it under the program's name.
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
    // A skip in the base SetUp returns only from that function, so this one has to stop by itself.
    if (IsSkipped()) return;
    dir.write("CorvaneDownloader.exe", OLD);
    host.program_path = [this]() -> IoResult<std::string> { return program; };
    // The path is recorded before the failure switch is looked at, so a start that fails still
    // counts as an attempt in started.
    host.start = [this](const std::string& p) -> IoStatus {
      started.push_back(p);
      if (start_fails) return err(IoError::other("cannot start"));
      return {};
    };
  }

  // The descriptor's base: the fault server's plain mode on this test's folder.
  std::string base() const {
    // object("") ends in a slash; it is dropped so that the base joins with "/builds/..." without
    // a double one.
    std::string folder = object("");
    folder.pop_back();
    return servers().fault_base() + "/ok/" + folder;
  }
  void descriptor(const std::string& version, const std::string& path, const std::string& hash) {
    serve("launcher.json", R"({"version":")" + version + R"(","path":")" + path + R"(","hash":")" + hash + "\"}");
  }
  // Makes a new Fetcher for each call, so repeated updates in one test share only the folder, the
  // server and the host. With the default empty key, an unsigned descriptor is enough to update.
  UpdateOutcome update(const std::string& release_key = "") {
    Fetcher fetcher(base());
    return self_update(fetcher, host, release_key);
  }
  // Checks for no trace at all: the old bytes in place, no .new, no .old and no start. It does not
  // fit after a completed swap, which leaves an .old behind.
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
    // The previous round swapped the files and recorded a start, so the program, .old and started
    // are all put back first.
    dir.write("CorvaneDownloader.exe", OLD);
    (void)platform::remove_file(program + ".old");
    started.clear();
    serve("builds/CorvaneDownloader.exe", NEW);
    descriptor(version, "builds/CorvaneDownloader.exe", hash_bytes(NEW).text());
    EXPECT_EQ(update(), UpdateOutcome::Restarted);
    EXPECT_EQ(dir.read("CorvaneDownloader.exe"), NEW);
    EXPECT_EQ(dir.read("CorvaneDownloader.exe.old"), OLD);
    EXPECT_FALSE(platform::file_info(program + ".new"));
    // The start gets the program's own path, where the new build now lies, not the .new or .old
    // name.
    EXPECT_EQ(started, std::vector<std::string>{program});
  }
}

// The build and its hash are good throughout, so only the version can hold the update back. If
// "1.0.1-beta" were read as 1.0.1 it would update, as the test above shows.
TEST_F(SelfUpdateTest, SameOrLowerVersionsDoNot) {
  serve("builds/CorvaneDownloader.exe", NEW);
  // Equal, shorter spellings of the same version, lower, and an unreadable higher one.
  for (const char* version : {"1.0.0", "1.0", "1", "0.9.9", " 1 . 0 . 0 ", "1.0.1-beta"}) {
    SCOPED_TRACE(version);
    descriptor(version, "builds/CorvaneDownloader.exe", hash_bytes(NEW).text());
    EXPECT_EQ(update(), UpdateOutcome::Continue);
    expect_unchanged();
  }
}

// Version 9.9.9 rules out the version as the reason for refusal, leaving the path or the hash.
TEST_F(SelfUpdateTest, RefusedDescriptorsChangeNothing) {
  serve("builds/CorvaneDownloader.exe", NEW);
  const std::string good = hash_bytes(NEW).text();
  struct Row {
    const char* what;
    std::string path;
    std::string hash;
  };
  // The capitals row changes only the first three characters of a correct hash. The absolute URL
  // names the very build being served, so following it would end in a restart.
  const Row rows[] = {
      {"hash of another file", "builds/CorvaneDownloader.exe", hash_bytes("something else").text()},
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

// "." and ".." pieces would let the resolved URL leave the content base (clients and servers
// resolve them); such paths are refused before the program file is asked for, even when
// they lead back to a good build.
TEST_F(SelfUpdateTest, DotPiecesAreRefusedBeforeAnyRequest) {
  serve("builds/CorvaneDownloader.exe", NEW);
  std::string folder = object("");
  folder.pop_back();
  // The last piece of the folder lets a path step out and return: for a folder a/b, last is b, and
  // "../b/builds/X" below a/b resolves to a/b/builds/X, the good build.
  const std::string last = folder.substr(folder.rfind('/') + 1);
  const std::string refused[] = {
      "../" + last + "/builds/CorvaneDownloader.exe",  // out of the base and back in
      "./builds/CorvaneDownloader.exe",
      "builds/../builds/CorvaneDownloader.exe",
      "builds/./CorvaneDownloader.exe",
      "builds/..",
      "builds\\..\\builds/CorvaneDownloader.exe",
  };
  for (const std::string& path : refused) {
    SCOPED_TRACE(path);
    descriptor("9.9.9", path, hash_bytes(NEW).text());
    EXPECT_EQ(update(), UpdateOutcome::Continue);
    expect_unchanged();
    // Continue alone could also mean that a download failed, so the request log is checked too.
    // This has to come before the next loop, whose paths really are requested.
    for (const std::string& request : fault_requests(folder))
      EXPECT_NE(request.find("launcher.json"), std::string::npos) << request;
  }
  // Dots inside a name, and percent forms (url_for sends "%" as "%25"), are plain names.
  for (const char* path : {"builds/..CorvaneDownloader.exe", "builds/%2e%2e/CorvaneDownloader.exe"}) {
    SCOPED_TRACE(path);
    descriptor("9.9.9", path, hash_bytes(NEW).text());
    EXPECT_EQ(update(), UpdateOutcome::Continue);  // not served: asked for, and not found
    expect_unchanged();
  }
  // One request under each literal name shows that the path was accepted and sent as written, with
  // "%2e" going out as "%252e".
  EXPECT_EQ(fault_requests(object("builds/..CorvaneDownloader.exe")).size(), 1u);
  EXPECT_EQ(fault_requests(object("builds/%252e%252e/CorvaneDownloader.exe")).size(), 1u);
}

// Covers a descriptor that is not there, one without a hash, one that is not JSON, and finally a
// server that refuses the connection.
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
  // Called directly because update() always builds its fetcher from base().
  EXPECT_EQ(self_update(refused, host), UpdateOutcome::Continue);
  expect_unchanged();
}

TEST_F(SelfUpdateTest, NoProgramPathChangesNothing) {
  serve("builds/CorvaneDownloader.exe", NEW);
  descriptor("2", "builds/CorvaneDownloader.exe", hash_bytes(NEW).text());
  host.program_path = []() -> IoResult<std::string> { return err(IoError::other("no path")); };
  EXPECT_EQ(update(), UpdateOutcome::Continue);
  expect_unchanged();
}

// The clean-up does not depend on an update being found: there is no descriptor here, yet
// expect_unchanged requires .old to be gone.
TEST_F(SelfUpdateTest, PreviousOldBuildIsRemovedAtStart) {
  dir.write("CorvaneDownloader.exe.old", "leftover");
  EXPECT_EQ(update(), UpdateOutcome::Continue);  // no descriptor
  expect_unchanged();
}

// The swap comes before the start and is not undone when the start fails. The outcome is Continue,
// with the new build already in place, the old one in .old and a single attempt made.
TEST_F(SelfUpdateTest, FailedStartKeepsNewBuildInPlace) {
  serve("builds/CorvaneDownloader.exe", NEW);
  descriptor("1.0.1", "builds/CorvaneDownloader.exe", hash_bytes(NEW).text());
  start_fails = true;
  EXPECT_EQ(update(), UpdateOutcome::Continue);
  EXPECT_EQ(dir.read("CorvaneDownloader.exe"), NEW);
  EXPECT_EQ(dir.read("CorvaneDownloader.exe.old"), OLD);
  EXPECT_EQ(started.size(), 1u);
}

// The test's own folder stays at the .new name, so the program and started are checked directly
// instead of through expect_unchanged.
TEST_F(SelfUpdateTest, UnwritableStagingChangesNothing) {
  serve("builds/CorvaneDownloader.exe", NEW);
  descriptor("1.0.1", "builds/CorvaneDownloader.exe", hash_bytes(NEW).text());
  // A folder where the staged file would go: it cannot be opened for writing.
  ASSERT_TRUE(platform::create_dirs(program + ".new"));
  EXPECT_EQ(update(), UpdateOutcome::Continue);
  EXPECT_EQ(dir.read("CorvaneDownloader.exe"), OLD);
  EXPECT_TRUE(started.empty());
}

// With a release key the descriptor counts only with its signature by that key: a server
// that points launcher.json elsewhere cannot start a program of its choosing.
TEST_F(SelfUpdateTest, ReleaseKeyNeedsTheDescriptorsSignature) {
  const KeyPair key = make_key_pair().value();
  const std::string sig_name = std::string(LAUNCHER_FILE) + SIGNATURE_SUFFIX;
  serve("builds/CorvaneDownloader.exe", NEW);
  serve("evil/CorvaneDownloader.exe", "the attacker's build");
  const std::string honest =
      R"({"version":"2.0.0","path":"builds/CorvaneDownloader.exe","hash":")" + hash_bytes(NEW).text() + "\"}";
  const std::string elsewhere = R"({"version":"2.0.0","path":"evil/CorvaneDownloader.exe","hash":")" +
                                hash_bytes("the attacker's build").text() + "\"}";
  struct Row {
    const char* what;
    std::string served;     // launcher.json
    std::string signature;  // launcher.json.sig, "" for none
  };
  // In the first row the version, path and hash all match a served build, so only the signature,
  // made over different text, can stop it.
  const Row refused[] = {
      {"pointing elsewhere under the honest signature", elsewhere, sign_document(key.private_pem, honest).value()},
      {"signed by another key", honest, sign_document(make_key_pair().value().private_pem, honest).value()},
      {"no signature", honest, ""},
  };
  for (const Row& row : refused) {
    SCOPED_TRACE(row.what);
    serve("launcher.json", row.served);
    // The row before left its signature on the server, so it has to be deleted. The assertion
    // needs that file to exist, so a row without a signature cannot come first.
    if (row.signature.empty())
      ASSERT_TRUE(platform::remove_file(servers().content_dir + "/" + object(sig_name)));
    else
      serve(sig_name, row.signature);
    EXPECT_EQ(update(key.public_pem), UpdateOutcome::Continue);
    expect_unchanged();
  }
  // The same document and build now succeed with the right signature, which shows that the
  // signature alone caused the refusals of the honest descriptor above.
  serve("launcher.json", honest);
  serve(sig_name, sign_document(key.private_pem, honest).value());
  EXPECT_EQ(update(key.public_pem), UpdateOutcome::Restarted);
  EXPECT_EQ(dir.read("CorvaneDownloader.exe"), NEW);
}

}  // namespace
}  // namespace tavlo
