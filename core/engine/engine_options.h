// The knobs of an engine run that its caller may set (start_engine, run_coordinator): the
// shipped values by default; tests step time, script the server and watch the flushes.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/engine/awake_hold.h"
#include "core/engine/clock.h"
#include "core/net/fetcher.h"
#include "core/platform/platform.h"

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

}  // namespace tavlo
