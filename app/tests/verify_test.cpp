// tavlo verify's sequence (verify_folder) beside the startup sequence that installs the
// folder: real servers, real engine runs and verification passes in temporary folders, the
// scripted face of run_fixture.h.
#include "app/verify.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/platform/platform.h"
#include "app/run.h"
#include "app/tests/run_fixture.h"
#include "app/settings.h"
#include "core/state/state.h"
#include "tests/support/temp_dir.h"

namespace tavlo {
namespace {

using testing::random_bytes;
using testing::TempDir;

using Problems = std::vector<std::pair<std::string, FileCheck>>;

// Both helpers take the base from nginx_base(), so a test that uses them checks nginx_missing()
// first.
class VerifyTest : public testing::RunFixture {
 protected:
  std::optional<std::string> install_into(const std::string& folder) {
    return install_as_tool(nginx_base(), folder, 4);
  }
  // Clears the recorded windows so that index 0 is the first window of this call, and drops any
  // on_tick script left by an earlier step. A test that needs its own on_tick has to call
  // verify_folder directly, since this would erase it.
  Result<VerifyReport, Error> verify(const std::string& folder) {
    ui.windows.clear();
    ui.on_tick = nullptr;
    return verify_folder(ui, nginx_base(), folder);
  }
};

TEST_F(VerifyTest, InstallAndVerifyAFolderFromItsManifest) {
  if (auto why = nginx_missing()) GTEST_SKIP() << *why;
  const std::string pak = random_bytes(20000, 2);
  // The empty file and the InstallOnce entry count as manifest entries too, hence the 4 files
  // expected of the report below.
  publish_files({{"bin/game.exe", random_bytes(30000, 1), true},
                 {"data/a.pak", pak},
                 {"data/empty", ""},
                 {"user.cfg", random_bytes(50, 3), false, Policy::InstallOnce}});

  ASSERT_EQ(install_into(install()), std::nullopt);
  ASSERT_EQ(ui.windows.size(), 1u);  // the folder was empty: no verification pass
  EXPECT_TRUE(ui.windows[0].keep_open);
  EXPECT_EQ(ui.windows[0].ended_in, Phase::Done);

  auto checked = verify(install());
  ASSERT_TRUE(checked) << checked.error().message;
  EXPECT_TRUE(checked->all_in_place());
  EXPECT_EQ(checked->files, 4u);
  ASSERT_EQ(ui.windows.size(), 1u);
  EXPECT_EQ(ui.windows[0].opened_in, Phase::Verifying);
  EXPECT_FALSE(ui.windows[0].keep_open);

  // Damage one file: verify names it; installing again mends it and fetches only it.
  std::filesystem::resize_file(local_path(install(), "data/a.pak"), 100);
  // The file still exists but holds 100 bytes instead of 20000, so the result is Wrong and not
  // Missing.
  checked = verify(install());
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->problems, (Problems{{"data/a.pak", FileCheck::Wrong}}));
  EXPECT_FALSE(checked->all_in_place());
  ASSERT_EQ(install_into(install()), std::nullopt);
  ASSERT_EQ(ui.windows.size(), 1u);
  // The total covers the damaged file alone: 20000 bytes, where the whole release is 30000 + 20000
  // + 0 + 50 = 50050.
  EXPECT_EQ(ui.windows[0].progress_total, pak.size());
  EXPECT_EQ(ui.windows[0].ended_in, Phase::Done);
  EXPECT_EQ(dir.read("Corvane/data/a.pak"), pak);

  // A folder that already holds the files but no progress record is adopted, not fetched.
  const std::string copy = dir.file("Copy");
  // The recursive copy brings the state file along, so it has to be removed before the folder can
  // stand for one without a progress record.
  std::filesystem::copy(install(), copy, std::filesystem::copy_options::recursive);
  std::filesystem::remove(platform::join(copy, STATE_FILE_NAME));
  ASSERT_EQ(install_into(copy), std::nullopt);
  ASSERT_EQ(ui.windows.size(), 2u);
  EXPECT_EQ(ui.windows[0].opened_in, Phase::Verifying);
  // The verification window came first; this second one has 0 bytes to fetch because every file
  // was found in place.
  EXPECT_EQ(ui.windows[1].progress_total, 0u);
  EXPECT_EQ(ui.windows[1].ended_in, Phase::Done);
}

TEST_F(VerifyTest, ReportsEveryFileNotInPlaceAndChangesNothing) {
  if (auto why = nginx_missing()) GTEST_SKIP() << *why;
  auto files = game();
  publish(files);
  // Writing these files also creates the install folder, so verify_folder takes its lock here.
  // data/b.pak is left out on purpose.
  dir.write("Corvane/data/a.pak", files["data/a.pak"]);
  dir.write("Corvane/bin/game.exe", "damaged");
  auto checked = verify(install());
  ASSERT_TRUE(checked) << checked.error().message;
  EXPECT_EQ(checked->files, 3u);
  // The vectors compare element by element, so this also pins the order of the problems, which is
  // that of the manifest.
  EXPECT_EQ(checked->problems, (Problems{{"bin/game.exe", FileCheck::Wrong}, {"data/b.pak", FileCheck::Missing}}));
  EXPECT_FALSE(checked->cancelled);
  EXPECT_EQ(dir.read("Corvane/bin/game.exe"), "damaged");
  EXPECT_FALSE(platform::file_info(platform::join(install(), STATE_FILE_NAME)));
}

TEST_F(VerifyTest, ClosingTheWindowCancelsTheCheck) {
  if (auto why = nginx_missing()) GTEST_SKIP() << *why;
  auto files = game();
  publish(files);
  // Every file is written intact, so a false all_in_place() below can only come from the
  // cancellation.
  for (const auto& [path, bytes] : files) dir.write("Corvane/" + path, bytes);
  ui.windows.clear();
  ui.on_tick = [](size_t, ProgressWindow& w) { w.close(); };  // before the first tick
  auto checked = verify_folder(ui, nginx_base(), install());
  // Cancelling is a successful result with a flag set, not an error.
  ASSERT_TRUE(checked) << checked.error().message;
  EXPECT_TRUE(checked->cancelled);
  EXPECT_FALSE(checked->all_in_place());
}

// Uses fault_base() instead of nginx, so it needs no skip. The install folder doesn't exist, so
// verify_folder goes past the lock, and the failed fetch returns before a progress window is
// opened.
TEST_F(VerifyTest, UnavailableManifestIsReportedAndNothingIsMade) {
  auto checked = verify_folder(ui, fault_base(), install());
  ASSERT_FALSE(checked);
  EXPECT_TRUE(checked.error().message.starts_with("Không tải được manifest: ")) << checked.error().message;
  EXPECT_TRUE(ui.windows.empty());
  EXPECT_FALSE(platform::file_info(install()));
}

}  // namespace
}  // namespace tavlo
