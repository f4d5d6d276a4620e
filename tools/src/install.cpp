// tavlo install / tavlo verify: bring an install folder up to date from a content server,
// or check it, with the terminal progress display.
//
// install runs the program's startup sequence, run(), with the terminal face (console_ui.h).
//
// verify runs on its own thread; each of its stages gets a fresh event channel and its own
// terminal face on this thread. The faces' pause and cancel flags are handed to the work
// through the install hooks. q cancels; the command then waits for the work to end.
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

#include "commands.h"
#include "console/console_progress.h"
#include "console_ui.h"
#include "engine/install.h"
#include "run.h"
#include "settings.h"
#include "util/text.h"

namespace tavlo::cli {

namespace {

struct Stage {
  InstallPhase phase;
  EventReceiver receiver;
  EngineControls controls;
};

// What the work thread hands to the display thread.
class StageFeed {
 public:
  void set_manifest(const Manifest& m) {
    std::lock_guard lock(mu_);
    product_ = m.product;
    total_ = m.total_bytes;
  }
  // Closes the current stage's channel and opens the next one.
  void begin(InstallPhase phase) {
    EventChannel channel = EventChannel::make();
    EngineControls controls;
    {
      std::lock_guard lock(mu_);
      sender_ = channel.sender;
      controls_ = controls;
      stages_.push_back(Stage{phase, std::move(channel.receiver), controls});
    }
    channel.sender.release();
    cv_.notify_all();
  }
  void send(const EngineEvent& e) {
    std::lock_guard lock(mu_);
    sender_.send(e);
  }
  bool cancelled() {
    std::lock_guard lock(mu_);
    return controls_.is_cancelled();
  }
  bool paused() {
    std::lock_guard lock(mu_);
    return controls_.is_paused();
  }
  void finish() {
    {
      std::lock_guard lock(mu_);
      sender_.release();
      finished_ = true;
    }
    cv_.notify_all();
  }
  // The next stage to show, or nothing once the work has finished.
  std::optional<Stage> next(std::string& product, uint64_t& total) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return finished_ || !stages_.empty(); });
    if (stages_.empty()) return std::nullopt;
    Stage s = std::move(stages_.front());
    stages_.pop_front();
    product = product_;
    total = total_;
    return s;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Stage> stages_;
  EventSender sender_;
  EngineControls controls_;
  std::string product_;
  uint64_t total_ = 0;
  bool finished_ = false;
};

InstallHooks hooks_for(StageFeed& feed) {
  InstallHooks hooks;
  hooks.on_manifest = [&feed](const Manifest& m) { feed.set_manifest(m); };
  hooks.on_phase = [&feed](InstallPhase p) { feed.begin(p); };
  hooks.on_event = [&feed](const EngineEvent& e) { feed.send(e); };
  hooks.should_cancel = [&feed] { return feed.cancelled(); };
  hooks.should_pause = [&feed] { return feed.paused(); };
  return hooks;
}

// Shows every stage of the work until it ends; each window closes with its stage.
void show_stages(StageFeed& feed, const std::string& dir) {
  std::string product;
  uint64_t total = 0;
  while (auto stage = feed.next(product, total)) {
    ProgressModel model(product, total);
    model.install_dir_text = to_display_text(dir);
    if (stage->phase == InstallPhase::Verifying) model.phase = Phase::Verifying;
    console::run_console_progress(std::move(model), std::move(stage->receiver), stage->controls, false);
    if (stage->controls.is_cancelled()) {
      // Drain what is left so the work sees the cancel and ends.
      while (feed.next(product, total)) {
      }
      break;
    }
  }
}

// The program's own startup sequence with the terminal face: the folder and the worker
// count come from the command line instead of the settings file, there is no self-update,
// and the game is never started.
int run_install(const InstallRequest& request) {
  InterruptCounter interrupts;
  ConsoleUi ui(interrupts.count());
  RunConfig config;
  config.content_base = request.base_url;
  config.self_update = false;
  Settings settings;
  settings.save_directory = request.install_dir;
  settings.max_workers = request.max_workers;
  config.settings = settings;
  if (auto error = run(ui, config)) {
    std::cerr << "tavlo install: " << to_terminal_text(*error) << "\n";
    return 1;
  }
  const auto& last = ui.last_engine_run();
  if (last && last->complete()) {
    std::cout << "Everything is in place in " << to_terminal_text(request.install_dir) << "\n";
    return 0;
  }
  if (last) {
    // The full texts, server answers included (escaped, but not folded to one line).
    for (const auto& [path, error] : last->failed)
      std::cerr << "failed: " << to_terminal_text(path) << ": " << to_terminal_text(error) << "\n";
    if (const auto* f = last->terminal ? std::get_if<event::Fatal>(&*last->terminal) : nullptr)
      std::cerr << "tavlo install: " << to_terminal_text(f->message) << "\n";
  }
  // Closed before the run ended (Ctrl-C, q, or during the check of files already there).
  if (!last || !last->terminal || std::holds_alternative<event::Cancelled>(*last->terminal))
    std::cerr << "tavlo install: stopped; run it again to resume\n";
  return 1;
}

int run_verify(const InstallRequest& request) {
  StageFeed feed;
  Result<VerifyReport, std::string> result = err(std::string("not started"));
  std::thread work([&] {
    result = verify_install(request, hooks_for(feed));
    feed.finish();
  });
  show_stages(feed, request.install_dir);
  work.join();
  if (!result) {
    std::cerr << "tavlo verify: " << to_terminal_text(result.error()) << "\n";
    return 1;
  }
  const VerifyReport& report = *result;
  for (const auto& [path, check] : report.problems)
    std::cout << file_check_name(check) << ": " << to_terminal_text(path) << "\n";
  if (report.cancelled) {
    std::cerr << "tavlo verify: cancelled\n";
    return 1;
  }
  std::cout << report.files - report.problems.size() << " of " << report.files << " files in place\n";
  return report.all_in_place() ? 0 : 1;
}

void add_folder_command(CLI::App& app, int& exit_code, const char* name, const char* what,
                        int (*body)(const InstallRequest&)) {
  auto* cmd = app.add_subcommand(name, what);
  auto request = std::make_shared<InstallRequest>();
  cmd->add_option("--base", request->base_url, "URL of the folder that holds manifest.json.gz")->required();
  cmd->add_option("DIR", request->install_dir, "the install folder")->required();
  cmd->add_option("--workers", request->max_workers, "download workers (1 to 64)")
      ->default_val(16)
      ->check(CLI::Range(1, 64));
  cmd->callback([request, body, &exit_code] { exit_code = body(*request); });
}

}  // namespace

void add_install(CLI::App& app, int& exit_code) {
  add_folder_command(app, exit_code, "install", "Install or update DIR from the content at --base", run_install);
}

void add_verify(CLI::App& app, int& exit_code) {
  add_folder_command(app, exit_code, "verify", "Check every file of DIR against the manifest at --base", run_verify);
}

}  // namespace tavlo::cli
