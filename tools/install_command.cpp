// tavlo install / tavlo verify: bring an install folder up to date from a content server,
// or check it, with the terminal face (console/console_ui.h).
//
// install runs the program's startup sequence, run(); verify runs verify_folder(). q
// cancels; the command then waits for the work to end.
#include <cstdint>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/commands.h"
#include "tools/key_option.h"
#include "gui/console/console_ui.h"
#include "app/run.h"
#include "app/settings.h"
#include "core/util/number.h"
#include "core/util/text.h"
#include "app/verify.h"

namespace tavlo::cli {

namespace {

// The command line of both commands.
struct FolderRequest {
  std::vector<std::string> base_urls;      // where MANIFEST_FILE lives: each a base list, in order
  std::string install_dir;                 // install: created when missing
  uint32_t max_workers = 16;               // install: worker threads of the engine run
  std::string max_speed;                   // install: the speed cap as written ("" = none)
  std::string release_key_file;            // public release key: signatures required, no rollback
  std::optional<std::string> release_key;  // its PEM text, read before the command runs

  // Every --base as one base list.
  std::string base_list() const {
    std::string out;
    for (const std::string& b : base_urls) out += (out.empty() ? "" : " ") + b;
    return out;
  }
};

// The program's own startup sequence with the terminal face: the folder and the worker
// count come from the command line instead of the settings file, there is no self-update,
// and the game is never started.
int run_install(const FolderRequest& request) {
  console::InterruptCounter interrupts;
  console::ConsoleUi ui(interrupts.count());
  RunConfig config;
  config.content_base = request.base_list();
  config.self_update = false;
  // Only the key given on the command line: a build's own key is for its own content base.
  config.release_key = request.release_key.value_or("");
  Settings settings;
  settings.save_directory = request.install_dir;
  settings.max_workers = request.max_workers;
  settings.max_speed = parse_byte_rate(request.max_speed).value_or(0);
  config.settings = settings;
  if (auto ended = run(ui, config); !ended) {
    std::cerr << "tavlo install: " << to_terminal_text(ended.error().message) << "\n";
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

// The check with the terminal face; Ctrl-C counts as q, as in install.
int run_verify(const FolderRequest& request) {
  console::InterruptCounter interrupts;
  console::ConsoleUi ui(interrupts.count());
  auto result = verify_folder(ui, request.base_list(), request.install_dir, {}, request.release_key.value_or(""));
  if (!result) {
    std::cerr << "tavlo verify: " << to_terminal_text(result.error().message) << "\n";
    return 1;
  }
  const VerifyReport& report = *result;
  for (const auto& [path, check] : report.problems)
    std::cout << file_check_name(check) << ": " << to_terminal_text(path) << "\n";
  for (const std::string& path : report.left_over)
    std::cout << "left over from an earlier release: " << to_terminal_text(path) << "\n";
  if (report.cancelled) {
    std::cerr << "tavlo verify: cancelled\n";
    return 1;
  }
  std::cout << report.files - report.problems.size() << " of " << report.files << " files in place\n";
  return report.all_in_place() ? 0 : 1;
}

void add_folder_command(CLI::App& app, int& exit_code, const char* name, const char* what,
                        int (*body)(const FolderRequest&), bool with_speed) {
  auto* cmd = app.add_subcommand(name, what);
  auto request = std::make_shared<FolderRequest>();
  cmd->add_option("--base", request->base_urls,
                  "URL of the folder that holds manifest.json.gz; more than one (repeat --base, or separate them "
                  "with spaces or \";\") are mirrors, tried in order")
      ->required()
      ->allow_extra_args(false);
  cmd->add_option("DIR", request->install_dir, "the install folder")->required();
  cmd->add_option("--workers", request->max_workers, "download workers (1 to 64)")
      ->default_val(16)
      ->check(CLI::Range(1, 64));
  if (with_speed) {
    cmd->add_option("--max-speed", request->max_speed,
                    "cap on the download speed in bytes per second: 5M, 800K; 0 (the default) means no cap")
        ->check([](const std::string& v) {
          return parse_byte_rate(v) ? std::string() : "not a rate like 5M, 800K or 1500: " + v;
        });
  }
  cmd->add_option("--release-key", request->release_key_file,
                  "the publisher's public release key (PEM): refuse an unsigned, wrongly signed or older manifest");
  cmd->callback([request, body, name, &exit_code] {
    exit_code =
        read_key_option(name, request->release_key_file, KeyKind::Public, request->release_key) ? body(*request) : 1;
  });
}

}  // namespace

void add_install(CLI::App& app, int& exit_code) {
  add_folder_command(app, exit_code, "install", "Install or update DIR from the content at --base", run_install, true);
}

void add_verify(CLI::App& app, int& exit_code) {
  add_folder_command(app, exit_code, "verify", "Check every file of DIR against the manifest at --base", run_verify,
                     false);
}

}  // namespace tavlo::cli
