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
#include <cstdint>
#include <mutex>

namespace tavlo {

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
