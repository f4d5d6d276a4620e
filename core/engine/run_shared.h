// The structures shared by the threads of one engine run (coordinator, workers, state
// saver, pace thread). Only the coordinator sees them whole: a worker gets a WorkerContext
// (worker_context.h) and the pace thread a PaceThreadInput (pace_thread.h), both made from
// them, and the saver the tracker alone.
//
// Every lock here is held alone and only for one short step (take an item, append a
// path, store a message, change or copy the State); no thread ever holds two, so there is
// no lock order. Flags and counters are atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/download/transfer_stats.h"
#include "core/download/token_bucket.h"
#include "core/engine/awake_hold.h"
#include "core/engine/base_health.h"
#include "core/engine/clock.h"
#include "core/engine/engine_options.h"
#include "core/engine/events.h"
#include "core/engine/permit_gate.h"
#include "core/engine/run_failures.h"
#include "core/engine/state_tracker.h"
#include "core/engine/work_queue.h"

namespace tavlo {

// Where a run fetches from and how fast.
struct EngineSources {
  // Every content base that serves the run's objects, in order of preference (mirrors), and
  // the index of the one workers start on (the one the manifest came from).
  std::vector<std::string> bases;
  size_t start = 0;
  uint64_t max_speed = 0;  // bytes per second for all workers together; 0: no cap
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
  RunFailures failures;  // the failed files and the fatal message; a fatal stop cancels controls
};

}  // namespace tavlo
