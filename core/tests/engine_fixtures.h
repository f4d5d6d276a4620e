// Shared fixtures of the engine tests: clocks that tests step by hand, generated file
// content with its manifest entries, the scripted server (tests/support) per worker, and
// event helpers.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/download/download.h"
#include "core/engine/clock.h"
#include "core/engine/coordinator.h"
#include "core/engine/events.h"
#include "core/hash/hash.h"
#include "core/manifest/manifest.h"
#include "core/net/fetcher.h"
#include "core/planner/planner.h"
#include "tests/support/scripted_source.h"

namespace tavlo::testing {

using std::chrono::milliseconds;

// A clock for one thread driven by the test: sleep_for advances time at once and then
// calls on_sleep, from which the test changes the world or sets a stop flag.
class ManualClock final : public EngineClock {
 public:
  TimePoint now() override { return TimePoint{} + offset_; }
  void sleep_for(milliseconds d) override {
    offset_ += d;
    sleeps.push_back(d);
    if (on_sleep) on_sleep(offset_);
  }
  std::chrono::nanoseconds elapsed() const { return offset_; }
  // Called with the time since the start, after each sleep.
  std::function<void(std::chrono::nanoseconds)> on_sleep;
  std::vector<milliseconds> sleeps;

 private:
  std::chrono::nanoseconds offset_{0};
};

// A clock for whole runs: every sleep moves time forward by what was asked but lasts at
// most a millisecond for real, and is recorded. Safe for many threads.
class FastClock final : public EngineClock {
 public:
  TimePoint now() override {
    std::lock_guard<std::mutex> g(lock_);
    return std::chrono::steady_clock::now() + offset_;
  }
  void sleep_for(milliseconds d) override {
    {
      std::lock_guard<std::mutex> g(lock_);
      offset_ += d;
      sleeps_.push_back(d);
    }
    if (on_sleep) on_sleep(d);
    std::this_thread::sleep_for(std::min(d, milliseconds(1)));
  }
  // Sleeps at least `from` long (back-offs, when the other periods are shorter).
  std::vector<milliseconds> sleeps_of_at_least(milliseconds from) const {
    std::lock_guard<std::mutex> g(lock_);
    std::vector<milliseconds> out;
    for (auto d : sleeps_)
      if (d >= from) out.push_back(d);
    return out;
  }
  // Set before the run starts; called on the sleeping thread.
  std::function<void(milliseconds)> on_sleep;

 private:
  mutable std::mutex lock_;
  std::chrono::nanoseconds offset_{0};
  std::vector<milliseconds> sleeps_;
};

// Engine options for unit runs: shipped periods on a FastClock, short permit waits.
inline EngineOptions fast_options(std::shared_ptr<FastClock> clock) {
  EngineOptions o;
  o.clock = std::move(clock);
  o.timing.pause_check = milliseconds(5);
  return o;
}

// Deterministic pseudo-random bytes.
inline std::string random_bytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

// The manifest entry of content, with chunk hashes when asked.
inline FileEntry entry_for(const std::string& path, const std::string& content, uint64_t chunk_size, bool chunks,
                           Policy policy = Policy::Replace) {
  FileEntry e;
  e.path = path;
  e.size = content.size();
  e.hash = hash_bytes(content);
  e.policy = policy;
  if (chunks) {
    std::vector<Hash> hs;
    for (uint32_t i = 0; i < chunk_count(e.size, chunk_size); ++i) {
      ByteRange r = slice_range(i, chunk_size, e.size);
      hs.push_back(hash_bytes(std::string_view(content).substr(r.start, r.length())));
    }
    e.chunks.emplace(std::move(hs));
  }
  return e;
}

// The slices of a whole file.
inline std::vector<uint32_t> all_slices(const FileEntry& e, uint64_t chunk_size) {
  std::vector<uint32_t> v(chunk_count(e.size, chunk_size));
  for (uint32_t i = 0; i < v.size(); ++i) v[i] = i;
  return v;
}

inline SourceFactory fake_sources(std::shared_ptr<FakeServer> server) {
  return [server](const std::string&) { return std::make_unique<FakeSource>(server); };
}

// Takes every event until the channel closes (bounded by a generous deadline).
inline std::vector<EngineEvent> drain_until_closed(EventReceiver& rx,
                                                   std::chrono::seconds limit = std::chrono::seconds(120)) {
  std::vector<EngineEvent> got;
  auto deadline = std::chrono::steady_clock::now() + limit;
  EngineEvent e;
  for (;;) {
    auto s = rx.try_recv(e);
    if (s == EventReceiver::Status::Received) {
      got.push_back(e);
      continue;
    }
    if (s == EventReceiver::Status::Closed) return got;
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the event channel did not close in time";
      return got;
    }
    std::this_thread::sleep_for(milliseconds(1));
  }
}

// Events already queued (the run is over, its senders gone).
inline std::vector<EngineEvent> take_all(EventReceiver& rx) {
  std::vector<EngineEvent> got;
  EngineEvent e;
  while (rx.try_recv(e) == EventReceiver::Status::Received) got.push_back(e);
  return got;
}

template <class T>
std::vector<T> events_of(const std::vector<EngineEvent>& events) {
  std::vector<T> out;
  for (const auto& e : events)
    if (auto* p = std::get_if<T>(&e)) out.push_back(*p);
  return out;
}

// The run's last event, which must be its only terminal one.
inline EngineEvent terminal_of(const std::vector<EngineEvent>& events) {
  EXPECT_FALSE(events.empty());
  if (events.empty()) return event::Cancelled{};
  size_t terminals = std::count_if(events.begin(), events.end(), [](const EngineEvent& e) { return is_terminal(e); });
  EXPECT_EQ(terminals, 1u);
  EXPECT_TRUE(is_terminal(events.back()));
  return events.back();
}

// Runs a whole engine run on the calling thread and returns its events.
inline std::vector<EngineEvent> run_sync(EngineInput input, EngineOptions options,
                                         EngineControls controls = EngineControls()) {
  EventChannel ch = EventChannel::make();
  run_coordinator(std::move(input), std::move(ch.sender), controls, std::move(options));
  auto events = take_all(ch.receiver);
  EngineEvent e;
  EXPECT_EQ(ch.receiver.try_recv(e), EventReceiver::Status::Closed);
  return events;
}

}  // namespace tavlo::testing
