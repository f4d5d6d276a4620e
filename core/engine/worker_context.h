// What a download worker works with, and nothing else of its run: the coordinator makes one
// from the run's shared structures (worker_context_of in coordinator.cpp) and every worker
// of the run reads the same one. A test can make one from parts of its own, without a run.
//
// The context itself is never written once workers run. The structures it points into are
// shared with the other threads of the run and keep their own rules (work_queue.h,
// permit_gate.h, state_tracker.h, base_health.h, run_failures.h); the counters are atomics.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/download/token_bucket.h"
#include "core/download/transfer_stats.h"
#include "core/engine/base_health.h"
#include "core/engine/clock.h"
#include "core/engine/engine_options.h"
#include "core/engine/events.h"
#include "core/engine/permit_gate.h"
#include "core/engine/run_failures.h"
#include "core/engine/state_tracker.h"
#include "core/engine/work_queue.h"

namespace tavlo {

// The periods a worker keeps (EngineTiming's).
struct WorkerTiming {
  std::chrono::milliseconds pause_check{100};     // pause wait; steps of a wait for the speed cap
  std::chrono::milliseconds first_backoff{1000};  // sleep after the first failed try, doubled after each next
  std::chrono::milliseconds base_return{60000};   // a worker away from the first content base goes back after this
};

struct WorkerContext {
  // Keeps alive what the pointers below point into for as long as a worker holds the context.
  std::shared_ptr<const void> owner;

  // Fixed for the run.
  std::string install_folder;
  std::vector<std::string> bases;  // the content bases, in order of preference; never empty
  size_t start_base = 0;           // the one workers start on
  uint64_t slice_size = 0;
  uint64_t byte_total = 0;  // the plan's needed_bytes: the total of every Progress
  // Bytes of Replace files become durable at each save of the state; their slices are not
  // flushed one by one (EngineOptions::durability_step).
  bool durable_at_save = false;
  CapShape cap;  // with a bucket: the size of each request and each read
  EngineControls controls;
  EngineClock* clock = nullptr;
  WorkerTiming timing;
  SourceFactory make_source;  // null: a Fetcher per content base

  // Shared with the other threads of the run.
  WorkQueue* queue = nullptr;
  PermitGate* gate = nullptr;
  StateTracker* tracker = nullptr;
  TransferStats* stats = nullptr;
  BaseHealth* health = nullptr;     // one entry per content base
  TokenBucket* bucket = nullptr;    // the speed cap of all workers together; null without one
  RunFailures* failures = nullptr;  // a fatal stop cancels controls
  std::atomic<uint64_t>* received = nullptr;
  // Bytes of the slices this run received, checked and flushed, each counted once.
  std::atomic<uint64_t>* settled = nullptr;
};

}  // namespace tavlo
