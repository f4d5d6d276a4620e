// The startup sequence end to end on Linux: a scripted face (the real ProgressWindow logic
// on a surface that draws nothing), real servers (nginx, the fault server), real engine
// runs and verification passes in temporary folders.
#include "app/run.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/hash/hash.h"
#include "core/platform/file_lock.h"
#include "core/platform/platform.h"
#include "app/tests/run_fixture.h"
#include "app/settings.h"
#include "core/state/state.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_servers.h"

namespace tavlo {
namespace {

using namespace std::chrono_literals;
using testing::gzip;
using testing::play_when_done;
using testing::random_bytes;
using testing::ServerTest;
using testing::TempDir;

class RunTest : public testing::RunFixture {};

TEST_F(RunTest, CancelledPickerEndsQuietlyAndWritesNothing) {
  config.content_base = nginx_base();
  config.settings_path = settings_path();
  ui.pick_answer = std::nullopt;
  EXPECT_EQ(box_text(run(ui, config)), std::nullopt);
  EXPECT_EQ(ui.pick_defaults, std::vector<std::string>{"C:\\Corvane"});
  auto listed = platform::list_dir(dir.path());
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty()) << (*listed)[0];
  EXPECT_TRUE(ui.windows.empty());
}

TEST_F(RunTest, AnythingThrownBecomesTheErrorText) {
  config.content_base = nginx_base();
  config.settings_path = settings_path();
  ui.pick_throws = [] { throw std::bad_alloc(); };
  EXPECT_EQ(box_text(run(ui, config)), std::optional<std::string>("Lỗi nội bộ: out of memory"));
  ui.pick_throws = [] { throw std::runtime_error("broken"); };
  EXPECT_EQ(box_text(run(ui, config)), std::optional<std::string>("Lỗi nội bộ: broken"));
}

TEST_F(RunTest, ManifestComesFromTheFirstBaseThatAnswers) {
  if (auto why = nginx_missing()) GTEST_SKIP() << *why;
  publish(game());
  const std::string refused = "http://127.0.0.1:" + std::to_string(servers().refused_port);
  const std::string lagging = nginx_base() + "/not-yet";  // 404 for the manifest
  const std::string good = nginx_base();
  struct Case {
    std::vector<std::string> bases;
    std::string served_by;  // "" when none answers
    std::vector<std::string> content_bases;
  };
  const std::vector<Case> cases = {
      {{refused, good}, good, {refused + "/files", good + "/files"}},
      {{lagging, good}, good, {lagging + "/files", good + "/files"}},
      {{good, refused}, good, {good + "/files", refused + "/files"}},
      {{good}, good, {}},
      {{refused, lagging}, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bases.front());
    BaseList bases(c.bases);
    auto fetched = fetch_manifest(bases);
    if (c.served_by.empty()) {
      ASSERT_FALSE(fetched);
      // Each base with its own error (the first one's names the time the connection took).
      const std::string first_error = "Không máy chủ nào có manifest dùng được:\n- " + refused +
                                      ": Không tải được manifest: transport error for " + refused + "/manifest.json.gz";
      EXPECT_TRUE(fetched.error().message.starts_with(first_error)) << fetched.error().message;
      EXPECT_NE(fetched.error().message.find("\n- " + lagging + ": Không tải được manifest: HTTP 404 for " + lagging),
                std::string::npos)
          << fetched.error().message;
      continue;
    }
    ASSERT_TRUE(fetched) << fetched.error().message;
    EXPECT_EQ(bases.base(), c.served_by);
    // Relative content_base values resolve against the base that served the manifest,
    // and against each base for the workers' list.
    EXPECT_EQ(fetched->content_base, c.served_by + "/files");
    EXPECT_EQ(fetched->content_bases, c.content_bases);
  }
}

// An answer that is no usable manifest (a Wi-Fi portal's login page answering everything
// with 200, a manifest that fails its checks) passes the base over like no answer at all.
// With none usable, one text names each base and what was wrong with it; with one base the
// text is that base's own.
TEST_F(RunTest, ManifestComesFromTheFirstBaseWhoseAnswerIsUsable) {
  if (auto why = nginx_missing()) GTEST_SKIP() << *why;
  auto files = game();
  publish(files);
  const std::string portal = nginx_base() + "/portal";
  serve("portal/manifest.json.gz", "<html><body>Đăng nhập để dùng Wi-Fi</body></html>");
  const std::string broken = nginx_base() + "/broken";
  serve("broken/manifest.json.gz", gzip("{\"schema\":2}"));
  const std::string good = nginx_base();
  const std::string invalid = "Manifest không hợp lệ: ";
  for (const auto& bases : std::vector<std::vector<std::string>>{{portal, good}, {broken, portal, good}}) {
    BaseList list(bases);
    auto fetched = fetch_manifest(list);
    ASSERT_TRUE(fetched) << fetched.error().message;
    EXPECT_EQ(list.base(), good);
    EXPECT_EQ(fetched->content_base, good + "/files");
  }
  BaseList none({portal, broken});
  auto refused = fetch_manifest(none);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(
      refused.error().message.starts_with("Không máy chủ nào có manifest dùng được:\n- " + portal + ": " + invalid))
      << refused.error().message;
  EXPECT_NE(refused.error().message.find("\n- " + broken + ": " + invalid), std::string::npos)
      << refused.error().message;
  BaseList alone({portal});
  auto one = fetch_manifest(alone);
  ASSERT_FALSE(one);
  EXPECT_TRUE(one.error().message.starts_with(invalid + "manifest I/O error: invalid gzip data"))
      << one.error().message;

  // The whole install behind the portal: the files come from the good base as well.
  EXPECT_EQ(install_as_tool(portal + " " + good, dir.path(), 4), std::nullopt);
  ASSERT_FALSE(ui.windows.empty());
  EXPECT_EQ(ui.windows.back().ended_in, Phase::Done);
  expect_installed(files, dir.path());
}

TEST_F(RunTest, InstallFromABaseListWhoseFirstBaseIsDown) {
  if (auto why = nginx_missing()) GTEST_SKIP() << *why;
  auto files = game();
  publish(files);
  const std::string refused = "http://127.0.0.1:" + std::to_string(servers().refused_port);
  EXPECT_EQ(install_as_tool(refused + " ; " + nginx_base(), dir.path(), 4), std::nullopt);
  ASSERT_FALSE(ui.windows.empty());
  EXPECT_EQ(ui.windows.back().ended_in, Phase::Done);
  EXPECT_TRUE(ui.windows.back().failed_paths.empty());
  expect_installed(files, dir.path());
}

TEST_F(RunTest, PickedFolderIsStoredThenInstalledAndPlayed) {
  if (auto why = nginx_missing()) GTEST_SKIP() << *why;
  auto files = game();
  publish(files);
  config.content_base = nginx_base();
  // The settings path is derived from the program path when none is given.
  ui.pick_answer = install();
  ui.on_tick = play_when_done;
  EXPECT_EQ(box_text(run(ui, config)), std::nullopt);
  EXPECT_EQ(dir.read("tavlo.ini"), "[Settings]\r\nSaveDirectory=" + install() + "\r\nMaxWorkers=16\r\n");
  ASSERT_EQ(ui.windows.size(), 1u);  // empty folder: no verification pass
  EXPECT_TRUE(ui.windows[0].keep_open);
  EXPECT_EQ(ui.windows[0].install_dir_text, install());
  EXPECT_EQ(ui.windows[0].ended_in, Phase::Done);
  expect_installed(files, install());
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].program, platform::join(install(), native("bin/game.exe")));
  EXPECT_EQ(started[0].working_dir, install());
}

