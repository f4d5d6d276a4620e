// The pace thread of an engine run: once per sample window it samples the transfer
// counters, the work queue's length, the permits in use and the paused flag, lets its
// PaceController decide the permit limit, sets it, and reports both numbers as a Workers
// event. It checks its stop flag at every wake-up step, so it ends within one step. It also
// keeps the system awake from its start to its stop, except while the run is paused (seen
// at every wake-up step).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "core/download/transfer_stats.h"
#include "core/engine/awake_hold.h"
#include "core/engine/clock.h"
#include "core/engine/events.h"
#include "core/engine/permit_gate.h"
#include "core/engine/work_queue.h"
#include "core/pace/pace_controller.h"

namespace tavlo {

struct PaceTiming {
  std::chrono::milliseconds window = SAMPLE_WINDOW;  // at least this long between samples
  std::chrono::milliseconds step = PACE_WAKE_STEP;   // how often the stop flag is looked at
};

// The counters as read one after another, each with one atomic load.
PaceSample read_counters(const TransferStats& stats);
// What each counter grew by from before to after, 0 where it reads lower.
PaceSample counter_growth(const PaceSample& before, const PaceSample& after);

struct PaceThreadInput {
  EventSender events;
  const std::atomic<bool>* stop = nullptr;
  uint32_t initial_limit = 1;
  uint32_t ceiling = 1;
  const TransferStats* stats = nullptr;
  const WorkQueue* queue = nullptr;
  PermitGate* gate = nullptr;
  EngineControls controls;  // read for paused only
  EngineClock* clock = nullptr;
  PaceTiming timing;
  KeepAwake keep_awake;  // null: platform::keep_system_awake
};

void run_pace_thread(PaceThreadInput in);

}  // namespace tavlo
