// The structures shared by the threads of one engine run (coordinator, workers, state
// saver, pace thread), and the options that tests use to step time and script the server.
//
// Every lock here is held alone and only for one short step (take an item, append a
// path, store a message, change or copy the State); no thread ever holds two, so there is
// no lock order. Flags and counters are atomics.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/thread_start.h"
#include "download/download.h"
#include "download/token_bucket.h"
#include "engine/awake_hold.h"
#include "engine/clock.h"
#include "engine/events.h"
#include "engine/permit_gate.h"
#include "engine/state_tracker.h"
#include "engine/work_queue.h"
#include "net/fetcher.h"

namespace tavlo {

// Periods of a run. The defaults are the shipped values; tests shorten them.
struct EngineTiming {
  std::chrono::milliseconds save_period{15000};   // state saver: at most one write per period
  std::chrono::milliseconds sample_window{2000};  // pace thread: one tick per window
  std::chrono::milliseconds stop_check{200};      // saver and pace thread look at their stop flag
  std::chrono::milliseconds pause_check{100};     // worker pause wait; permit wait slices
  std::chrono::milliseconds first_backoff{1000};  // sleep after the first failed try, doubled after each next
  std::chrono::milliseconds base_return{60000};   // a worker away from the first content base goes back after this
};

// Makes the range source of one worker for the content base URL.
using SourceFactory = std::function<std::unique_ptr<RangeSource>(const std::string& content_base)>;

struct EngineOptions {
  EngineTiming timing;
  std::shared_ptr<EngineClock> clock;  // null: the system's monotonic clock
  SourceFactory make_source;           // null: a Fetcher (one agent per worker)
  KeepAwake keep_awake;                // null: platform::keep_system_awake
  // Makes every byte written so far durable, before each save of the state (see
  // StateTracker::set_durability_step); workers then flush nothing themselves. Null: one
  // flush of the install folder's file system where the system has one (FlushBatch covers
  // it), else none, and every slice of a file is flushed before it counts as done.
  std::function<IoStatus()> durability_step;
};

// Where a run fetches from and how fast.
struct EngineSources {
  // Every content base that serves the run's objects, in order of preference (mirrors), and
  // the index of the one workers start on (the one the manifest came from).
  std::vector<std::string> bases;
  size_t start = 0;
  uint64_t max_speed = 0;  // bytes per second for all workers together; 0: no cap
};

// What the workers of a run learn about its content bases, shared by all of them. A base
// that fails SET_ASIDE_AFTER times in a row in a way that counts (wrong bytes or a wrongly
// framed answer; a success in between starts the count again) is set aside for the run,
// unless no other base would be left in use; a base that ignored a
// Range request serves no more slices. Only runs with more than one base use it.
class BaseHealth {
 public:
  static constexpr uint32_t SET_ASIDE_AFTER = 3;

  explicit BaseHealth(size_t count);

  // A failure base b is to blame for; true when it has just set b aside.
  bool failed(size_t b);
  void succeeded(size_t b);
  // Base b ignored a Range request; false when no base that may serve ranges is left.
  bool ignored_ranges(size_t b);
  // Neither set aside nor ignoring ranges.
  bool in_use(size_t b) const;
  // The base to go on with after from, the others in list order before from itself: the
  // first in use that avoid does not name (avoid: empty, or one flag per base), else the
  // first that may serve ranges and avoid does not name, else the first in use, else the
  // first that may serve ranges, else from.
  size_t next_after(size_t from, const std::vector<bool>& avoid) const;

 private:
  mutable std::mutex lock_;
  std::vector<uint32_t> failures_in_row_;
  std::vector<bool> set_aside_;
  std::vector<bool> no_ranges_;
};

struct EngineShared {
  EngineShared(std::string install_folder, EngineSources sources, uint64_t slice_size, uint64_t byte_total,
               uint32_t initial_limit, State state, EngineControls controls, EngineOptions options);

  // Fixed for the run.
  const std::string install_folder;
  const EngineSources sources;  // bases never empty
  const uint64_t slice_size;
  const uint64_t byte_total;  // the plan's needed_bytes
  const EngineControls controls;
  const EngineTiming timing;
  const std::shared_ptr<EngineClock> clock;
  const SourceFactory make_source;
  const KeepAwake keep_awake;
  // Bytes of recorded files become durable at each save of the state, not slice by slice
  // (see EngineOptions::durability_step). Set by the constructor, read-only after.
  bool durable_at_save = false;

  WorkQueue queue;
  PermitGate gate;
  StateTracker tracker;
  std::atomic<uint64_t> received{0};
  // Bytes of the slices this run received, checked and flushed, each counted once: what
  // the disk-full shortfall subtracts (received also counts bytes that were thrown away).
  std::atomic<uint64_t> settled{0};
  TransferStats stats;
  std::atomic<bool> saver_stop{false};
  std::atomic<bool> pace_stop{false};
  const std::unique_ptr<TokenBucket> bucket;  // null without a speed cap
  BaseHealth health;                          // one entry per content base
  // Under a speed cap: how the workers stream (set before they start, read-only after).
  CapShape cap;

  // Appends a failed file's relative path to the failure list.
  void add_failure(const std::string& path);
  uint32_t failure_count();
  // Stores message unless a fatal message is already stored (the first one wins), then
  // sets cancelled.
  void fail_fatally(std::string message);
  // Takes the stored fatal message, leaving the slot empty.
  std::optional<std::string> take_fatal();
  // A new range source on one content base, for one worker.
  // events: where a Fetcher tells of each connection it opens (Connected); may be null.
  std::unique_ptr<RangeSource> new_source(const std::string& content_base, const EventSender* events = nullptr) const;
  // Waits until bytes just received fit under the speed cap; the nanoseconds waited (0
  // without a cap), or nothing when a cancel or a pause came first.
  std::optional<uint64_t> pace_received(uint64_t bytes);

 private:
  std::mutex failures_lock_;
  std::vector<std::string> failures_;
  std::mutex fatal_lock_;
  std::optional<std::string> fatal_;
};

// Runs body, turning anything it throws into a fatal stop of the run with an internal
// error message, so that no thread of a run can end without the run hearing of it.
void run_guarded(EngineShared& run, const std::function<void()>& body);

// "Không tạo được luồng xử lý: {}" — a thread could not be started; any other exception on
// the way is an internal error.
std::string thread_start_text(const ThreadStartError& e);

}  // namespace tavlo
