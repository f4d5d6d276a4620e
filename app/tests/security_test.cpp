// A hostile or broken content server against the whole startup sequence (run() as `tavlo
// install` runs it: fetch, parse, validate, plan, engine): whatever the manifest says,
// nothing is written outside the install folder, and a refused manifest writes nothing but
// the install folder itself, which is made before the fetch. The rules themselves are
// tested beside their code (manifest_test: path rules and the gzip bomb's memory bound;
// fetch_test: TLS refusals; self_update_test: launcher descriptors).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/hash/hash.h"
#include "core/json/json_reader.h"
#include "core/manifest/manifest.h"
#include "core/platform/platform.h"
#include "app/run.h"
#include "app/tests/run_fixture.h"
#include "app/settings.h"
#include "tests/support/gzip_text.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_servers.h"

namespace tavlo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::unique_name;

struct Entry {
  std::string path;  // as the manifest spells it
  std::string content;
};

std::string manifest_json(const std::vector<Entry>& files, const std::string& launch_target) {
  std::string out = R"({"schema":2,"product":"Corvane","generated_at":"g","chunk_size":4096,)"
                    R"("chunk_threshold":0,"content_base":"static","total_bytes":0,"file_count":0,)"
                    R"("launch_target":)";
  json::append_string(out, launch_target);
  out += R"(,"files":[)";
  for (size_t i = 0; i < files.size(); ++i) {
    if (i > 0) out += ',';
    out += R"({"path":)";
    json::append_string(out, files[i].path);
    out += R"(,"size":)" + std::to_string(files[i].content.size()) + R"(,"hash":")" +
           hash_bytes(files[i].content).text() + "\"}";
  }
  return out + "]}";
}

// One gzip member of head, then `repeat` copies of unit, then tail.
std::string gzip(const std::string& head, const std::string& unit = "", int repeat = 0, const std::string& tail = "") {
  return tavlo::testing::gzip_repeated(head, unit, static_cast<uint64_t>(repeat), tail);
}

// Every file and folder below root, as relative paths with "/" on every system.
std::vector<std::string> tree(const std::string& root) {
  std::vector<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(root))
    found.push_back(fs::relative(e.path(), root).generic_string());
  return found;
}

class SecurityTest : public testing::RunFixture {
 protected:
  // Serves the manifest (and any content below static/) and returns the base URL to install from.
  std::string serve_manifest(const std::string& gz) {
    std::string object = serve("manifest.json.gz", gz);
    return servers().fault_base() + "/ok/" + object.substr(0, object.rfind('/'));
  }
};

TEST_F(SecurityTest, ManifestThatWouldLeaveTheFolderWritesNothing) {
  struct Case {
    std::vector<Entry> files;
    std::string launch_target;
    const char* edge;
  };
  const std::string target = "Corvane.exe";
  const Case cases[] = {
      {{{"../outside.dll", "x"}}, target, "parent segment"},
      {{{"game/../../outside.dll", "x"}}, target, "climbs out below a folder"},
      {{{"a/./b", "x"}}, target, "current-folder segment"},
      {{{"..\\outside.dll", "x"}}, target, "Windows separator with a parent"},
      {{{"C:/Windows/evil.dll", "x"}}, target, "drive letter"},
      {{{"C:\\Windows\\evil.dll", "x"}}, target, "drive letter, Windows separators"},
      {{{"\\\\server\\share\\evil.dll", "x"}}, target, "network path"},
      {{{"data/readme.txt:hidden", "x"}}, target, "alternate data stream"},
      {{{"", "x"}}, target, "names nothing"},
      // One bad entry refuses the whole manifest, even after good ones.
      {{{"good.bin", "fine"}, {"../outside.dll", "x"}}, target, "bad entry after a good one"},
      {{{"good.bin", "fine"}}, "../Corvane.exe", "launch target above the folder"},
      {{{"good.bin", "fine"}}, "C:\\Windows\\System32\\cmd.exe", "launch target on a drive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.edge);
    std::string base = serve_manifest(gzip(manifest_json(c.files, c.launch_target)));
    TempDir parent;
    auto error = install_as_tool(base, parent.file("game"), 2);
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->starts_with("Manifest không hợp lệ: ")) << *error;
    EXPECT_NE(error->find("leaves the install folder"), std::string::npos) << *error;
    // Refused before anything was written: the install folder holds only its lock file.
    EXPECT_EQ(tree(parent.path()), (std::vector<std::string>{"game", "game/" + std::string(LOCK_FILE_NAME)}));
    EXPECT_TRUE(ui.windows.empty());
  }
}

TEST_F(SecurityTest, LeadingSlashesStayBelowTheInstallFolder) {
  // Empty segments are dropped, so a path written like an absolute one names a file inside
  // the install folder, never one at the root of the disk.
  const std::string name = "tavlo-security-" + unique_name();
  const std::vector<Entry> files = {{"/" + name + "/x.bin", "abc"}, {"//" + name + "//y.bin", "defg"}};
  serve("static/" + name + "/x.bin", "abc");
  serve("static/" + name + "/y.bin", "defg");
  std::string base = serve_manifest(gzip(manifest_json(files, "/" + name + "/x.bin")));
  TempDir parent;
  auto error = install_as_tool(base, parent.file("game"), 2);
  ASSERT_FALSE(error) << *error;
  ASSERT_EQ(ui.windows.size(), 1u);
  EXPECT_EQ(ui.windows[0].ended_in, Phase::Done);
  EXPECT_EQ(parent.read("game/" + name + "/x.bin"), "abc");
  EXPECT_EQ(parent.read("game/" + name + "/y.bin"), "defg");
  EXPECT_FALSE(fs::exists(fs::path("/") / name));
}

TEST_F(SecurityTest, GzipBombIsRefusedAndWritesNothing) {
  // About 300 KiB on the wire that would inflate to 300 MiB inside a product name.
  const std::string head = R"({"schema":2,"generated_at":"g","chunk_size":4,"chunk_threshold":0,)"
                           R"("launch_target":"x.exe","total_bytes":0,"file_count":0,"files":[],"product":")";
  std::string bomb = gzip(head, std::string(1 << 20, ' '), 300, "\"}");
  ASSERT_LT(bomb.size(), 1u << 20);
  std::string base = serve_manifest(bomb);
  TempDir parent;
  auto error = install_as_tool(base, parent.file("game"), 2);
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, "Manifest không hợp lệ: manifest I/O error: decompressed manifest is larger than " +
                        std::to_string(MANIFEST_JSON_LIMIT) + " bytes");
  EXPECT_EQ(tree(parent.path()), (std::vector<std::string>{"game", "game/" + std::string(LOCK_FILE_NAME)}));
}

}  // namespace
}  // namespace tavlo
