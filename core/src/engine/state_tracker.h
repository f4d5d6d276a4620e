// The in-memory progress of one engine run and the thread that writes it to the state
// file. The tracker's State is the authority during a run; the file lags behind by at
// most one saver period and is written once more when the run ends.
//
// Locking: one lock guards the State and is held alone, for one record change or one
// copy. `generation` counts changes; it is increased under the lock and read without it,
// so a change that slips in between a saver's read and its copy is saved twice, never lost.
// Files whose policy is not Replace are never recorded.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "engine/clock.h"
#include "manifest/manifest.h"
#include "state/state.h"

namespace tavlo {

class StateTracker {
 public:
  explicit StateTracker(State initial) : state_(std::move(initial)) {}

  // An item is about to fetch these slices of an existing record: they no longer count
  // as done and the file is no longer verified. Nothing for an empty list (no change) or
  // a path without a record. True when a verified record was cleared.
  bool mark_pending(const FileEntry& entry, uint64_t slice_size, std::span<const uint32_t> slices);
  // The done slices of an unverified record that fits entry (n flags): received by an earlier
  // run and never verified as a whole. Empty without such a record.
  std::vector<uint32_t> unverified_done(const FileEntry& entry, uint64_t slice_size) const;
  // Slice index is on disk, checked and flushed. Makes the record when there is none.
  void mark_slice_done(const FileEntry& entry, uint64_t slice_size, uint32_t index);
  // The whole file passed its final check: every slice done, verified, with the file's
  // current modification time (0 when it cannot be read), read before the lock is taken.
  void mark_complete(const std::string& install_folder, const FileEntry& entry, uint64_t slice_size);
  // Writes a copy of the State (taken under the lock) to path, outside the lock; a write
  // error is ignored. Returns the generation read before the copy.
  uint64_t save_snapshot(const std::string& path);

  uint64_t generation() const { return generation_.load(); }
  State snapshot() const;

 private:
  mutable std::mutex lock_;
  State state_;
  std::atomic<uint64_t> generation_{0};
};

struct SaverTiming {
  std::chrono::milliseconds period{15000};  // at most one write per period
  std::chrono::milliseconds step{200};      // how often the stop flag is looked at
};

// The state saver loop: writes the state file once per period when something changed
// since its last write (the first period always writes) and ends when stop is set. It
// does not write at the end; the coordinator's final save does.
void run_state_saver(StateTracker& tracker, const std::string& path, const std::atomic<bool>& stop, EngineClock& clock,
                     SaverTiming timing);

}  // namespace tavlo
