// The startup sequence's test bench, shared by the app tests: a scripted face (the real
// ProgressWindow logic on a surface that draws nothing, buttons pressed by the test) and a
// fixture that publishes content on the test servers and sets run() up against them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/gzip_text.h"
#include "core/hash/hash.h"
#include "core/json/json_reader.h"
#include "core/manifest/manifest.h"
#include "core/platform/platform.h"
#include "tests/support/random_bytes.h"
#include "app/run.h"
#include "app/settings.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_servers.h"

namespace tavlo::testing {

using namespace std::chrono_literals;

// The manifest as a publisher writes it (chunk hashes and policy only where they are set).
inline std::string manifest_json(const Manifest& m) {
  std::string s = "{\"schema\":2,\"product\":";
  json::append_string(s, m.product);
  s += ",\"generated_at\":";
  json::append_string(s, m.generated_at);
  s += ",\"chunk_size\":" + std::to_string(m.chunk_size) + ",\"chunk_threshold\":0,\"launch_target\":";
  json::append_string(s, m.launch_target);
  s += ",\"content_base\":";
  json::append_string(s, m.content_base);
  s += ",\"total_bytes\":" + std::to_string(m.total_bytes) + ",\"file_count\":" + std::to_string(m.files.size());
  s += ",\"files\":[";
  for (size_t i = 0; i < m.files.size(); ++i) {
    const FileEntry& e = m.files[i];
    s += i ? ",{\"path\":" : "{\"path\":";
    json::append_string(s, e.path);
    s += ",\"size\":" + std::to_string(e.size) + ",\"hash\":";
    json::append_string(s, e.hash.text());
    if (e.chunks) {
      s += ",\"chunks\":[";
      for (size_t k = 0; k < e.chunks->size(); ++k) {
        if (k) s += ",";
        json::append_string(s, (*e.chunks)[k].text());
      }
      s += "]";
    }
    s += e.policy == Policy::InstallOnce ? ",\"policy\":\"install_once\"}" : "}";
  }
  return s + "]}";
}

// The real window logic on a surface that only counts what it is asked to draw.
class NullSurface final : public ProgressSurface {
 public:
  void set_text(CellId, const std::string&) override {}
  void set_retry_enabled(bool) override {}
  void set_bar_position(int32_t) override {}
  void destroy() override {}
};

struct WindowRecord {
  std::chrono::steady_clock::time_point opened_at;
  bool keep_open = false;
  Phase opened_in = Phase::Downloading;
  std::string install_dir_text;
  Phase ended_in = Phase::Downloading;
  uint64_t progress_total = 0;  // total of the last Progress: what the run had to fetch
  std::vector<std::string> failed_paths;
  ProgressOutcome outcome;
};

// A face that runs each window's logic on a fast timer and lets the test press buttons.
class ScriptedUi final : public Ui {
 public:
  std::optional<std::string> pick_answer;
  std::vector<std::string> pick_defaults;
  // Called once per window before its first tick (window index).
  std::function<void(size_t)> on_open;
  // Called before the first tick and after every tick; presses buttons on the window's logic.
  std::function<void(size_t, ProgressWindow&)> on_tick;
  std::vector<WindowRecord> windows;

  // Thrown by the picker when set (memory running out, say).
  std::function<void()> pick_throws;
  // What show_folder_holder answers, and the holders it was shown.
  bool holder_shown = false;
  std::vector<uint32_t> holders;

  bool show_folder_holder(uint32_t holder) override {
    holders.push_back(holder);
    return holder_shown;
  }

  std::optional<std::string> pick_install_folder(const std::string& default_text) override {
    pick_defaults.push_back(default_text);
    if (pick_throws) pick_throws();
    return pick_answer;
  }

  ProgressOutcome run_progress_window(ProgressModel model, EventReceiver& events, EngineControls controls,
                                      bool keep_open) override {
    const size_t index = windows.size();
    WindowRecord rec;
    rec.opened_at = std::chrono::steady_clock::now();
    rec.keep_open = keep_open;
    rec.opened_in = model.phase;
    rec.install_dir_text = model.install_dir_text;
    if (on_open) on_open(index);
    NullSurface surface;
    ProgressWindow w(std::move(model), std::move(events), controls, keep_open, std::nullopt, surface);
    w.refresh();
    if (on_tick) on_tick(index, w);  // a press may come before the first tick
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!w.ended()) {
      std::this_thread::sleep_for(5ms);
      w.tick();
      if (!w.ended() && on_tick) on_tick(index, w);
      if (!w.ended() && std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "window " << index << " never ended";
        w.close();
      }
    }
    rec.ended_in = w.model().phase;
    rec.progress_total = w.model().progress_total;
    rec.failed_paths = w.model().failed_paths;
    rec.outcome = w.outcome();
    windows.push_back(rec);
    events = w.release_receiver();
    // A run that the test leaves behind must not outlive its temporary folders; after a
    // Retry the wait is run()'s own job, which is what the tests look at.
    if (!rec.outcome.retry_requested) {
      EngineEvent e;
      while (events.try_recv(e) != EventReceiver::Status::Closed) std::this_thread::sleep_for(2ms);
    }
    return rec.outcome;
  }
};

