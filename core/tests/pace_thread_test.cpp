// The pace thread: the growth of its counters between windows, and the thread itself stepped by
// hand on a manual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <vector>

#include "core/engine/pace_thread.h"
#include "core/tests/engine_fixtures.h"

namespace tavlo {
namespace {

using std::chrono::milliseconds;
using testing::ManualClock;

TEST(PaceCounters, GrowthSaturatesAtZero) {
  PaceSample a, b;
  a.header_ns = 10;
  b.header_ns = 25;
  a.read_bytes = 100;
  b.read_bytes = 40;  // reads lower than before
  a.flushes = 1;
  b.flushes = 4;
  PaceSample d = counter_growth(a, b);
  EXPECT_EQ(d.header_ns, 15u);
  EXPECT_EQ(d.read_bytes, 0u);
  EXPECT_EQ(d.flushes, 3u);
}

// The pace thread, stepped on a manual clock: windows are at least 2 s apart, the stop
// flag is seen within one 200 ms step, each window sets the gate's limit and sends Workers.
class PaceThreadTest : public ::testing::Test {
 protected:
  TransferStats stats;
  WorkQueue queue;
  PermitGate gate{8, milliseconds(1)};
  EngineControls controls;
  std::atomic<bool> stop{false};
  ManualClock clock;
  EventChannel ch = EventChannel::make();

  void queue_items(int n) {
    auto entry = std::make_shared<const FileEntry>();
    for (int i = 0; i < n; ++i) queue.push(WorkItem{{}, entry, std::make_shared<FileGroup>(1)});
  }

  std::vector<event::Workers> run() {
    PaceThreadInput in;
    in.events = std::move(ch.sender);
    in.stop = &stop;
    in.initial_limit = 8;
    in.ceiling = 16;
    in.stats = &stats;
    in.queue = &queue;
    in.gate = &gate;
    in.controls = controls;
    in.clock = &clock;
    run_pace_thread(std::move(in));
    return testing::events_of<event::Workers>(testing::take_all(ch.receiver));
  }
};

TEST_F(PaceThreadTest, OneTickPerWindowWithActiveAndLimit) {
  queue_items(50);
  ASSERT_TRUE(gate.acquire(controls));
  ASSERT_TRUE(gate.acquire(controls));
  clock.on_sleep = [&](std::chrono::nanoseconds t) {
    // Each window reads for 0.5 s at a steady speed: enough reading, no spike.
    stats.requests += 1;
    stats.header_ns += 1000000 / 10;
    stats.read_ns += 500000000 / 10;
    stats.read_bytes += 500000000 / 10;
    if (t >= std::chrono::seconds(9)) stop = true;
  };
  auto workers = run();
  // Windows end at 2, 4, 6 and 8 s; the stop set at 9 s is seen on the next step.
  ASSERT_EQ(workers.size(), 4u);
  for (size_t i = 0; i < workers.size(); ++i) {
    EXPECT_EQ(workers[i].active, 2u) << i;
    EXPECT_EQ(workers[i].limit, 9u + i) << i;
  }
  EXPECT_EQ(gate.limit(), 12u);
  EXPECT_LE(clock.elapsed(), std::chrono::milliseconds(9200));
  for (auto d : clock.sleeps) EXPECT_EQ(d, milliseconds(200));
}

TEST_F(PaceThreadTest, PausedWindowsStillReport) {
  queue_items(50);
  controls.pause();
  clock.on_sleep = [&](std::chrono::nanoseconds t) {
    stats.requests += 1;
    stats.header_ns += 100000;
    if (t >= std::chrono::seconds(5)) stop = true;
  };
  auto workers = run();
  ASSERT_EQ(workers.size(), 2u);
  for (const auto& w : workers) EXPECT_EQ(w.limit, 8u);
  EXPECT_EQ(gate.limit(), 8u);
}

TEST_F(PaceThreadTest, StopBeforeTheFirstWindowSendsNothing) {
  clock.on_sleep = [&](std::chrono::nanoseconds t) {
    if (t >= std::chrono::milliseconds(1000)) stop = true;
  };
  EXPECT_TRUE(run().empty());
  EXPECT_EQ(clock.elapsed(), std::chrono::milliseconds(1000));
}

}  // namespace
}  // namespace tavlo
