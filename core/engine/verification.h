// The verification pass: checks every manifest file already in the install folder
// against its size and hash and builds a fresh State listing exactly the intact Replace
// files, so that the planner fetches only what is missing or wrong. It reports through
// Progress and FileStarted events only and has no terminal event: its end is the channel
// closing, its result travels through join().
//
// Pause and cancel are looked at before each file and between reads of 256 KiB; while
// paused nothing is read or sent. The system is kept awake while the pass reads, not while
// it is paused.
//
// With keep_matching_slices, a wrong Replace file that has chunk hashes keeps what still
// holds: its slices at the manifest's boundaries (up to the file's length) are hashed in a
// second read and the slices that match are recorded done but not verified, so that the
// engine reads them back before the file counts as complete, fetches only the others and
// sizes the file (after the free-space check). A file with block sums is left to the
// engine's rebuild, which reads it once and finds those slices among its blocks. The pass
// never writes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/error.h"
#include "core/base/result.h"
#include "core/engine/awake_hold.h"
#include "core/engine/clock.h"
#include "core/engine/events.h"
#include "core/manifest/manifest.h"
#include "core/platform/platform.h"
#include "core/state/state.h"

namespace tavlo {

struct VerificationOptions {
  std::chrono::milliseconds progress_interval{100};  // at most one hashing Progress per interval
  std::chrono::milliseconds pause_check{100};        // sleep step of the pause wait
  std::shared_ptr<EngineClock> clock;                // null: the system's monotonic clock
  KeepAwake keep_awake;                              // null: platform::keep_system_awake
  bool keep_matching_slices = false;                 // see above; off: the pass only reads
};

// The result of checking one file.
enum class FileCheck : uint8_t {
  Intact,      // present; for Replace files also the right size and hash, and unchanged while read
  Missing,     // its metadata could not be read because it does not exist
  Wrong,       // size or hash differs (a folder in the file's place is wrong too)
  Unreadable,  // any other error reading its metadata or content
  Cancelled,   // hashing stopped because cancelled was set
  NotAFile,    // a pipe, device or socket stands where the file belongs; it is never opened
};

// Checks one entry below install_folder. on_read gets the size of every block read and
// returns false to stop (the check is then Cancelled). InstallOnce entries are only
// looked up: anything but "not found" counts as present. seen, when given, receives the
// attributes looked up before the content was read (left alone when there were none).
FileCheck check_file(const std::string& install_folder, const FileEntry& entry,
                     const std::function<bool(uint64_t)>& on_read, platform::FileInfo* seen = nullptr);

// What reading a file's slices found (scan_slices).
struct SliceScan {
  std::vector<bool> matched;  // one flag per slice of the entry: read whole and equal to its chunk hash
  std::optional<Hash> whole;  // the whole file's hash, when asked and the file had the entry's size
  bool stopped = false;       // on_read returned false: the flags after the stop are unset
};

// Reads the open file once from its start, up to the smaller of length and entry.size, and
// hashes every slice that lies wholly within (entry.chunks must be present); with whole and
// length equal to entry.size, the same bytes also give the whole file's hash. on_read gets
// the size of every block read and returns false to stop.
IoResult<SliceScan> scan_slices(platform::File& file, uint64_t length, const FileEntry& entry, uint64_t slice_size,
                                bool whole, const std::function<bool(uint64_t)>& on_read);

// The record a wrong file earns with keep_matching_slices: nullopt when nothing of it can
// be kept (no chunk hashes, no slice matches, an I/O error). The file is only read; its
// length may differ from entry.size. Cancelled is set when on_read stopped the scan.
std::optional<FileState> keep_matching_slices(const std::string& install_folder, const FileEntry& entry,
                                              uint64_t slice_size, const std::function<bool(uint64_t)>& on_read,
                                              bool& cancelled);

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
                   std::shared_ptr<Result<State, Error>> result);
  VerificationPass(VerificationPass&&) noexcept = default;
  VerificationPass& operator=(VerificationPass&&) = delete;
  VerificationPass(const VerificationPass&) = delete;
  // A pass that was never joined (the user cancelled) is left to end on its own.
  ~VerificationPass();

  EventReceiver events;
  EngineControls controls;  // both flags false at start

  // Waits for the pass and yields its State, or the failure that ended its thread (Internal).
  // Call at most once.
  Result<State, Error> join();

 private:
  std::thread thread_;
  std::shared_ptr<Result<State, Error>> result_;
};

VerificationPass start_verification(Manifest manifest, std::string install_folder, VerificationOptions options = {},
                                    CheckObserver observer = {});

}  // namespace tavlo
