// Whole-installation operations for a command-line face: install (or bring up to date)
// an install folder from a content server, and verify one. They follow the program's
// startup order after the install folder is known: fetch and check the manifest, derive
// the content base, adopt files already in the folder (verification pass), plan, check
// the free space, run the engine. Events reach the caller on its own thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "engine/coordinator.h"
#include "engine/events.h"
#include "engine/verification.h"
#include "util/result.h"

namespace tavlo {

// The object fetched from the base URL.
constexpr const char* MANIFEST_FILE = "manifest.json.gz";

struct InstallRequest {
  std::string base_url;       // where MANIFEST_FILE lives
  std::string install_dir;    // created when missing
  uint32_t max_workers = 16;  // worker threads of the engine run
};

enum class InstallPhase : uint8_t {
  Verifying,    // adopting files already in the folder (install), or checking them (verify)
  Downloading,  // the engine run
};

struct InstallHooks {
  // Every event of the verification pass and of the engine run, on the calling thread.
  std::function<void(const EngineEvent&)> on_event;
  std::function<void(InstallPhase)> on_phase;
  // The manifest, once fetched and checked (before on_phase).
  std::function<void(const Manifest&)> on_manifest;
  // Asked between event batches; true cancels the pass or run (it then ends cleanly, and
  // an engine run still saves its progress).
  std::function<bool()> should_cancel;
  // Asked likewise; its answer is passed on as the pause flag of the pass or run.
  std::function<bool()> should_pause;
  // How often the event channel is drained.
  std::chrono::milliseconds poll{50};
  EngineOptions engine;
  VerificationOptions verification;
};

struct InstallReport {
  EngineEvent terminal = event::Cancelled{};                // the engine run's terminal event
  std::vector<std::pair<std::string, std::string>> failed;  // path and error of every FileFailed
  uint64_t needed_bytes = 0;                                // what the plan had to fetch
  bool adopted = false;                                     // a verification pass adopted files already present
  // True only when the run ended with Finished: every file is in place.
  bool complete() const { return std::holds_alternative<event::Finished>(terminal); }
};

// Installs or updates install_dir. An error is a Vietnamese text (manifest unavailable or
// invalid, folder or state file unusable, not enough free space); how the run ended is
// in the report.
Result<InstallReport, std::string> install_from(const InstallRequest& request, const InstallHooks& hooks = {});

struct VerifyReport {
  uint32_t files = 0;                                       // manifest entries
  std::vector<std::pair<std::string, FileCheck>> problems;  // every entry not intact, in manifest order
  bool cancelled = false;
  // True only when every file was checked and found intact (InstallOnce files: present).
  bool all_in_place() const { return !cancelled && problems.empty(); }
};

// Checks install_dir against the manifest without changing anything.
Result<VerifyReport, std::string> verify_install(const InstallRequest& request, const InstallHooks& hooks = {});

// The English name of a check result ("intact", "missing", "wrong", "unreadable", "cancelled").
const char* file_check_name(FileCheck c);

}  // namespace tavlo
