// Shared fixtures of the engine tests: clocks that tests step by hand, generated file
// content with its manifest entries, an in-memory scripted range source, and event helpers.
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

#include "download/download.h"
#include "engine/clock.h"
#include "engine/coordinator.h"
#include "engine/events.h"
#include "hash/hash.h"
#include "manifest/manifest.h"
#include "net/fetcher.h"
#include "planner/planner.h"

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
    std::vector<std::string> hs;
    for (uint32_t i = 0; i < chunk_count(e.size, chunk_size); ++i) {
      ByteRange r = slice_range(i, chunk_size, e.size);
      hs.push_back(hash_bytes(std::string_view(content).substr(r.start, r.length())));
    }
    e.chunks = std::move(hs);
  }
  return e;
}

// The slices of a whole file.
inline std::vector<uint32_t> all_slices(const FileEntry& e, uint64_t chunk_size) {
  std::vector<uint32_t> v(chunk_count(e.size, chunk_size));
  for (uint32_t i = 0; i < v.size(); ++i) v[i] = i;
  return v;
}

// One scripted answer of the fake server.
enum class Fault {
  Status503,     // FetchError Status 503
  WholeObject,   // 200 with the whole object
  ShortBody,     // the body ends 1 byte early
  DiskFullRead,  // reading the body fails with the system's "disk full" error
  Throw,         // get_range throws (an unexpected failure inside a worker)
};

// In-memory objects and a script of faults, shared by every worker's FakeSource.
class FakeServer {
 public:
  void put(const std::string& path, std::string bytes) {
    std::lock_guard<std::mutex> g(lock_);
    objects_[path] = std::move(bytes);
  }
  // The next `times` requests for path starting at `start` get fault.
  void fail(const std::string& path, uint64_t start, Fault fault, int times) {
    std::lock_guard<std::mutex> g(lock_);
    for (int i = 0; i < times; ++i) script_[{path, start}].push_back(fault);
  }
  // Every request for path gets fault.
  void fail_always(const std::string& path, Fault fault) {
    std::lock_guard<std::mutex> g(lock_);
    always_[path] = fault;
  }
  struct Request {
    std::string path;
    uint64_t start, end;
  };
  std::vector<Request> requests() const {
    std::lock_guard<std::mutex> g(lock_);
    return requests_;
  }
  size_t request_count(const std::string& path) const {
    std::lock_guard<std::mutex> g(lock_);
    return std::count_if(requests_.begin(), requests_.end(), [&](const Request& r) { return r.path == path; });
  }
  // Runs before each request is answered, on the worker's thread.
  std::function<void(const Request&)> on_request;

  Result<RangeBody, FetchError> get_range(std::string_view path_v, uint64_t start, uint64_t end);

 private:
  mutable std::mutex lock_;
  std::map<std::string, std::string> objects_;
  std::map<std::pair<std::string, uint64_t>, std::vector<Fault>> script_;
  std::map<std::string, Fault> always_;
  std::vector<Request> requests_;
};

class StringBody final : public ByteReader {
 public:
  StringBody(std::string bytes, bool fail_disk_full) : bytes_(std::move(bytes)), fail_(fail_disk_full) {}
  IoResult<size_t> read(void* buf, size_t len) override {
    if (fail_) {
#ifdef _WIN32
      return err(platform::os_error(112));
#else
      return err(platform::os_error(28));  // ENOSPC
#endif
    }
    size_t n = std::min(len, bytes_.size() - pos_);
    std::memcpy(buf, bytes_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string bytes_;
  size_t pos_ = 0;
  bool fail_;
};

inline Result<RangeBody, FetchError> FakeServer::get_range(std::string_view path_v, uint64_t start, uint64_t end) {
  const std::string path(path_v);
  std::optional<Fault> fault;
  std::string object;
  Request req{path, start, end};
  if (on_request) on_request(req);
  {
    std::lock_guard<std::mutex> g(lock_);
    requests_.push_back(req);
    auto it = script_.find({path, start});
    if (it != script_.end() && !it->second.empty()) {
      fault = it->second.front();
      it->second.erase(it->second.begin());
    } else if (auto a = always_.find(path); a != always_.end()) {
      fault = a->second;
    }
    auto o = objects_.find(path);
    if (o == objects_.end()) return err(FetchError::status_error(404, "fake:/" + path, "not found"));
    object = o->second;
  }
  const std::string url = "fake:/" + path;
  if (fault == Fault::Status503) return err(FetchError::status_error(503, url, "busy"));
  if (fault == Fault::Throw) throw std::runtime_error("scripted failure");
  if (fault == Fault::WholeObject) return RangeBody{std::make_unique<StringBody>(object, false), true};
  std::string part = object.substr(start, end - start);
  if (fault == Fault::ShortBody) part.pop_back();
  return RangeBody{std::make_unique<StringBody>(std::move(part), fault == Fault::DiskFullRead), false};
}

class FakeSource final : public RangeSource {
 public:
  explicit FakeSource(std::shared_ptr<FakeServer> s) : server_(std::move(s)) {}
  std::string url_for(std::string_view path) const override { return "fake:/" + std::string(path); }
  Result<RangeBody, FetchError> get_range(std::string_view path, uint64_t start, uint64_t end) override {
    return server_->get_range(path, start, end);
  }

 private:
  std::shared_ptr<FakeServer> server_;
};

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