TEST_F(RunTest, GivenSettingsReplaceTheSettingsFile) {
  if (auto why = nginx_missing()) GTEST_SKIP() << *why;
  auto files = game();
  publish(files);
  config.content_base = nginx_base();
  config.settings_path = settings_path();
  // Unreadable as a file: run() would end here if it looked at it.
  ASSERT_TRUE(platform::create_dirs(settings_path()));
  struct Row {
    std::optional<std::string> given_folder;
    std::optional<std::string> picked;
  };
  const Row rows[] = {
      {install(), std::nullopt},           // the folder comes with the settings: no picker
      {std::nullopt, dir.file("Picked")},  // no folder: the picker's choice stays in memory
  };
  for (const Row& row : rows) {
    ui.windows.clear();
    ui.pick_defaults.clear();
    ui.pick_answer = row.picked;
    ui.on_tick = [](size_t, ProgressWindow& w) {
      if (w.model().phase == Phase::Done) w.close();
    };
    Settings given;
    given.save_directory = row.given_folder;
    given.max_workers = 2;
    config.settings = given;
    EXPECT_EQ(box_text(run(ui, config)), std::nullopt);
    EXPECT_EQ(ui.pick_defaults.size(), row.picked ? 1u : 0u);
    ASSERT_EQ(ui.windows.size(), 1u);
    EXPECT_EQ(ui.windows[0].ended_in, Phase::Done);
    expect_installed(files, row.given_folder ? *row.given_folder : *row.picked);
    auto info = platform::file_info(settings_path());
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->is_dir);  // neither read nor replaced
  }
}

