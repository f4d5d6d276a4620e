#include "engine/install.h"

#include <fmt/format.h>

#include <thread>

#include "manifest/manifest.h"
#include "net/fetcher.h"
#include "net/url.h"
#include "planner/planner.h"
#include "platform/platform.h"
#include "state/state.h"
#include "util/text.h"

namespace tavlo {

namespace {

constexpr double BYTES_PER_GB = 1073741824.0;

std::string state_read_error(const std::string& path, const IoError& e) {
  return fmt::format(
      "Không đọc được {}: {}\n\nFile tiến độ tồn tại nhưng không mở được — có thể phần mềm diệt virus đang "
      "khoá. Hãy thử lại; nếu vẫn lỗi, xoá file đó để tải lại từ đầu.",
      to_display_text(path), e.text());
}

struct Fetched {
  Manifest manifest;
  std::string content_base;
};

Result<Fetched, std::string> fetch_manifest(const std::string& base_url) {
  Fetcher fetcher(base_url);
  auto bytes = fetcher.get_all(MANIFEST_FILE);
  if (!bytes) return err(fmt::format("Không tải được manifest: {}", bytes.error().text()));
  auto manifest = parse_manifest(*bytes);
  if (!manifest) return err(fmt::format("Manifest không hợp lệ: {}", manifest.error().text()));
  std::string content_base = resolve_base(fetcher.base(), manifest->content_base);
  return Fetched{std::move(manifest).value(), std::move(content_base)};
}

// Drains a channel until it closes, handing every event to the hooks and passing a cancel
// request on. Returns the last terminal event seen, if any.
std::optional<EngineEvent> drain(EventReceiver& events, const EngineControls& controls, const InstallHooks& hooks) {
  std::optional<EngineEvent> terminal;
  EngineEvent e;
  for (;;) {
    if (hooks.should_cancel && !controls.is_cancelled() && hooks.should_cancel()) controls.cancel();
    if (hooks.should_pause) {
      bool pause = hooks.should_pause();
      if (pause != controls.is_paused()) pause ? controls.pause() : controls.resume();
    }
    EventReceiver::Status s;
    while ((s = events.try_recv(e)) == EventReceiver::Status::Received) {
      if (is_terminal(e)) terminal = e;
      if (hooks.on_event) hooks.on_event(e);
    }
    if (s == EventReceiver::Status::Closed) return terminal;
    std::this_thread::sleep_for(hooks.poll);
  }
}

// The first-run path: a folder that holds something but has no progress records gets
// its files verified, and what is intact becomes the progress. Returns false when the
// user cancelled the pass.
Result<bool, std::string> adopt_existing(const Manifest& manifest, const std::string& dir,
                                         const std::string& state_path, const InstallHooks& hooks, bool& adopted) {
  auto loaded = load_state(state_path, manifest.generated_at);
  if (!loaded) return err(state_read_error(state_path, loaded.error()));
  if (!loaded->files.empty()) return true;
  auto listed = platform::list_dir(dir);
  if (!listed || listed->empty()) return true;

  if (hooks.on_phase) hooks.on_phase(InstallPhase::Verifying);
  VerificationPass pass = start_verification(manifest, dir, hooks.verification);
  drain(pass.events, pass.controls, hooks);
  if (pass.controls.is_cancelled()) return false;
  auto joined = pass.join();
  State state = joined ? std::move(joined).value() : new_state(manifest.generated_at);
  (void)save_state(state, state_path);
  adopted = true;
  return true;
}

}  // namespace

const char* file_check_name(FileCheck c) {
  switch (c) {
    case FileCheck::Intact:
      return "intact";
    case FileCheck::Missing:
      return "missing";
    case FileCheck::Wrong:
      return "wrong";
    case FileCheck::Unreadable:
      return "unreadable";
    case FileCheck::Cancelled:
      return "cancelled";
  }
  return "?";
}

Result<InstallReport, std::string> install_from(const InstallRequest& request, const InstallHooks& hooks) {
  auto fetched = fetch_manifest(request.base_url);
  if (!fetched) return err(std::move(fetched).error());
  const Manifest& manifest = fetched->manifest;
  if (hooks.on_manifest) hooks.on_manifest(manifest);
  const std::string& dir = request.install_dir;

  if (auto made = platform::create_dirs(dir); !made)
    return err(fmt::format("Không tạo được {}: {}", to_display_text(dir), made.error().text()));
  const std::string state_path = platform::join(dir, STATE_FILE_NAME);

  InstallReport report;
  auto adopted = adopt_existing(manifest, dir, state_path, hooks, report.adopted);
  if (!adopted) return err(std::move(adopted).error());
  if (!*adopted) return report;  // cancelled during the verification pass

  auto state = load_state(state_path, manifest.generated_at);
  if (!state) return err(state_read_error(state_path, state.error()));
  Plan plan = plan_downloads(manifest, *state, local_probe(dir));
  report.needed_bytes = plan.needed_bytes;
  if (plan.needed_bytes > 0) {
    auto free = platform::free_space(dir);
    if (free && *free < plan.needed_bytes)
      return err(fmt::format("Không đủ dung lượng trống. Cần thêm khoảng {:.2f} GB tại {}.",
                             static_cast<double>(plan.needed_bytes - *free) / BYTES_PER_GB, to_display_text(dir)));
  }

  if (hooks.on_phase) hooks.on_phase(InstallPhase::Downloading);
  EngineHandle run = start_engine(
      EngineInput{std::move(plan), fetched->content_base, dir, request.max_workers, std::move(state).value()},
      hooks.engine);
  InstallHooks collecting = hooks;
  collecting.on_event = [&](const EngineEvent& e) {
    if (auto* f = std::get_if<event::FileFailed>(&e)) report.failed.emplace_back(f->path, f->error);
    if (hooks.on_event) hooks.on_event(e);
  };
  if (auto terminal = drain(run.events, run.controls, collecting)) report.terminal = std::move(*terminal);
  return report;
}

Result<VerifyReport, std::string> verify_install(const InstallRequest& request, const InstallHooks& hooks) {
  auto fetched = fetch_manifest(request.base_url);
  if (!fetched) return err(std::move(fetched).error());
  const Manifest& manifest = fetched->manifest;
  if (hooks.on_manifest) hooks.on_manifest(manifest);

  VerifyReport report;
  report.files = static_cast<uint32_t>(manifest.files.size());
  if (hooks.on_phase) hooks.on_phase(InstallPhase::Verifying);

  // The pass runs on a thread of its own so that events reach the caller as it goes.
  EventChannel channel = EventChannel::make();
  EngineControls controls;
  std::vector<std::pair<std::string, FileCheck>> problems;
  std::string failure;
  std::thread pass;
  try {
    pass = std::thread([&, events = channel.sender]() mutable {
      try {
        (void)run_verification(manifest, request.install_dir, events, controls, hooks.verification,
                               [&](const FileEntry& entry, FileCheck c) {
                                 if (c != FileCheck::Intact) problems.emplace_back(entry.path, c);
                               });
      } catch (const std::exception& e) {
        failure = e.what();
      }
      events.release();
    });
  } catch (const std::exception& e) {
    return err(fmt::format("Lỗi nội bộ: {}", e.what()));
  }
  channel.sender.release();
  drain(channel.receiver, controls, hooks);
  pass.join();
  if (!failure.empty()) return err(fmt::format("Lỗi nội bộ: {}", failure));
  report.problems = std::move(problems);
  report.cancelled = controls.is_cancelled();
  return report;
}

}  // namespace tavlo
