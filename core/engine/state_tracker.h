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
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/clock.h"
#include "core/manifest/manifest.h"
#include "core/platform/platform.h"
#include "core/state/state.h"

namespace tavlo {

class StateTracker {
 public:
  explicit StateTracker(State initial);

  // An item is about to fetch these slices of an existing record: they no longer count
  // as done and the file is no longer verified. Nothing for an empty list (no change) or
  // a path without a record. True when a verified record was cleared.
  bool mark_pending(const FileEntry& entry, uint64_t slice_size, std::span<const uint32_t> slices);
  // Slice index is on disk, checked and flushed. Makes the record when there is none.
  void mark_slice_done(const FileEntry& entry, uint64_t slice_size, uint32_t index);
  // The whole file passed its final check: every slice done, verified, with seen, the file's
  // attributes read while its bytes were checked (never later), whose time is recorded.
  void mark_complete(const FileEntry& entry, uint64_t slice_size, const platform::FileInfo& seen);
  // A file that needs no work: an existing verified record stays exactly as it is (its time
  // is the one its check saw); without one (an empty file) the record is made with the
  // file's current time (0 when it cannot be read).
  void keep_complete(const std::string& install_folder, const FileEntry& entry, uint64_t slice_size);
  // The end of a run: every record held verified is compared with its file as it stands now
  // (size and time; for the files checked in this run, the time at full precision). A file
  // that moved since its check is no longer verified (its slices stay done, so a later run
  // reads them back). Returns the paths of those files. With only_checked, files not checked
  // in this run are not looked at.
  std::vector<std::string> unverify_moved(const std::string& install_folder, bool only_checked);
  // Writes the State to path, its text made under the lock a piece at a time and written
  // outside it; a write error is ignored. With a durability step set, the step runs after the
  // last piece is written and before the file takes the old one's place, and a failed step
  // leaves the old file. Returns the generation read before the first piece.
  uint64_t save_snapshot(const std::string& path);
  // A step that makes every byte written so far durable (one flush of the install folder's
  // file system), for runs whose workers flush nothing themselves: every record in a copy
  // was made after its bytes were written, so running the step between the copy and the
  // write means the file never names bytes that a power loss could still take. Set before
  // the run's threads start. After the first failure no save is written again (the failure
  // may have cost bytes the State names) and the failure is kept.
  void set_durability_step(std::function<IoStatus()> step) { durability_step_ = std::move(step); }
  std::optional<IoError> durability_failure() const;

  uint64_t generation() const { return generation_.load(); }
  State snapshot() const;

 private:
  // One record: a FileState's fields, its path (in keys_) and this run's check of its file,
  // if it had one. Records sit in a deque and paths in blocks, so that millions of them cost
  // a few dozen bytes each, nothing moves as they grow, and no record is ever dropped.
  struct Record {
    uint64_t size = 0;
    int64_t mtime = 0;
    SliceFlags done;
    // The full-precision times the latest check saw; meaningful only while checked is set.
    int64_t checked_mtime_ns = 0;
    int64_t checked_ctime_ns = 0;
    uint32_t key = 0;  // where its path starts in keys_
    bool verified = false;
    bool checked = false;
  };
  static constexpr uint32_t NO_RECORD = UINT32_MAX;

  // Paths, each a 2-byte length and its bytes, in blocks that never move.
  class KeyStore {
   public:
    uint32_t add(std::string_view key);
    std::string_view at(uint32_t offset) const;

   private:
    static constexpr size_t BLOCK = size_t{1} << 20;
    std::vector<std::unique_ptr<char[]>> blocks_;
    size_t used_ = BLOCK;  // bytes used in the last block
  };

  std::string_view key_of(uint32_t record) const { return keys_.at(records_[record].key); }
  // The record of path, or NO_RECORD.
  uint32_t find(std::string_view path) const;
  // Puts record into the first free slot of index from hash on (an index is never full).
  static void place(std::vector<uint32_t>& index, size_t hash, uint32_t record);
  // The record of path, made empty when there is none.
  Record& find_or_make(std::string_view path);
  static FileState state_of(const Record& r) { return FileState{r.size, r.mtime, r.done, r.verified}; }
  static void set_state(Record& r, FileState fs);
  // Brings order_ up to every record: the records made since it was last sorted are sorted
  // and merged in.
  void sort_new_records();

  // The state file's text, written piece by piece into file.
  IoStatus write_records(platform::File& file);

  mutable std::mutex lock_;
  State head_;  // the state's schema and manifest; its files are in records_
  std::deque<Record> records_;
  KeyStore keys_;
  // Open addressing over record numbers (NO_RECORD: free), a power of two in size, at most
  // three quarters full.
  std::vector<uint32_t> index_;
  // Record numbers in path order (UTF-8 bytes); records made after the last sort are not in it.
  std::vector<uint32_t> order_;
  std::atomic<uint64_t> generation_{0};
  std::function<IoStatus()> durability_step_;
  // Guards durability_failed_; held alone, around one step and the write that follows it.
  mutable std::mutex save_lock_;
  std::optional<IoError> durability_failed_;
};

struct SaverTiming {
  std::chrono::milliseconds period{15000};  // at most one write per period
  std::chrono::milliseconds step{200};      // how often the stop flag is looked at
  // How often freed memory is handed back: a large run frees as much as it keeps, spread
  // over every worker's allocations.
  std::chrono::milliseconds release{2000};
};

// The state saver loop: writes the state file once per period when something changed
// since its last write (the first period always writes) and ends when stop is set. It
// does not write at the end; the coordinator's final save does. Between writes it hands
// freed memory back (platform::release_free_memory) once per release period.
void run_state_saver(StateTracker& tracker, const std::string& path, const std::atomic<bool>& stop, EngineClock& clock,
                     SaverTiming timing);

}  // namespace tavlo