TEST_F(RunTest, UnreadableSettingsEndWithTheSettingsMessage) {
  config.settings_path = settings_path();
  ASSERT_TRUE(platform::create_dirs(settings_path()));  // a folder cannot be read as a file
  auto error = box_text(run(ui, config));
  ASSERT_TRUE(error);
  const std::string head = "Không đọc được " + settings_path() + ": ";
  EXPECT_EQ(error->substr(0, head.size()), head) << *error;
  const std::string tail =
      "\n\nFile cấu hình tồn tại nhưng không mở được — có thể phần mềm diệt virus đang khoá. Hãy thử lại, hoặc xoá "
      "file đó nếu bạn muốn chọn lại thư mục cài đặt.";
  ASSERT_GT(error->size(), head.size() + tail.size());
  EXPECT_EQ(error->substr(error->size() - tail.size()), tail);
  EXPECT_TRUE(ui.pick_defaults.empty());
}

TEST_F(RunTest, UnsavableChoiceEndsWithTheSaveMessage) {
  config.content_base = nginx_base();
  config.settings_path = dir.file("no-such-folder/tavlo.ini");
  ui.pick_answer = install();
  auto error = box_text(run(ui, config));
  ASSERT_TRUE(error);
  const std::string head = "Không lưu được lựa chọn vào " + *config.settings_path + ": ";
  EXPECT_EQ(error->substr(0, head.size()), head) << *error;
  const std::string tail = "\n\nLần chạy sau sẽ hỏi lại đường dẫn.";
  ASSERT_GT(error->size(), tail.size());
  EXPECT_EQ(error->substr(error->size() - tail.size()), tail);
  // The folder is made before the choice is stored, and nothing goes into it.
  auto listed = platform::list_dir(install());
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
}

// A picked folder that cannot be made is never stored: the next start asks again.
TEST_F(RunTest, UnmakeableFolderIsNotStoredSoTheNextStartAsksAgain) {
  config.content_base = nginx_base();
  config.settings_path = settings_path();
  const std::string blocker = dir.write("blocker", "a file where a folder is needed");
  ui.pick_answer = platform::join(blocker, "Corvane");
  for (int start = 1; start <= 2; ++start) {
    auto error = box_text(run(ui, config));
    ASSERT_TRUE(error);
    const std::string head = "Không tạo được " + *ui.pick_answer + ": ";
    EXPECT_EQ(error->substr(0, head.size()), head) << *error;
    EXPECT_EQ(ui.pick_defaults.size(), static_cast<size_t>(start));
    EXPECT_FALSE(platform::file_info(settings_path()));
  }
}

// A folder whose lock another process holds is left alone: the face may show that process
// and end quietly, or the sequence ends with the in-use message. Nothing is fetched or written.
TEST_F(RunTest, HeldFolderIsLeftAlone) {
  publish(game());
  config.content_base = fault_base();
  config.settings_path = settings_path();
  store_install_folder(install());
  ASSERT_TRUE(platform::create_dirs(install()));
  auto other = platform::FileLock::try_acquire(platform::join(install(), LOCK_FILE_NAME));
  ASSERT_TRUE(other.ok() && other->held());
  for (bool shown : {true, false}) {
    SCOPED_TRACE(shown ? "face shows the holder" : "face cannot show it");
    ui.holder_shown = shown;
    ui.holders.clear();
    auto error = box_text(run(ui, config));
    if (shown) {
      EXPECT_EQ(error, std::nullopt);
    } else {
      EXPECT_EQ(error, folder_in_use_message(install(), platform::process_id()));
    }
    EXPECT_EQ(ui.holders, std::vector<uint32_t>{platform::process_id()});
  }
  EXPECT_EQ(
      folder_in_use_message("/g", 42),
      "Thư mục /g đang được một chương trình khác (tiến trình 42) sử dụng. Hãy đóng chương trình đó rồi thử lại.");
  EXPECT_TRUE(ui.windows.empty());
  EXPECT_TRUE(fault_requests("/" + folder() + "/manifest.json.gz").empty());
  auto listed = platform::list_dir(install());
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, std::vector<std::string>{LOCK_FILE_NAME});

  // Once the holder is gone, the folder is this run's (and the lock file no sign of files:
  // no verification pass runs).
  other = platform::FileLock();
  ui.on_tick = play_when_done;
  EXPECT_EQ(box_text(run(ui, config)), std::nullopt);
  ASSERT_EQ(ui.windows.size(), 1u);
  EXPECT_EQ(ui.windows[0].opened_in, Phase::Downloading);
  expect_installed(game(), install());
}

