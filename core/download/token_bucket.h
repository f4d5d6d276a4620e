// The speed cap of a run: one token bucket shared by every worker, so the bytes received by
// all of them together stay under the cap whatever their number.
//
// A receiver takes tokens after the bytes have arrived and then waits for as long as take()
// says, so the bucket may run into debt; the debt is what makes later takers wait. Unused
// tokens pile up to a small burst only, so an idle spell cannot be spent at full speed later.
// The bucket reads no clock: every call is given the time, so tests step it by hand.
//
// Threads: take() may be called from any number of threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace tavlo {

// How a run under a speed cap streams, so that no connection sits idle long enough for a
// server to give up on it (nginx's send_timeout is 60 s): fewer connections at low caps,
// each request no larger than its connection's share receives in CAP_REQUEST_SECONDS (a
// server then never waits longer than that to hand over the rest of an answer), and reads
// no larger than a quarter of a second's share (the bytes of one read never keep the
// connection unread for long).
struct CapShape {
  uint32_t workers = 1;       // connections streaming at once, at least 1
  uint64_t request_size = 0;  // the most bytes one ranged request asks for
  size_t read_size = 0;       // the most bytes one read of a body takes
};

// Each connection is to get at least this many bytes per second.
constexpr uint64_t CAP_CONNECTION_FLOOR = 16384;
constexpr uint64_t CAP_REQUEST_SECONDS = 10;

// The shape for a cap of bytes_per_second (> 0) with up to workers connections; reads are
// never larger than block.
CapShape cap_shape(uint64_t bytes_per_second, uint32_t workers, size_t block);

class TokenBucket {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // A cap of bytes_per_second (at least 1), starting empty at now.
  TokenBucket(uint64_t bytes_per_second, TimePoint now);

  // Takes n bytes' worth of tokens at now; returns how long the taker must wait before it
  // receives more (zero when the tokens were there).
  std::chrono::nanoseconds take(uint64_t n, TimePoint now);

  uint64_t rate() const { return rate_; }
  // The most tokens that can pile up: a quarter of a second's worth, at least 64 KiB.
  uint64_t burst() const { return burst_; }

 private:
  std::mutex lock_;
  const uint64_t rate_;
  const uint64_t burst_;
  double tokens_ = 0;  // negative: debt
  TimePoint last_;
};

}  // namespace tavlo
