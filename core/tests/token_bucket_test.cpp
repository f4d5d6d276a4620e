// The speed cap's token bucket on an injected time: what each take makes its caller wait,
// the burst after an idle spell, and the total rate when many threads share one bucket.
#include "core/download/token_bucket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace tavlo {
namespace {

using namespace std::chrono;
using TimePoint = TokenBucket::TimePoint;

const TimePoint T0{};

TEST(TokenBucket, WaitsTableOnAnInjectedClock) {
  struct Take {
    milliseconds at;  // since T0
    uint64_t bytes;
    milliseconds wait;  // expected, to the millisecond
  };
  struct Case {
    const char* name;
    uint64_t rate;
    std::vector<Take> takes;
  };
  const std::vector<Case> cases = {
      // Starts empty: the first bytes already wait for their share of time.
      {"empty start", 1000000, {{milliseconds(0), 100000, milliseconds(100)}}},
      // Debt adds up across takers who come before the earlier wait is over.
      {"debt adds up",
       1000000,
       {{milliseconds(0), 100000, milliseconds(100)},
        {milliseconds(0), 100000, milliseconds(200)},
        {milliseconds(100), 100000, milliseconds(200)}}},
      // Paying on time keeps the wait at each take's own share.
      {"steady",
       2097152,
       {{milliseconds(0), 262144, milliseconds(125)}, {milliseconds(125), 262144, milliseconds(125)}}},
      // An idle spell fills the bucket to its burst (a quarter second's worth) only.
      {"burst after idling",
       1000000,
       {{milliseconds(10000), 250000, milliseconds(0)}, {milliseconds(10000), 100000, milliseconds(100)}}},
      // A small cap still lets 64 KiB pile up.
      {"least burst", 1000, {{milliseconds(100000), 65536, milliseconds(0)}, {milliseconds(100000), 1000, seconds(1)}}},
  };
  for (const Case& c : cases) {
    TokenBucket bucket(c.rate, T0);
    for (size_t i = 0; i < c.takes.size(); ++i) {
      const Take& t = c.takes[i];
      auto wait = duration_cast<milliseconds>(bucket.take(t.bytes, T0 + t.at));
      EXPECT_EQ(wait, t.wait) << c.name << ", take " << i;
    }
  }
}

TEST(TokenBucket, ManyThreadsTogetherStayUnderTheRate) {
  // Every thread takes a block and then "sleeps" its wait on a shared virtual time; the
  // bytes taken by the time the last wait ends are the rate times that time, whatever the
  // number of threads. As with a real clock, no thread reads a time before one another
  // thread has already given the bucket: a thread whose own time lags starts from the latest.
  for (int threads : {1, 4, 16}) {
    const uint64_t rate = 2 * 1048576;
    TokenBucket bucket(rate, T0);
    std::mutex clock_lock;
    nanoseconds clock{0};  // the latest time given to the bucket
    std::atomic<int64_t> latest_end_ns{0};
    std::vector<std::thread> pool;
    for (int k = 0; k < threads; ++k) {
      pool.emplace_back([&] {
        nanoseconds now{0};
        for (int i = 0; i < 64 / threads; ++i) {
          std::lock_guard<std::mutex> guard(clock_lock);
          clock = std::max(clock, now);
          now = clock + bucket.take(327680, T0 + clock);  // 320 KiB per take, 20 MiB in all
        }
        int64_t seen = latest_end_ns.load();
        while (seen < now.count() && !latest_end_ns.compare_exchange_weak(seen, now.count())) {
        }
      });
    }
    for (auto& t : pool) t.join();
    const double seconds_taken = static_cast<double>(latest_end_ns.load()) / 1e9;
    // 20 MiB at 2 MiB/s from an empty bucket: ten seconds.
    EXPECT_NEAR(seconds_taken, 10.0, 0.05) << threads << " threads";
  }
}

}  // namespace
}  // namespace tavlo

namespace tavlo {
namespace {

// Under a cap, no connection may wait long: a server holds the rest of an answer at most
// CAP_REQUEST_SECONDS (its request at its connection's share), and the bytes of one read are
// used up well within 20 s, whatever the number of workers asked for.
TEST(CapShape, NoConnectionWaitsLongAtAnyCap) {
  struct Case {
    uint64_t rate;
    uint32_t workers;  // asked for
    uint32_t streaming;
  };
  const Case cases[] = {
      {100, 16, 1},      {1024, 16, 1},   {8192, 16, 1},       {32768, 16, 2},
      {1048576, 16, 16}, {1048576, 4, 4}, {104857600, 16, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    const CapShape s = cap_shape(c.rate, c.workers, 262144);
    EXPECT_EQ(s.workers, c.streaming);
    const double share = static_cast<double>(c.rate) / s.workers;
    EXPECT_GT(s.request_size, 0u);
    EXPECT_GE(s.read_size, 1u);
    EXPECT_LE(s.read_size, 262144u);
    if (c.rate >= 8192) {
      EXPECT_LE(static_cast<double>(s.request_size) / share, static_cast<double>(CAP_REQUEST_SECONDS));
      EXPECT_LE(static_cast<double>(s.read_size) / share, 1.0);
    } else {
      // Very low caps: the smallest request and read still keep the waits bounded.
      EXPECT_LE(static_cast<double>(s.read_size) / share, 20.0);
    }
  }
}

}  // namespace
}  // namespace tavlo
