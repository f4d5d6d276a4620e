// The pace controller's decision: tick, fed tables of window samples.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/pace/pace_controller.h"

namespace tavlo {
namespace {

// A window: latency in ms per request (0: no requests), reading time in ms, read speed
// in bytes per ns, write cost in ns per byte (0: no full blocks written).
struct Win {
  double latency_ms = 10;
  uint64_t read_ms = 500;
  double speed = 1.0;
  double write_cost = 1.0;
  uint32_t demand = 100;
  bool paused = false;
  double capped = 0;  // share of transfer time held back by the speed cap
};

PaceSample sample(const Win& w) {
  PaceSample s;
  if (w.latency_ms > 0) {
    s.requests = 10;
    s.header_ns = static_cast<uint64_t>(std::llround(w.latency_ms * 1e6 * 10));
  }
  s.read_ns = w.read_ms * 1000000;
  s.read_bytes = static_cast<uint64_t>(std::llround(static_cast<double>(s.read_ns) * w.speed));
  if (w.write_cost > 0) {
    s.write_bytes = 1000000;
    s.write_ns = static_cast<uint64_t>(std::llround(w.write_cost * 1e6));
  }
  s.flush_ns = 12345;  // flushes never count
  s.flushes = 3;
  s.demand = w.demand;
  s.paused = w.paused;
  if (w.capped > 0) {
    const double busy = static_cast<double>(s.read_ns + s.header_ns);
    s.throttle_ns = static_cast<uint64_t>(std::llround(busy * w.capped / (1 - w.capped)));
  }
  return s;
}

Win lat(double ms) { return Win{.latency_ms = ms}; }
Win wcost(double c) { return Win{.write_cost = c}; }
Win speed(double s) { return Win{.speed = s}; }
Win short_read(uint64_t ms) { return Win{.read_ms = ms}; }
Win demand(uint32_t d) { return Win{.demand = d}; }
Win paused() { return Win{.paused = true}; }
Win capped(double share, double latency_ms = 10) { return Win{.latency_ms = latency_ms, .capped = share}; }

struct Step {
  Win window;
  uint32_t limit;  // expected after the tick
};

struct Scenario {
  const char* name;
  uint32_t initial, ceiling;
  std::vector<Step> steps;
};

TEST(PaceTick, Scenarios) {
  const Win steady{};
  const std::vector<Scenario> scenarios = {
      // N = 16: steady windows with enough reading climb one per window from 8 and stop at 16.
      {"climb to the ceiling",
       8,
       16,
       {{steady, 9},
        {steady, 10},
        {steady, 11},
        {steady, 12},
        {steady, 13},
        {steady, 14},
        {steady, 15},
        {steady, 16},
        {steady, 16},
        {steady, 16}}},
      // N = 5 starts at 5 and has nowhere to grow.
      {"five workers", 5, 5, {{steady, 5}, {steady, 5}}},
      // N = 1: the floor of 2 never lifts the limit above the ceiling.
      {"one worker", 1, 1, {{steady, 1}, {lat(100), 1}, {lat(100), 1}, {short_read(10), 1}, {paused(), 1}}},
      // No more work than permits: nothing moves.
      {"demand at the limit", 8, 16, {{demand(8), 8}, {demand(3), 8}, {demand(9), 9}}},
      // One spike holds for its window only; the next calm window grows again.
      {"single spike holds", 8, 16, {{lat(10), 9}, {lat(25), 9}, {lat(10), 10}}},
      // Two spikes in a row cut by 2; then three windows that reach growth hold; then growth.
      {"two spikes cut",
       8,
       16,
       {{lat(10), 9}, {lat(25), 9}, {lat(25), 7}, {steady, 7}, {steady, 7}, {steady, 7}, {steady, 8}}},
      // Cut from 3: 3 - 2 = 1, clamped to the floor of 2.
      {"cut from three", 3, 16, {{lat(10), 4}, {lat(10), 5}, {lat(30), 5}, {lat(30), 3}, {lat(30), 3}, {lat(30), 2}}},
      // Cut from 2 would reach 0; the floor brings it back to 2.
      {"cut from two", 2, 16, {{lat(10), 3}, {lat(40), 3}, {lat(40), 2}, {lat(40), 2}, {lat(40), 2}}},
      // A spike during the cooldown counts towards the next cut, and holds without using up cooldown.
      {"spike during cooldown",
       10,
       16,
       {{lat(10), 11}, {lat(30), 11}, {lat(30), 9}, {lat(30), 9}, {lat(30), 7}, {steady, 7}}},
      // Exactly twice the best latency is no spike: growth.
      {"latency tie grows", 8, 16, {{lat(10), 9}, {lat(20), 10}, {lat(20), 11}}},
      // A window without requests has latency 0: not recorded, no spike, and it grows.
      {"no requests", 8, 16, {{lat(10), 9}, {Win{.latency_ms = 0}, 10}, {lat(10), 11}}},
      // Write cost above twice the best holds (and does not count cooldown down).
      {"disk slow holds", 8, 16, {{wcost(1), 9}, {wcost(2.5), 9}, {wcost(2.5), 9}, {wcost(1), 10}}},
      // A window with less than 0.2 s of reading grows without a throughput test.
      {"short read grows", 8, 16, {{short_read(199), 9}, {Win{.read_ms = 199, .speed = 0.01}, 10}}},
      // Throughput more than 15% below the best of the history holds; exactly 85% grows.
      {"throughput fall holds", 8, 16, {{speed(1.0), 9}, {speed(0.84), 9}, {speed(0.85), 10}, {speed(1.0), 11}}},
      // The first window with enough reading records its throughput and, alone in the history, grows.
      {"first reading grows", 8, 16, {{short_read(100), 9}, {speed(0.001), 10}}},
      // Paused windows change nothing, however bad they look.
      {"paused holds", 8, 16, {{Win{.latency_ms = 1000, .paused = true}, 8}, {paused(), 8}, {steady, 9}}},
      // A speed cap that leaves workers idle brings the limit to twice the busy ones (floor 2)
      // in one window and holds it there, however the throughput and latency look.
      {"cap leaves workers idle",
       8,
       16,
       {{capped(0.99), 2}, {capped(0.99, 100), 2}, {capped(0.9), 2}, {capped(0.9), 2}}},
      {"cap at twice the busy", 12, 16, {{capped(0.75), 6}, {capped(0.5), 6}, {capped(0.5), 6}, {capped(0.3), 6}}},
      // A cap that holds workers back a little: no growth and no cut, spikes or not.
      {"cap holds", 8, 16, {{lat(10), 9}, {capped(0.2, 50), 9}, {capped(0.2, 50), 9}, {capped(0.2), 9}}},
      // The cap lifted (or never reached): growth as before.
      {"below the cap grows", 8, 16, {{capped(0.3), 8}, {capped(0.04), 9}, {steady, 10}}},
      // A limit above the ceiling (never made by a run) is brought down by the clamp.
      {"clamp to ceiling", 8, 4, {{steady, 4}}},
  };
  for (const Scenario& sc : scenarios) {
    PaceController c(sc.initial, sc.ceiling);
    for (size_t i = 0; i < sc.steps.size(); ++i) {
      EXPECT_EQ(c.tick(sample(sc.steps[i].window)), sc.steps[i].limit) << sc.name << ", window " << i;
      EXPECT_EQ(c.limit(), sc.steps[i].limit) << sc.name << ", window " << i;
    }
  }
}

TEST(PaceTick, PausedAndIdleWindowsRecordNothing) {
  PaceController c(8, 16);
  c.tick(sample(Win{}));
  ASSERT_EQ(c.latency_history().count(), 1u);
  // Paused, and demand not above the limit: histories, spikes and cooldown stay.
  c.tick(sample(Win{.latency_ms = 500, .write_cost = 9, .paused = true}));
  c.tick(sample(Win{.latency_ms = 500, .write_cost = 9, .demand = 2}));
  EXPECT_EQ(c.latency_history().count(), 1u);
  EXPECT_EQ(c.write_cost_history().count(), 1u);
  EXPECT_EQ(c.throughput_history().count(), 1u);
  EXPECT_EQ(c.spikes(), 0u);
  // A short read records latency and write cost but no throughput.
  c.tick(sample(Win{.read_ms = 100}));
  EXPECT_EQ(c.latency_history().count(), 2u);
  EXPECT_EQ(c.throughput_history().count(), 1u);
}

TEST(PaceTick, CutStartsCooldownOfThreeWindows) {
  PaceController c(8, 16);
  c.tick(sample(lat(10)));
  c.tick(sample(lat(30)));
  EXPECT_EQ(c.spikes(), 1u);
  c.tick(sample(lat(30)));
  EXPECT_EQ(c.spikes(), 0u);
  EXPECT_EQ(c.cooldown(), 3u);
  c.tick(sample(wcost(50)));  // disk slow: holds, cooldown untouched
  EXPECT_EQ(c.cooldown(), 3u);
  c.tick(sample(Win{}));
  EXPECT_EQ(c.cooldown(), 2u);
}

TEST(PaceHistory, KeepsTheLastFifteenValues) {
  PaceHistory h;
  EXPECT_EQ(h.min(), std::numeric_limits<double>::infinity());
  for (int i = 1; i <= 15; ++i) h.record(i);
  EXPECT_EQ(h.count(), 15u);
  EXPECT_EQ(h.min(), 1.0);
  EXPECT_EQ(h.max(), 15.0);
  h.record(100);  // replaces the oldest (1)
  EXPECT_EQ(h.count(), 15u);
  EXPECT_EQ(h.min(), 2.0);
  EXPECT_EQ(h.max(), 100.0);
}

TEST(PaceTick, OldBestLatencyLeavesTheHistory) {
  // A very fast window 15 windows ago no longer makes 30 ms look like a spike.
  PaceController c(2, 100);
  c.tick(sample(lat(1)));
  for (int i = 0; i < 14; ++i) c.tick(sample(lat(30)));  // each one a "spike" against 1 ms, with cuts
  const uint32_t before = c.limit();
  c.tick(sample(lat(30)));  // 1 ms has been replaced: no spike, so it may grow
  EXPECT_EQ(c.spikes(), 0u);
  EXPECT_GE(c.limit(), before);
}

}  // namespace
}  // namespace tavlo