TEST_F(RunTest, MissingManifestIsReportedWithItsUrl) {
  if (auto why = nginx_missing()) GTEST_SKIP() << *why;
  config.content_base = nginx_base();
  config.settings_path = settings_path();
  store_install_folder(install());
  auto error = box_text(run(ui, config));
  ASSERT_TRUE(error);
  const std::string head = "Không tải được manifest: HTTP 404 for " + nginx_base() + "/manifest.json.gz: ";
  EXPECT_EQ(error->substr(0, head.size()), head) << *error;
  EXPECT_TRUE(platform::file_info(install()));  // the folder is made before the fetch
  EXPECT_TRUE(ui.windows.empty());
}

// A well-formed manifest of one 1-byte file.
std::string one_file_manifest(const std::string& path, const std::string& launch_target) {
  return R"({"schema":2,"product":"Corvane","generated_at":"g","chunk_size":4096,"chunk_threshold":0,)"
         R"("content_base":"static","total_bytes":1,"file_count":1,"launch_target":")" +
         launch_target + R"(","files":[{"path":")" + path + R"(","size":1,"hash":")" + hash_bytes("x").text() +
         R"("}]})";
}

TEST_F(RunTest, InvalidManifestIsReported) {
  config.content_base = fault_base();
  config.settings_path = settings_path();
  store_install_folder(install());
  struct Row {
    std::string object;
    std::string want;
  };
  const Row rows[] = {
      {"not gzip at all", "Manifest không hợp lệ: manifest I/O error: "},                     // not a gzip stream
      {gzip("{\"schema\":2}"), "Manifest không hợp lệ: manifest JSON error: missing field"},  // incomplete
      // Paths that would leave the install folder: refused before anything is written.
      {gzip(one_file_manifest("../outside.dll", "x.exe")),
       "Manifest không hợp lệ: file ../outside.dll has a path that leaves the install folder"},
      {gzip(one_file_manifest("x.exe", "bin/../../evil.exe")),
       "Manifest không hợp lệ: launch_target bin/../../evil.exe leaves the install folder"},
  };
  for (const Row& row : rows) {
    serve("manifest.json.gz", row.object);
    auto error = box_text(run(ui, config));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->substr(0, row.want.size()), row.want) << *error;
    auto listed = platform::list_dir(install());
    ASSERT_TRUE(listed);
    EXPECT_EQ(*listed, std::vector<std::string>{LOCK_FILE_NAME}) << row.want;
    EXPECT_FALSE(platform::file_info(dir.file("outside.dll"))) << row.want;
    EXPECT_TRUE(ui.windows.empty());
  }
}

// An update refused for want of space changes nothing: the files it would keep slices of
// are neither cut nor extended before the free-space check.
TEST_F(RunTest, UpdateRefusedForSpaceLeavesTheFilesAsTheyWere) {
  if (servers().small_disk_dir.empty()) GTEST_SKIP() << "no small disk: " << servers().note;
  const std::string target = platform::join(servers().small_disk_dir, "Corvane-" + folder());
  ASSERT_TRUE(platform::create_dirs(target));
  auto free = platform::free_space(target);
  ASSERT_TRUE(free);
  const std::string pack = random_bytes(3 * 4096 + 100, 7);
  // The old build's pack: two slices that still match, then an old tail.
  const std::string grows = pack.substr(0, 2 * 4096);
  const std::string shrinks = pack + random_bytes(5000, 8);
  const std::string folder_path = platform::join(target, "data");
  ASSERT_TRUE(platform::create_dirs(folder_path));
  auto put = [&](const std::string& name, const std::string& bytes) {
    auto f = platform::File::open(platform::join(folder_path, name), platform::File::Mode::WriteTruncate);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->write_all(bytes.data(), bytes.size()));
    ASSERT_TRUE(f->close());
  };
  put("grows.pak", grows);
  put("shrinks.pak", shrinks);
  publish_files({{"data/grows.pak", pack, true},
                 {"data/shrinks.pak", pack, true},
                 {"data/new.pak", std::string(static_cast<size_t>(*free) + 1, 'n'), false}});
  config.content_base = fault_base();
  config.settings_path = settings_path();
  store_install_folder(target);
  auto error = box_text(run(ui, config));
  auto grows_now = platform::read_file(platform::join(folder_path, "grows.pak"));
  auto shrinks_now = platform::read_file(platform::join(folder_path, "shrinks.pak"));
  std::filesystem::remove_all(target);
  ASSERT_TRUE(error);
  EXPECT_NE(error->find("Không đủ dung lượng trống."), std::string::npos) << *error;
  ASSERT_TRUE(grows_now && shrinks_now);
  EXPECT_TRUE(*grows_now == grows);
  EXPECT_TRUE(*shrinks_now == shrinks);
}

