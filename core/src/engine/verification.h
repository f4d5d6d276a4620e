// The verification pass: checks every manifest file already in the install folder
// against its size and hash and builds a fresh State listing exactly the intact Replace
// files, so that the planner fetches only what is missing or wrong. It reports through
// Progress and FileStarted events only and has no terminal event: its end is the channel
// closing, its result travels through join().
//
// Pause and cancel are looked at before each file and between reads of 256 KiB; while
// paused nothing is read or sent. The system is kept awake while the pass reads, not while
// it is paused.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/result.h"
#include "engine/awake_hold.h"
#include "engine/clock.h"
#include "engine/events.h"
#include "manifest/manifest.h"
#include "state/state.h"

namespace tavlo {

struct VerificationOptions {
  std::chrono::milliseconds progress_interval{100};  // at most one hashing Progress per interval
  std::chrono::milliseconds pause_check{100};        // sleep step of the pause wait
  std::shared_ptr<EngineClock> clock;                // null: the system's monotonic clock
  KeepAwake keep_awake;                              // null: platform::keep_system_awake
};

// The result of checking one file.
enum class FileCheck : uint8_t {
  Intact,      // present; for Replace files also the right size and hash
  Missing,     // its metadata could not be read because it does not exist
  Wrong,       // size or hash differs (a folder in the file's place is wrong too)
  Unreadable,  // any other error reading its metadata or content
  Cancelled,   // hashing stopped because cancelled was set
};

// Checks one entry below install_folder. on_read gets the size of every block read and
// returns false to stop (the check is then Cancelled). InstallOnce entries are only
// looked up: anything but "not found" counts as present.
FileCheck check_file(const std::string& install_folder, const FileEntry& entry,
                     const std::function<bool(uint64_t)>& on_read);

// Called after each file with its check (e.g. for a report of what is not intact).
using CheckObserver = std::function<void(const FileEntry& entry, FileCheck check)>;

// The pass on the calling thread: returns the State of the files found intact (also after
// a stop by cancel, with what was recorded so far).
State run_verification(const Manifest& manifest, const std::string& install_folder, const EventSender& events,
                       const EngineControls& controls, const VerificationOptions& options = {},
                       const CheckObserver& observer = {});

// A pass running on its own thread (start_verification); observer, when given, is called
// on that thread.
class VerificationPass {
 public:
  VerificationPass(EventReceiver events, EngineControls controls, std::thread thread,
                   std::shared_ptr<Result<State, std::string>> result);
  VerificationPass(VerificationPass&&) noexcept = default;
  VerificationPass& operator=(VerificationPass&&) = delete;
  VerificationPass(const VerificationPass&) = delete;
  // A pass that was never joined (the user cancelled) is left to end on its own.
  ~VerificationPass();

  EventReceiver events;
  EngineControls controls;  // both flags false at start

  // Waits for the pass and yields its State, or the text of the failure that ended its
  // thread. Call at most once.
  Result<State, std::string> join();

 private:
  std::thread thread_;
  std::shared_ptr<Result<State, std::string>> result_;
};

VerificationPass start_verification(Manifest manifest, std::string install_folder, VerificationOptions options = {},
                                    CheckObserver observer = {});

}  // namespace tavlo
