// The permit gate: how many workers fetch at once, waiters woken by a raised limit, a release
// or a cancel, and permits kept from one item to the next.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/engine/events.h"
#include "core/engine/permit_gate.h"

namespace tavlo {
namespace {

using std::chrono::milliseconds;

TEST(PermitGate, HandsOutUpToTheLimit) {
  PermitGate gate(2, milliseconds(1));
  EngineControls controls;
  EXPECT_TRUE(gate.acquire(controls));
  EXPECT_TRUE(gate.acquire(controls));
  EXPECT_EQ(gate.active_count(), 2u);
  gate.release();
  gate.release();
  gate.release();  // never below 0
  EXPECT_EQ(gate.active_count(), 0u);
  controls.cancel();
  EXPECT_FALSE(gate.acquire(controls));  // cancelled on entry: no permit
  EXPECT_EQ(gate.active_count(), 0u);
}

TEST(PermitGate, WaiterGetsAPermitWhenTheLimitRises) {
  PermitGate gate(1, milliseconds(2));
  EngineControls controls;
  ASSERT_TRUE(gate.acquire(controls));
  std::atomic<bool> got{false};
  std::thread waiter([&] { got = gate.acquire(controls); });
  gate.set_limit(2);
  waiter.join();
  EXPECT_TRUE(got);
  EXPECT_EQ(gate.active_count(), 2u);
}

TEST(PermitGate, RaisedLimitWakesAWaiterAtOnce) {
  PermitGate gate(1, milliseconds(600000));  // only set_limit can wake it before the test times out
  EngineControls controls;
  ASSERT_TRUE(gate.acquire(controls));
  std::thread waiter([&] { EXPECT_TRUE(gate.acquire(controls)); });
  std::this_thread::yield();
  gate.set_limit(2);
  waiter.join();
  EXPECT_EQ(gate.active_count(), 2u);
}

// A holder goes on to its next item with its permit while the limit allows; once the limit
// is below the permits out, the permit goes back.
TEST(PermitGate, KeptPermitGoesOnUnlessTheLimitFell) {
  PermitGate gate(2, milliseconds(1));
  EngineControls controls;
  ASSERT_TRUE(gate.acquire(controls));
  ASSERT_TRUE(gate.acquire(controls));
  EXPECT_TRUE(gate.keep_or_release());  // 2 out, limit 2
  EXPECT_EQ(gate.active_count(), 2u);
  gate.set_limit(1);
  EXPECT_FALSE(gate.keep_or_release());  // 2 out, limit 1: returned
  EXPECT_EQ(gate.active_count(), 1u);
  EXPECT_TRUE(gate.keep_or_release());  // 1 out, limit 1
  Permit held(gate);
  gate.set_limit(0);
  EXPECT_FALSE(held.keep());
  EXPECT_EQ(gate.active_count(), 0u);
  EXPECT_FALSE(held.keep());  // nothing held any more
}

TEST(PermitGate, WaiterGivesUpWhenCancelled) {
  PermitGate gate(1, milliseconds(2));
  EngineControls controls;
  ASSERT_TRUE(gate.acquire(controls));
  std::atomic<bool> got{true};
  std::thread waiter([&] { got = gate.acquire(controls); });
  controls.cancel();
  waiter.join();
  EXPECT_FALSE(got);
  EXPECT_EQ(gate.active_count(), 1u);
}

TEST(PermitGate, ReleaseWakesAWaiter) {
  PermitGate gate(1, milliseconds(60000));  // only the release can wake it in time
  EngineControls controls;
  ASSERT_TRUE(gate.acquire(controls));
  std::thread waiter([&] {
    EXPECT_TRUE(gate.acquire(controls));
    gate.release();
  });
  // Give the waiter a chance to wait, without relying on it: either way it must get the permit.
  std::this_thread::yield();
  gate.release();
  waiter.join();
  EXPECT_EQ(gate.active_count(), 0u);
}

}  // namespace
}  // namespace tavlo