// Press play once the run is done.
inline void play_when_done(size_t, ProgressWindow& w) {
  if (w.model().phase == Phase::Done) w.press_action();
}

struct Started {
  std::string program;
  std::string working_dir;
};

class RunFixture : public ServerTest {
 protected:
  // How run() ended, as the tests compare it: nothing when it ended without a word, else
  // the text of its error box.
  static std::optional<std::string> box_text(const Status<Error>& ended) {
    if (ended) return std::nullopt;
    return ended.error().message;
  }
  void SetUp() override {
    ServerTest::SetUp();
    if (IsSkipped()) return;
    config.program_path = dir.file("CorvaneDownloader.exe");
    config.start_program = [this](const std::string& program, const std::string& working) -> IoStatus {
      started.push_back({program, working});
      return {};
    };
    config.engine.timing.first_backoff = 10ms;
    config.engine.timing.stop_check = 10ms;
    config.engine.timing.pause_check = 5ms;
    config.close_poll = 5ms;
  }

  std::string folder() const {
    std::string o = object("x");
    return o.substr(0, o.size() - 2);
  }
  std::string nginx_base() const { return servers().http_base() + "/" + folder(); }
  std::string fault_base() const { return servers().fault_base() + "/ok/" + folder(); }
  std::string settings_path() const { return dir.file("tavlo.ini"); }
  std::string install() const { return dir.file("Corvane"); }
  void store_install_folder(const std::string& folder_path) {
    Settings s;
    s.save_directory = folder_path;
    ASSERT_TRUE(save_settings(s, settings_path()));
  }

  // One file as published: its bytes, and whether the manifest lists chunk hashes.
  struct Published {
    std::string path;
    std::string bytes;
    bool chunks = false;
    Policy policy = Policy::Replace;
  };

  // Publishes files below "files/" with their manifest (chunk_size 4096).
  Manifest publish_files(const std::vector<Published>& files) {
    Manifest m;
    m.schema = 2;
    m.product = "Corvane";
    m.generated_at = "2024-05-01T00:00:00Z#" + folder();
    m.chunk_size = 4096;
    m.launch_target = "bin/game.exe";
    m.content_base = "files";
    for (const Published& p : files) {
      FileEntry e;
      e.path = p.path;
      e.size = p.bytes.size();
      e.hash = hash_bytes(p.bytes);
      e.policy = p.policy;
      if (p.chunks) {
        std::vector<Hash> hashes;
        for (uint32_t i = 0; i < chunk_count(e.size, m.chunk_size); ++i) {
          ByteRange r = slice_range(i, m.chunk_size, e.size);
          hashes.push_back(hash_bytes(std::string_view(p.bytes).substr(r.start, r.length())));
        }
        e.chunks.emplace(std::move(hashes));
      }
      m.files.push_back(e);
      m.total_bytes += e.size;
      serve("files/" + p.path, p.bytes);
    }
    serve("manifest.json.gz", gzip(manifest_json(m)));
    return m;
  }
  // Publishes files (name -> bytes), all Replace files without chunk hashes.
  Manifest publish(const std::map<std::string, std::string>& files) {
    std::vector<Published> listed;
    for (const auto& [path, bytes] : files) listed.push_back({path, bytes});
    return publish_files(listed);
  }
  // run() as `tavlo install` runs it: the folder and the worker count given, no
  // self-update; each engine run's window closes once the run has ended.
  std::optional<std::string> install_as_tool(const std::string& base, const std::string& install_folder,
                                             uint32_t workers) {
    config.content_base = base;
    config.self_update = false;
    Settings settings;
    settings.save_directory = install_folder;
    settings.max_workers = workers;
    config.settings = settings;
    ui.windows.clear();
    ui.on_tick = [](size_t, ProgressWindow& w) {
      if (w.model().phase != Phase::Downloading && w.model().phase != Phase::Verifying) w.close();
    };
    return box_text(run(ui, config));
  }
  std::map<std::string, std::string> game() const {
    return {{"bin/game.exe", random_bytes(10000, 1)},
            {"data/a.pak", random_bytes(20000, 2)},
            {"data/b.pak", random_bytes(9000, 3)}};
  }
  void expect_installed(const std::map<std::string, std::string>& files, const std::string& root) {
    for (const auto& [path, bytes] : files) {
      auto got = platform::read_file(local_path(root, path));
      ASSERT_TRUE(got) << path;
      EXPECT_TRUE(*got == bytes) << path;
    }
  }
  std::string native(std::string path) const {
    for (char& c : path)
      if (c == '/') c = platform::separator();
    return path;
  }

  TempDir dir;
  RunConfig config;
  ScriptedUi ui;
  std::vector<Started> started;
};

}  // namespace tavlo::testing
