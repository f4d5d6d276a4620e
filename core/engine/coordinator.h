// An engine run: turns a download plan into work items, runs N workers over them under a
// permit limit that the pace thread moves, keeps the state file current (at most once per
// save period while running, and once more at the end), and ends with exactly one
// terminal event, after which the event channel closes.
//
// Threads of a run: the coordinator (detached by start_engine), N = max(1, max_workers)
// workers, the state saver and the pace thread. The coordinator joins the workers, then
// stops and joins the pace thread and the saver, saves, and sends the terminal event.
// Every thread body runs guarded: an unexpected failure inside one (out of memory, a
// thread that cannot be started) stops the run with a Fatal event instead of ending the
// process or vanishing silently.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/engine/engine_options.h"
#include "core/engine/events.h"
#include "core/engine/run_thread.h"
#include "core/planner/planner.h"
#include "core/state/state.h"

namespace tavlo {

struct EngineInput {
  Plan plan;                   // needed_bytes is the run's byte total, chunk_size its slice size
  std::string content_base;    // the content base URL (Fetcher::base()); each worker makes its own agent
  std::string install_folder;  // root of every relative path
  uint32_t max_workers = 16;   // from the settings; 0 still runs one worker
  State state;                 // the progress before the run
  // The same content on other servers too (mirrors), in order of preference. When it lists
  // content_base, workers start there, move on to the next base when one fails them and
  // return to the first after EngineTiming::base_return; otherwise content_base is used alone.
  std::vector<std::string> content_bases = {};
  uint64_t max_speed = 0;  // bytes per second for all workers together; 0: no cap
  // Files earlier releases put in the folder that this one dropped (release_cleanup.h): once
  // the run has earned Finished they are removed, before the terminal event, and then dropped
  // from the release file list. A run that ends any other way removes nothing.
  std::vector<std::string> dropped = {};
};

// Starts a run on a detached coordinator thread and returns at once.
EngineHandle start_engine(EngineInput input, EngineOptions options = {});

// The coordinator's body, on the calling thread; returns after the terminal event has been
// sent and every thread of the run has been joined.
void run_coordinator(EngineInput input, EventSender events, EngineControls controls, EngineOptions options = {});

}  // namespace tavlo
