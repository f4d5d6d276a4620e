/*
 * Turns running totals into growth per window and feeds it to a PaceController, whose answer
 * becomes the gate's limit. The last reading is kept as the baseline, so a tick sees just what was
 * added since the one before. The input's pointers are used until the loop returns, so their
 * targets must outlive it.
 */
#include "core/engine/pace_thread.h"

namespace tavlo {

namespace {

// Unsigned subtraction would wrap: before 10 and after 7 give 0 here, not 2^64 - 3.
uint64_t growth(uint64_t before, uint64_t after) { return after > before ? after - before : 0; }

}  // namespace

PaceSample read_counters(const TransferStats& stats) {
  PaceSample s;
  s.header_ns = stats.header_ns.load();
  s.requests = stats.requests.load();
  s.read_ns = stats.read_ns.load();
  s.read_bytes = stats.read_bytes.load();
  s.write_ns = stats.write_ns.load();
  s.write_bytes = stats.write_bytes.load();
  s.flush_ns = stats.flush_ns.load();
  s.flushes = stats.flushes.load();
  s.throttle_ns = stats.throttle_ns.load();
  return s;
}

PaceSample counter_growth(const PaceSample& before, const PaceSample& after) {
  PaceSample d;
  d.header_ns = growth(before.header_ns, after.header_ns);
  d.requests = growth(before.requests, after.requests);
  d.read_ns = growth(before.read_ns, after.read_ns);
  d.read_bytes = growth(before.read_bytes, after.read_bytes);
  d.write_ns = growth(before.write_ns, after.write_ns);
  d.write_bytes = growth(before.write_bytes, after.write_bytes);
  d.flush_ns = growth(before.flush_ns, after.flush_ns);
  d.flushes = growth(before.flushes, after.flushes);
  d.throttle_ns = growth(before.throttle_ns, after.throttle_ns);
  return d;
}

void run_pace_thread(PaceThreadInput in) {
  PaceController controller(in.initial_limit, in.ceiling);
  PaceSample previous = read_counters(*in.stats);
  auto last = in.clock->now();
  AwakeHold awake(std::move(in.keep_awake));
  for (;;) {
    // With a window of 1000 ms and a step of 300 ms, the fourth sleep ends the wait.
    do {
      awake.want(!in.controls.is_paused());
      if (in.stop->load()) return;
      in.clock->sleep_for(in.timing.step);
    } while (in.clock->now() - last < in.timing.window);

    // Measured from the actual wake-up, so a late sample does not shorten the next window.
    last = in.clock->now();
    const PaceSample current = read_counters(*in.stats);
    PaceSample sample = counter_growth(previous, current);
    previous = current;

    const uint32_t queued = in.queue->size();
    const uint32_t active = in.gate->active_count();
    sample.paused = in.controls.is_paused();
    sample.demand = active + queued;

    const uint32_t limit = controller.tick(sample);
    in.gate->set_limit(limit);
    // active was read before the new limit was set, so it can be the larger number.
    in.events.send(event::Workers{active, limit});
  }
}

}  // namespace tavlo