TEST_F(RunTest, OneByteTooFewFreeIsRefused) {
  if (servers().small_disk_dir.empty()) GTEST_SKIP() << "no small disk: " << servers().note;
  const std::string target = platform::join(servers().small_disk_dir, "Corvane-" + folder());
  ASSERT_TRUE(platform::create_dirs(target));
  auto free = platform::free_space(target);
  ASSERT_TRUE(free);
  publish({{"bin/game.exe", std::string(static_cast<size_t>(*free) + 1, 'x')}});
  config.content_base = fault_base();
  config.settings_path = settings_path();
  store_install_folder(target);
  auto error = box_text(run(ui, config));
  std::filesystem::remove_all(target);
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, "Không đủ dung lượng trống. Cần thêm khoảng 0.01 MB tại " + target + ".");
  EXPECT_TRUE(ui.windows.empty());
}

// A partly fetched file already of its full size holds the space of its missing slices:
// writing them takes none, so the check passes though the missing bytes exceed the free space.
TEST_F(RunTest, APartlyFetchedFileHoldingItsSpacePassesTheCheck) {
  if (servers().small_disk_dir.empty()) GTEST_SKIP() << "no small disk: " << servers().note;
  const std::string target = platform::join(servers().small_disk_dir, "Corvane-" + folder());
  ASSERT_TRUE(platform::create_dirs(target));
  struct Cleared {  // the small disk is shared by the tests: emptied however this one ends
    std::string path;
    ~Cleared() { (void)platform::remove_tree(path); }
  } cleared{target};
  const std::string bytes = random_bytes(700 * 1024, 31);
  Manifest m = publish({{"bin/game.exe", bytes}});
  m.chunk_size = 256 * 1024;  // three slices: 256, 256 and 188 KiB
  serve("manifest.json.gz", gzip(testing::manifest_json(m)));
  // Written in full (so fully allocated), but only the first slice recorded as received.
  const std::string local = platform::join(target, native("bin/game.exe"));
  ASSERT_TRUE(platform::create_dirs(platform::parent_of(local)));
  {
    auto f = platform::File::open(local, platform::File::Mode::WriteTruncate);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->write_all(bytes.data(), bytes.size()));
    ASSERT_TRUE(f->close());
  }
  State state = new_state(m.generated_at);
  state.files["bin/game.exe"] = FileState{bytes.size(), 0, {true, false, false}, false};
  ASSERT_TRUE(save_state(state, platform::join(target, STATE_FILE_NAME)));
  const uint64_t missing = bytes.size() - m.chunk_size;
  ASSERT_FALSE(check_free_space(target, missing));  // the fetched bytes alone are refused

  config.content_base = fault_base();
  config.settings_path = settings_path();
  store_install_folder(target);
  ui.on_tick = play_when_done;
  EXPECT_EQ(box_text(run(ui, config)), std::nullopt);
  ASSERT_EQ(ui.windows.size(), 1u);
  EXPECT_EQ(ui.windows[0].progress_total, missing);
  EXPECT_EQ(ui.windows[0].ended_in, Phase::Done);
  expect_installed({{"bin/game.exe", bytes}}, target);
}

