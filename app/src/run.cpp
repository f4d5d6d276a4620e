#include "run.h"

#include <fmt/format.h>

#include <new>
#include <thread>

#include "engine/engine_run.h"
#include "engine/install.h"
#include "net/fetcher.h"
#include "net/url.h"
#include "planner/planner.h"
#include "platform/platform.h"
#include "settings.h"
#include "util/text.h"

namespace tavlo {

namespace {

constexpr double BYTES_PER_GB = 1073741824.0;

std::string settings_read_message(const std::string& path, const IoError& e) {
  return fmt::format(
      "Không đọc được {}: {}\n\nFile cấu hình tồn tại nhưng không mở được — có thể phần mềm diệt virus đang khoá. "
      "Hãy thử lại, hoặc xoá file đó nếu bạn muốn chọn lại thư mục cài đặt.",
      to_display_text(path), e.text());
}

IoStatus platform_start(const std::string& program, const std::string& working_dir) {
  return platform::start_process(program, working_dir);
}

// Takes and drops whatever a finished window left in the channel until every sender of
// the run is gone: the run has then saved its state for the last time and stopped writing.
void wait_until_closed(EventReceiver& events, std::chrono::milliseconds poll) {
  EngineEvent e;
  for (;;) {
    EventReceiver::Status s;
    while ((s = events.try_recv(e)) == EventReceiver::Status::Received) {
    }
    if (s == EventReceiver::Status::Closed) return;
    std::this_thread::sleep_for(poll);
  }
}

ProgressModel model_for(const Manifest& manifest, const std::string& install_folder) {
  ProgressModel model(manifest.product, manifest.total_bytes);
  model.install_dir_text = to_display_text(install_folder);
  return model;
}

}  // namespace

std::string startup_error_text(const std::string& error) { return "Không thể khởi động:\n\n" + error; }

std::string state_read_message(const std::string& state_path, const IoError& error) {
  return fmt::format(
      "Không đọc được {}: {}\n\nFile tiến độ tồn tại nhưng không mở được — có thể phần mềm diệt virus đang khoá. "
      "Hãy thử lại; nếu vẫn lỗi, xoá file đó để tải lại từ đầu.",
      to_display_text(state_path), error.text());
}

AdoptOutcome adopt_existing_install(Ui& ui, const Manifest& manifest, const std::string& install_folder,
                                    const std::string& state_path, const VerificationOptions& options) {
  AdoptOutcome out;
  auto loaded = load_state(state_path, manifest.generated_at);
  if (!loaded) {
    out.kind = AdoptOutcome::Kind::ReadFailed;
    out.error = state_read_message(state_path, loaded.error());
    return out;
  }
  if (!loaded->files.empty()) return out;
  auto listed = platform::list_dir(install_folder);
  if (!listed || listed->empty()) return out;

  ProgressModel model = model_for(manifest, install_folder);
  model.phase = Phase::Verifying;
  VerificationPass pass = start_verification(manifest, install_folder, options);
  (void)ui.run_progress_window(std::move(model), pass.events, pass.controls, false);
  if (pass.controls.is_cancelled()) {
    out.kind = AdoptOutcome::Kind::Quit;  // the pass is left to end on its own
    return out;
  }
  auto joined = pass.join();
  out.state = joined ? std::move(joined).value() : new_state(manifest.generated_at);
  (void)save_state(out.state, state_path);
  out.kind = AdoptOutcome::Kind::Adopted;
  return out;
}

Status<std::string> check_free_space(const std::string& install_folder, uint64_t needed) {
  const std::string shown = to_display_text(install_folder);
  auto free = platform::free_space(shown);
  if (!free || *free >= needed) return {};
  return err(fmt::format("Không đủ dung lượng trống. Cần thêm khoảng {:.2f} GB tại {}.",
                         static_cast<double>(needed - *free) / BYTES_PER_GB, shown));
}

Status<std::string> launch_game(const std::string& install_folder, const std::string& launch_target,
                                const std::function<IoStatus(const std::string&, const std::string&)>& start) {
  std::string relative = launch_target;
  for (char& c : relative) {
    if (c == '/') c = platform::separator();
  }
  const std::string program = platform::join(install_folder, relative);
  if (!platform::file_info(program)) {
    return err(fmt::format("Không tìm thấy {}.\nVui lòng nhấn [Thử lại] để tải lại tập tin còn thiếu.",
                           to_display_text(program)));
  }
  auto started = start ? start(program, install_folder) : platform_start(program, install_folder);
  if (!started) return err(fmt::format("Không mở được {}: {}", to_display_text(program), started.error().text()));
  return {};
}

namespace {
std::optional<std::string> run_sequence(Ui& ui, const RunConfig& config);
}  // namespace

// Nothing thrown inside the sequence (out of memory above all, on a 32-bit program) may end
// the process without the error box.
std::optional<std::string> run(Ui& ui, const RunConfig& config) {
  try {
    return run_sequence(ui, config);
  } catch (const std::bad_alloc&) {
    return internal_error_text("out of memory");
  } catch (const std::exception& e) {
    return internal_error_text(e.what());
  }
}

namespace {

std::optional<std::string> run_sequence(Ui& ui, const RunConfig& config) {
  // 1-2. The program file and the settings file next to it.
  std::string program_path;
  if (config.program_path) {
    program_path = *config.program_path;
  } else {
    auto program = platform::program_path();
    if (!program) return program.error().text();
    program_path = std::move(program).value();
  }
  std::string settings_path = config.settings_path.value_or("");
  if (settings_path.empty()) {
    std::string folder = platform::parent_of(program_path);
    settings_path = platform::join(folder.empty() ? "." : folder, SETTINGS_FILE_NAME);
  }

  // 3. Settings.
  Settings settings;
  if (config.settings) {
    settings = *config.settings;
  } else {
    auto loaded = load_settings(settings_path);
    if (!loaded) return settings_read_message(settings_path, loaded.error());
    settings = std::move(loaded).value();
  }

  // 4-5. The default fetcher and the self-update.
  Fetcher fetcher(config.content_base);
  if (config.self_update) {
    SelfUpdateHost host{
        [&]() -> IoResult<std::string> { return program_path; },
        [&](const std::string& program) { return config.start_program ? config.start_program(program, "")
                                                                       : platform_start(program, ""); },
    };
    if (self_update(fetcher, host) == UpdateOutcome::Restarted) return std::nullopt;
  }

  // 6. The install folder, asked for once and remembered.
  std::string install_folder;
  if (settings.save_directory) {
    install_folder = *settings.save_directory;
  } else {
    auto chosen = ui.pick_install_folder(DEFAULT_INSTALL_DIR);
    if (!chosen) return std::nullopt;
    install_folder = *chosen;
    settings.save_directory = install_folder;
    if (auto saved = config.settings ? IoStatus{} : save_settings(settings, settings_path); !saved) {
      return fmt::format("Không lưu được lựa chọn vào {}: {}\n\nLần chạy sau sẽ hỏi lại đường dẫn.",
                         to_display_text(settings_path), saved.error().text());
    }
  }

  // 7. The folder itself.
  if (auto made = platform::create_dirs(install_folder); !made)
    return fmt::format("Không tạo được {}: {}", to_display_text(install_folder), made.error().text());

  // 8-10. The manifest and the content base it names.
  auto bytes = fetcher.get_all(MANIFEST_FILE);
  if (!bytes) return fmt::format("Không tải được manifest: {}", bytes.error().text());
  auto parsed = parse_manifest(*bytes);
  if (!parsed) return fmt::format("Manifest không hợp lệ: {}", parsed.error().text());
  const Manifest manifest = std::move(parsed).value();
  const std::string content_base = resolve_base(fetcher.base(), manifest.content_base);

  // 11-12. Files already in the folder become progress.
  const std::string state_path = platform::join(install_folder, STATE_FILE_NAME);
  AdoptOutcome adopted = adopt_existing_install(ui, manifest, install_folder, state_path, config.verification);
  switch (adopted.kind) {
    case AdoptOutcome::Kind::ReadFailed:
      return adopted.error;
    case AdoptOutcome::Kind::Quit:
      return std::nullopt;
    case AdoptOutcome::Kind::Adopted:
    case AdoptOutcome::Kind::NotNeeded:
      break;
  }
  std::optional<State> carried;
  if (adopted.kind == AdoptOutcome::Kind::Adopted) carried = std::move(adopted.state);

  // 13. The download loop: one pass per engine run, again after every Retry.
  for (;;) {
    State state;
    if (carried) {
      state = std::move(*carried);
      carried.reset();
    } else {
      auto from_disk = load_state(state_path, manifest.generated_at);
      if (!from_disk) return state_read_message(state_path, from_disk.error());
      state = std::move(from_disk).value();
    }
    Plan plan = plan_downloads(manifest, state, local_probe(install_folder));
    if (plan.needed_bytes > 0) {
      if (auto space = check_free_space(install_folder, plan.needed_bytes); !space) return space.error();
    }
    EngineHandle engine = start_engine(
        EngineInput{std::move(plan), content_base, install_folder, settings.max_workers, std::move(state)},
        config.engine);
    ProgressOutcome outcome =
        ui.run_progress_window(model_for(manifest, install_folder), engine.events, engine.controls, true);
    if (outcome.retry_requested) {
      // The window has cancelled the run; it may still be finishing a slice and will save
      // the state once more. The next pass reads that state and starts a new run over the
      // same files, so it begins only once this run has ended.
      engine.controls.cancel();
      wait_until_closed(engine.events, config.close_poll);
      continue;
    }
    if (!outcome.play_requested) return std::nullopt;
    if (auto launched = launch_game(install_folder, manifest.launch_target, config.start_program); !launched)
      return launched.error();
    return std::nullopt;
  }
}

}  // namespace

}  // namespace tavlo
