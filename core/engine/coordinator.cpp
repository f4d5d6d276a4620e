#include "core/engine/coordinator.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <thread>
#include <vector>

#include "core/base/thread_start.h"
#include "core/engine/local_copy.h"
#include "core/engine/pace_thread.h"
#include "core/engine/rebuild.h"
#include "core/engine/release_cleanup.h"
#include "core/engine/run_shared.h"
#include "core/engine/run_thread.h"
#include "core/engine/texts.h"
#include "core/engine/worker.h"
#include "core/engine/worker_context.h"
#include "core/platform/platform.h"
#include "core/state/release_files.h"
#include "core/util/text.h"

namespace tavlo {

namespace {

// Creates an empty file in place of a CreateEmpty entry and returns it as it then stands.
// Unlike a silent success, a file that cannot be created is a failed file, so the run cannot
// end with Finished while it is missing and a retry can mend it.
Result<platform::FileInfo, Error> create_empty(const std::string& install_folder, const FileEntry& entry) {
  const std::string path = local_path(install_folder, entry.path);
  auto io_error = [&](const IoError& e) {
    return e.as_error().with_prefix(fmt::format("I/O error on {}: ", to_display_text(path)));
  };
  if (auto made = platform::create_dirs(platform::parent_of(path)); !made) return err(io_error(made.error()));
  auto file = platform::File::open_regular(path, platform::File::Mode::WriteTruncate);
  if (!file) return err(io_error(file.error()));
  auto seen = file->info();
  if (!seen) return err(io_error(seen.error()));
  if (auto closed = file->close(); !closed) return err(io_error(closed.error()));
  return std::move(seen).value();
}

// Records what needs no work and queues the rest, before any worker starts. True when a
// file recorded verified is to be written.
bool build_work(EngineShared& run, Plan& plan, const EventSender& events, const std::vector<std::string>& dropped) {
  bool unverified = false;
  remove_unneeded_staging(run.install_folder, plan, dropped);
  CopySources sources =
      find_copy_sources(run.install_folder, plan, dropped, [&run] { return run.controls.is_cancelled(); });
  for (size_t i = 0; i < plan.items.size(); ++i) {
    PlanItem& item = plan.items[i];
    const FileEntry& entry = *item.entry;
    switch (item.action.kind) {
      case PlanAction::Kind::AlreadyComplete:
        run.tracker.keep_complete(run.install_folder, entry, run.slice_size);
        break;
      case PlanAction::Kind::CreateEmpty:
        if (auto made = create_empty(run.install_folder, entry); !made) {
          run.failures.add_failure(entry.path);
          events.send(event::FileFailed{entry.path, std::move(made.error().message)});
        } else {
          run.tracker.mark_complete(entry, run.slice_size, *made);
        }
        break;
      case PlanAction::Kind::VerifyOnly:
      case PlanAction::Kind::Slices:
        // Whatever this run sets out to fetch is no longer done, before any worker starts:
        // a save taken at any moment never claims a slice that is about to be replaced.
        // Slices an earlier run received are read back with the rest of the file once its
        // last part has ended (the worker's last check).
        unverified |= run.tracker.mark_pending(entry, run.slice_size, item.action.slices);
        // A file copied from the install's own bytes, or a changed file with block sums, is
        // one item, made beside its old copy; it leaves the plan (no entry) so that it is not
        // queued a second time.
        auto source = sources.find(i);
        if (const bool rebuild = rebuild_candidate(run.install_folder, item); rebuild || source != sources.end()) {
          run.queue.push(WorkItem{item.action.slices.to_vector(), std::move(item.entry), std::make_shared<FileGroup>(1),
                                  rebuild, source != sources.end() ? std::move(source->second) : std::string()});
        }
        break;
    }
  }
  // The plan's items become the queue's as they are: a file's work items are made when taken.
  std::erase_if(plan.items, [](const PlanItem& i) { return !i.entry; });
  run.queue.push_planned(std::move(plan.items));
  return unverified;
}

// A slice size of 0 cannot come out of a validated manifest; refuse it rather than divide by it.
bool plan_is_usable(const Plan& plan) {
  if (plan.chunk_size != 0) return true;
  return std::none_of(plan.items.begin(), plan.items.end(), [](const PlanItem& i) { return i.entry->size != 0; });
}

// The files the release dropped go only once everything it lists is in place, so a stopped
// or failed run leaves the previous release where it was. The list forgets them only after
// they are gone: a run killed in between removes them after its next Finished.
void remove_dropped_files(EngineShared& run, const std::vector<std::string>& dropped) {
  if (dropped.empty()) return;
  std::vector<std::string> settled = remove_dropped(run.install_folder, dropped);
  forget_release_files(platform::join(run.install_folder, RELEASE_FILES_FILE_NAME), settled);
}

void send_terminal(EngineShared& run, const EventSender& events, const std::vector<std::string>& dropped) {
  if (!run.controls.is_cancelled() && run.failures.failure_count() == 0)
    run_guarded(run.failures, [&] { remove_dropped_files(run, dropped); });
  if (run.controls.is_cancelled()) {
    if (auto message = run.failures.take_fatal())
      events.send(event::Fatal{std::move(*message)});
    else
      events.send(event::Cancelled{});
    return;
  }
  const uint32_t failed = run.failures.failure_count();
  if (failed == 0)
    events.send(event::Finished{});
  else
    events.send(event::FinishedWithFailures{failed});
}

// Starts one thread of the run; a thread that cannot be started is reported, not thrown.
template <class F>
std::thread start_thread(F&& body, std::string* why) {
  auto started = spawn_guarded(std::forward<F>(body));
  if (started) return std::move(*started);
  *why = thread_start_text(started.error());
  return {};
}

// What a worker gets of the run: the parts it uses, with the run itself as their owner.
WorkerContext worker_context_of(const std::shared_ptr<EngineShared>& shared) {
  EngineShared& run = *shared;
  WorkerContext c;
  c.owner = shared;
  c.install_folder = run.install_folder;
  c.bases = run.sources.bases;
  c.start_base = run.sources.start;
  c.slice_size = run.slice_size;
  c.byte_total = run.byte_total;
  c.durable_at_save = run.durable_at_save;
  c.cap = run.cap;
  c.controls = run.controls;
  c.clock = run.clock.get();
  c.timing = WorkerTiming{run.timing.pause_check, run.timing.first_backoff, run.timing.base_return};
  c.make_source = run.make_source;
  c.queue = &run.queue;
  c.gate = &run.gate;
  c.tracker = &run.tracker;
  c.stats = &run.stats;
  c.health = &run.health;
  c.bucket = run.bucket.get();
  c.failures = &run.failures;
  c.received = &run.received;
  c.settled = &run.settled;
  return c;
}

// Starts the worker threads; fewer than asked still finish the job, none at all cannot (a
// fatal stop of the run). They share one context.
std::vector<std::thread> start_workers(const std::shared_ptr<EngineShared>& shared, uint32_t workers,
                                       const EventSender& events) {
  EngineShared& run = *shared;
  std::vector<std::thread> threads;
  std::shared_ptr<const WorkerContext> context;
  run_guarded(run.failures, [&] {
    threads.reserve(workers);
    context = std::make_shared<const WorkerContext>(worker_context_of(shared));
  });
  std::string why;
  for (uint32_t i = 0; context && i < workers; ++i) {
    std::thread t = start_thread([context, events] { run_worker(context, events); }, &why);
    if (!t.joinable()) {
      if (threads.empty()) run.failures.fail_fatally(why);
      break;
    }
    threads.push_back(std::move(t));
  }
  return threads;
}

// The state saver; without it the state is still written at the end.
std::thread start_saver(const std::shared_ptr<EngineShared>& shared, const std::string& state_path) {
  std::string why;
  return start_thread(
      [shared, state_path] {
        run_guarded(shared->failures, [&] {
          run_state_saver(shared->tracker, state_path, shared->saver_stop, *shared->clock,
                          SaverTiming{shared->timing.save_period, shared->timing.stop_check});
        });
      },
      &why);
}

// The pace thread; without it the permit limit stays where it started.
std::thread start_pace(const std::shared_ptr<EngineShared>& shared, uint32_t workers, const EventSender& events) {
  std::string why;
  return start_thread(
      [shared, events, workers] {
        run_guarded(shared->failures, [&] {
          PaceThreadInput in;
          in.events = events;
          in.stop = &shared->pace_stop;
          in.initial_limit = initial_permit_limit(workers);
          in.ceiling = workers;
          in.stats = &shared->stats;
          in.queue = &shared->queue;
          in.gate = &shared->gate;
          in.controls = shared->controls;
          in.clock = shared->clock.get();
          in.timing = PaceTiming{shared->timing.sample_window, shared->timing.stop_check};
          in.keep_awake = shared->keep_awake;
          run_pace_thread(std::move(in));
        });
      },
      &why);
}

// Joins the workers, then stops and joins the pace thread and the saver, saves the state
// once more and sends the terminal event.
void wind_down(EngineShared& run, std::vector<std::thread>& workers, std::thread& pace, std::thread& saver,
               const EventSender& events, const std::string& state_path, const std::vector<std::string>& dropped) {
  for (auto& t : workers) t.join();
  // Another program's write after a file was checked is never taken as checked. After a
  // cancel only the files checked in this run are looked at, so that the run ends at once.
  run_guarded(run.failures, [&] {
    for (std::string& path : run.tracker.unverify_moved(run.install_folder, run.controls.is_cancelled())) {
      run.failures.add_failure(path);
      events.send(event::FileFailed{std::move(path), "the file changed on disk after it was checked"});
    }
  });
  run.pace_stop.exchange(true);
  if (pace.joinable()) pace.join();
  run.saver_stop.exchange(true);
  if (saver.joinable()) saver.join();

  run_guarded(run.failures, [&] {
    run.tracker.save_snapshot(state_path);
    // Bytes the run recorded may not be on the disk: the run cannot end as if they were.
    if (auto failed = run.tracker.durability_failure())
      run.failures.fail_fatally(
          fmt::format("I/O error on {}: {}", to_display_text(run.install_folder), failed->text()));
  });
  try {
    send_terminal(run, events, dropped);
  } catch (...) {
    // Out of memory for the last event: the channel still closes, which is all that is left.
  }
}

// One run from its plan to its terminal event. Everything that could throw is guarded, so
// the threads it starts are always joined and the terminal event is always attempted.
void coordinate(const std::shared_ptr<EngineShared>& shared, Plan& plan, uint32_t workers, const EventSender& events,
                const std::string& state_path, const std::vector<std::string>& dropped) {
  EngineShared& run = *shared;
  if (!plan_is_usable(plan)) {
    run.failures.fail_fatally(texts::internal_error("slice size 0"));
  } else {
    bool unverified = false;
    run_guarded(run.failures, [&] { unverified = build_work(run, plan, events, dropped); });
    // A file recorded verified and written within the second of its recorded time keeps that
    // time; its size may match again before the first periodic save. The record leaves the
    // disk before any worker writes, so a kill in between never leaves it trusted.
    if (unverified) run_guarded(run.failures, [&] { run.tracker.save_snapshot(state_path); });
  }
  run_guarded(run.failures, [&] { plan.items.clear(); });

  std::vector<std::thread> threads = start_workers(shared, workers, events);
  std::thread saver = start_saver(shared, state_path);
  std::thread pace = start_pace(shared, workers, events);
  wind_down(run, threads, pace, saver, events, state_path, dropped);
}

EngineSources sources_of(EngineInput& input) {
  EngineSources s;
  s.max_speed = input.max_speed;
  auto at = std::find(input.content_bases.begin(), input.content_bases.end(), input.content_base);
  if (at == input.content_bases.end()) {
    s.bases.push_back(std::move(input.content_base));
  } else {
    s.start = static_cast<size_t>(at - input.content_bases.begin());
    s.bases = std::move(input.content_bases);
  }
  return s;
}

}  // namespace

void run_coordinator(EngineInput input, EventSender events, EngineControls controls, EngineOptions options) {
  const uint32_t workers = std::max<uint32_t>(1, input.max_workers);
  std::shared_ptr<EngineShared> shared;
  std::string state_path;
  try {
    state_path = platform::join(input.install_folder, STATE_FILE_NAME);
    shared = std::make_shared<EngineShared>(std::move(input.install_folder), sources_of(input), input.plan.chunk_size,
                                            input.plan.needed_bytes, initial_permit_limit(workers),
                                            std::move(input.state), std::move(controls), std::move(options));
  } catch (const std::exception& e) {
    try {
      events.send(event::Fatal{texts::internal_error(e.what())});
    } catch (...) {
    }
    return;
  }
  // Under a speed cap, fewer connections stream at low rates (cap_shape).
  uint32_t streaming = workers;
  if (shared->bucket) {
    shared->cap = cap_shape(shared->bucket->rate(), workers, TRANSFER_BLOCK_SIZE);
    streaming = shared->cap.workers;
  }
  coordinate(shared, input.plan, streaming, events, state_path, input.dropped);
  events.release();
}

EngineHandle start_engine(EngineInput input, EngineOptions options) {
  return start_detached_run(
      [input = std::move(input), options = std::move(options)](EventSender events, EngineControls controls) mutable {
        run_coordinator(std::move(input), std::move(events), std::move(controls), std::move(options));
      },
      [](const ThreadStartError& e, const EventSender& events) { events.send(event::Fatal{thread_start_text(e)}); });
}

}  // namespace tavlo