// A file the install already holds under another path is copied over the old copy of its
// target through a staging file that stands beside that old copy until it is whole: the
// free-space check counts the staging file. Without room for it the update is refused
// before anything changes (rather than running out of space mid-copy and fetching the file
// instead); with room the file is copied, not fetched.
TEST_F(RunTest, ACopyOverAFileThatStandsNeedsRoomForItsStagingFile) {
  if (servers().small_disk_dir.empty()) GTEST_SKIP() << "no small disk: " << servers().note;
  const std::string target = platform::join(servers().small_disk_dir, "Corvane-" + folder());
  const std::string filler = platform::join(servers().small_disk_dir, "filler-" + folder());
  ASSERT_TRUE(platform::create_dirs(platform::join(target, "data")));
  struct Cleared {  // the small disk is shared by the tests: emptied however this one ends
    std::vector<std::string> paths;
    ~Cleared() {
      for (const std::string& p : paths) (void)platform::remove_tree(p);
    }
  } cleared{{target, filler}};
  const std::string exe = random_bytes(1000, 40), a = random_bytes(300 * 1024, 41),
                    old_b = random_bytes(300 * 1024, 42);
  auto put_at = [&](const std::string& full, const std::string& bytes) {
    auto f = platform::File::open(full, platform::File::Mode::WriteTruncate);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->write_all(bytes.data(), bytes.size()));
    ASSERT_TRUE(f->close());
  };
  auto put = [&](const std::string& path, const std::string& bytes) { put_at(local_path(target, path), bytes); };
  ASSERT_TRUE(platform::create_dirs(platform::join(target, "bin")));
  put("bin/game.exe", exe);
  put("data/a.pak", a);
  put("data/b.pak", old_b);
  // The release wants a.pak's bytes at b.pak as well.
  publish({{"bin/game.exe", exe}, {"data/a.pak", a}, {"data/b.pak", a}});
  auto free = platform::free_space(target);
  ASSERT_TRUE(free);
  const uint64_t leave = 150 * 1024;  // less than the staging file's 300 KiB
  ASSERT_GT(*free, leave + 16384);
  put_at(filler, std::string(static_cast<size_t>(*free - leave), 'f'));
  config.content_base = fault_base();
  config.settings_path = settings_path();
  store_install_folder(target);
  ui.on_tick = play_when_done;
  auto error = box_text(run(ui, config));
  ASSERT_TRUE(error);
  EXPECT_NE(error->find("Không đủ dung lượng trống."), std::string::npos) << *error;
  auto b_now = platform::read_file(local_path(target, "data/b.pak"));
  ASSERT_TRUE(b_now);
  EXPECT_TRUE(*b_now == old_b);
  EXPECT_FALSE(platform::file_info(local_path(target, "data/b.pak.tavlo-part")));
  EXPECT_TRUE(fault_requests("/" + folder() + "/files/data/b.pak").empty());

  ASSERT_TRUE(platform::remove_file(filler));
  ui.windows.clear();
  EXPECT_EQ(box_text(run(ui, config)), std::nullopt);
  ASSERT_FALSE(ui.windows.empty());
  EXPECT_EQ(ui.windows.back().ended_in, Phase::Done);
  expect_installed({{"bin/game.exe", exe}, {"data/a.pak", a}, {"data/b.pak", a}}, target);
  EXPECT_TRUE(fault_requests("/" + folder() + "/files/data/b.pak").empty());
  EXPECT_FALSE(platform::file_info(local_path(target, "data/b.pak.tavlo-part")));
}

TEST_F(RunTest, FilesAlreadyThereAreVerifiedAndKept) {
  auto files = game();
  publish(files);
  config.content_base = fault_base();
  config.settings_path = settings_path();
  store_install_folder(install());
  // One intact file, one damaged, one missing, and a file of the user's own.
  dir.write("Corvane/data/a.pak", files["data/a.pak"]);
  dir.write("Corvane/bin/game.exe", "damaged");
  dir.write("Corvane/notes.txt", "mine");
  ui.on_tick = play_when_done;
  EXPECT_EQ(box_text(run(ui, config)), std::nullopt);

  ASSERT_EQ(ui.windows.size(), 2u);
  EXPECT_EQ(ui.windows[0].opened_in, Phase::Verifying);
  EXPECT_FALSE(ui.windows[0].keep_open);
  EXPECT_EQ(ui.windows[1].opened_in, Phase::Downloading);
  // Only the damaged and the missing file were fetched.
  EXPECT_EQ(ui.windows[1].progress_total, files["bin/game.exe"].size() + files["data/b.pak"].size());
  EXPECT_TRUE(fault_requests("/" + folder() + "/files/data/a.pak").empty());
  expect_installed(files, install());
  EXPECT_EQ(dir.read("Corvane/notes.txt"), "mine");
  EXPECT_EQ(started.size(), 1u);
}

TEST_F(RunTest, ClosingTheVerificationWindowQuits) {
  auto files = game();
  publish(files);
  config.content_base = fault_base();
  config.settings_path = settings_path();
  store_install_folder(install());
  dir.write("Corvane/data/a.pak", files["data/a.pak"]);
  ui.on_tick = [](size_t, ProgressWindow& w) { w.close(); };
  EXPECT_EQ(box_text(run(ui, config)), std::nullopt);
  ASSERT_EQ(ui.windows.size(), 1u);  // no download window follows
  EXPECT_EQ(ui.windows[0].opened_in, Phase::Verifying);
  EXPECT_FALSE(platform::file_info(platform::join(install(), STATE_FILE_NAME)));  // nothing adopted
  EXPECT_TRUE(started.empty());
}

TEST_F(RunTest, RetryReloadsTheStateSavedByThePreviousRun) {
  auto files = game();
  Manifest m = publish(files);
  serve("files/data/b.pak", "not the published bytes");  // fails its hash on every try
  config.content_base = fault_base();
  config.settings_path = settings_path();
  store_install_folder(install());
  const std::string state_path = platform::join(install(), STATE_FILE_NAME);

  std::optional<State> at_second_open;
  ui.on_open = [&](size_t index) {
    if (index != 1) return;
    // The first run has ended and saved its progress before the second pass planned.
    auto s = load_state(state_path, m.generated_at);
    if (s) at_second_open = *s;
  };
  ui.on_tick = [&](size_t index, ProgressWindow& w) {
    if (index == 0 && w.model().phase == Phase::Failed) {
      EXPECT_TRUE(w.shown().retry_enabled);
      serve("files/data/b.pak", files["data/b.pak"]);
      w.press_retry();
    }
    if (index == 1) play_when_done(index, w);
  };
  EXPECT_EQ(box_text(run(ui, config)), std::nullopt);

  ASSERT_EQ(ui.windows.size(), 2u);
  EXPECT_EQ(ui.windows[0].failed_paths, std::vector<std::string>{"data/b.pak"});
  EXPECT_TRUE(ui.windows[0].outcome.retry_requested);
  ASSERT_TRUE(at_second_open);
  EXPECT_EQ(at_second_open->files.size(), 2u);
  EXPECT_EQ(at_second_open->files.count("data/b.pak"), 0u);
  // The second run fetched only what the first one left.
  EXPECT_EQ(ui.windows[1].progress_total, files["data/b.pak"].size());
  EXPECT_EQ(ui.windows[1].ended_in, Phase::Done);
  expect_installed(files, install());
  // The manifest is not fetched again.
  EXPECT_EQ(fault_requests("/" + folder() + "/manifest.json.gz").size(), 1u);
  EXPECT_EQ(started.size(), 1u);
}

TEST_F(RunTest, RetryInTheMiddleOfARunWaitsForItsEnd) {
  // Many small files on one worker: Retry comes while most are still to fetch.
  std::map<std::string, std::string> files;
  for (int i = 0; i < 40; ++i) files["d/f" + std::to_string(i)] = random_bytes(3000, 100 + i);
  files["bin/game.exe"] = random_bytes(100, 7);
  Manifest m = publish(files);
  config.content_base = fault_base();
  config.settings_path = settings_path();
  store_install_folder(install());
  Settings s;
  s.save_directory = install();
  s.max_workers = 1;
  ASSERT_TRUE(save_settings(s, settings_path()));
  const std::string state_path = platform::join(install(), STATE_FILE_NAME);

  // The second run plans once the first has ended and saved: what it has to fetch is what
  // the saved state leaves, read when its first figures come (its own saver has not yet
  // written: the save period is 15 s).
  std::optional<uint64_t> saved_done;
  ui.on_tick = [&](size_t index, ProgressWindow& w) {
    if (index == 0 && !w.model().current_file.empty()) w.press_retry();
    if (index == 1 && !saved_done && w.model().progress_total > 0) {
      auto st = load_state(state_path, m.generated_at);
      ASSERT_TRUE(st);
      saved_done = 0;
      for (const auto& [path, f] : st->files) *saved_done += f.size;
    }
    if (index == 1) play_when_done(index, w);
  };
  EXPECT_EQ(box_text(run(ui, config)), std::nullopt);
  ASSERT_EQ(ui.windows.size(), 2u);
  ASSERT_TRUE(saved_done);
  EXPECT_EQ(ui.windows[1].progress_total, m.total_bytes - *saved_done);
  expect_installed(files, install());
}

// Retry while a slow slice is still on its way: the next window opens at once, in its
// preparing state, and its run starts once the previous one has saved and ended.
TEST_F(RunTest, RetryShowsTheNextWindowWhileThePreviousRunEnds) {
  std::map<std::string, std::string> files{{"bin/game.exe", random_bytes(100, 7)},
                                           {"data/a.pak", random_bytes(4096, 8)}};
  Manifest m = publish(files);
  // 512 bytes every 250 ms: one 4096-byte slice takes about 2 s.
  config.content_base = servers().fault_base() + "/trickle/512/250/" + folder();
  config.settings_path = settings_path();
  Settings one_worker;
  one_worker.save_directory = install();
  one_worker.max_workers = 1;  // the slow file first, alone
  ASSERT_TRUE(save_settings(one_worker, settings_path()));
  const std::string state_path = platform::join(install(), STATE_FILE_NAME);

  std::chrono::steady_clock::time_point pressed;
  std::string status_at_open;
  bool state_at_open = true;
  ui.on_tick = [&](size_t index, ProgressWindow& w) {
    if (index == 0 && w.model().current_file == "data/a.pak") {
      pressed = std::chrono::steady_clock::now();
      w.press_retry();
    }
    if (index == 1 && status_at_open.empty()) {
      status_at_open = w.shown().status;
      state_at_open = platform::file_info(state_path).ok();
    }
    if (index == 1) play_when_done(index, w);
  };
  EXPECT_EQ(box_text(run(ui, config)), std::nullopt);
  ASSERT_EQ(ui.windows.size(), 2u);
  EXPECT_LT(ui.windows[1].opened_at - pressed, 1s);
  EXPECT_EQ(status_at_open, "Đang chuẩn bị...");
  EXPECT_FALSE(state_at_open) << "the previous run had not yet made its last save";
  EXPECT_EQ(ui.windows[1].ended_in, Phase::Done);
  expect_installed(files, install());
  (void)m;
}

TEST(LaunchGame, MissingProgramAsksForRetry) {
  TempDir dir;
  auto r = launch_game(dir.path(), "bin/game.exe");
  ASSERT_FALSE(r);
  std::string program = platform::join(dir.path(), std::string("bin") + platform::separator() + "game.exe");
  EXPECT_EQ(r.error().message,
            "Không tìm thấy " + program + ".\nVui lòng nhấn [Thử lại] để tải lại tập tin còn thiếu.");
}

#ifndef _WIN32
TEST(LaunchGame, StartsTheProgramInTheInstallFolder) {
  TempDir dir;
  std::string script = dir.write("bin/game.sh", "#!/bin/sh\npwd > started-here\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  ASSERT_TRUE(launch_game(dir.path(), "bin/game.sh"));
  std::string marker = dir.file("started-here");
  // The shell makes the file before it writes the line: wait for the whole line.
  auto text = platform::read_file(marker);
  for (int i = 0; i < 500 && !(text && text->ends_with("\n")); ++i) {
    std::this_thread::sleep_for(10ms);
    text = platform::read_file(marker);
  }
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, std::filesystem::canonical(dir.path()).string() + "\n");
}

TEST(LaunchGame, UnstartableProgramIsReported) {
  TempDir dir;
  std::string program = dir.write("game.exe", "not a program");
  auto r = launch_game(dir.path(), "game.exe");
  ASSERT_FALSE(r);
  const std::string head = "Không mở được " + program + ": ";
  EXPECT_EQ(r.error().message.substr(0, head.size()), head) << r.error().message;
}
#endif

TEST(CheckFreeSpace, PassesWithEnoughOrUnknownSpace) {
  TempDir dir;
  EXPECT_TRUE(check_free_space(dir.path(), 1));
  EXPECT_TRUE(check_free_space(dir.file("no/such/folder"), UINT64_MAX));  // unreadable: passes
}

class FreeSpaceTest : public ServerTest {};

TEST_F(FreeSpaceTest, ShortfallInGigabytesWithTwoDecimalsBelowOneHundredthInMegabytes) {
  if (servers().small_disk_dir.empty()) GTEST_SKIP() << "no small disk: " << servers().note;
  const std::string d = servers().small_disk_dir;
  auto free = platform::free_space(d);
  ASSERT_TRUE(free);
  EXPECT_TRUE(check_free_space(d, *free));  // exactly enough
  auto one_short = check_free_space(d, *free + 1);
  ASSERT_FALSE(one_short);
  EXPECT_EQ(one_short.error().message, "Không đủ dung lượng trống. Cần thêm khoảng 0.01 MB tại " + d + ".");
  auto half = check_free_space(d, *free + 1610612736);  // 1.5 GiB short
  ASSERT_FALSE(half);
  EXPECT_EQ(half.error().message, "Không đủ dung lượng trống. Cần thêm khoảng 1.50 GB tại " + d + ".");
  auto small = check_free_space(d, *free + (5ull << 20));  // 5 MiB: below 0.01 GB, in MB
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().message, "Không đủ dung lượng trống. Cần thêm khoảng 5.00 MB tại " + d + ".");
}

}  // namespace
}  // namespace tavlo
