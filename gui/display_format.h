// The figures the progress display shows: sizes, speed, time left and percent, plus the
// transfer rate estimate behind speed and time left. Pure functions: the caller passes
// elapsed times and counters in, nothing here reads a clock.
//
// Decimal texts are produced from the double's exact binary value, rounded to nearest
// with exact ties going to the even digit, independent of the C runtime and its locale.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

namespace tavlo {

// Samples older than this (relative to the newest) are dropped; exactly 30 s stays.
constexpr std::chrono::seconds RATE_WINDOW{30};
// Below this span between oldest and newest sample the rate is 0; exactly 0.5 s counts.
constexpr std::chrono::milliseconds MIN_RATE_SPAN{500};

// Bytes done over the last RATE_WINDOW, with a least-squares slope as the rate.
class RateSampler {
 public:
  struct Sample {
    std::chrono::nanoseconds elapsed;  // since the owner's start instant
    uint64_t done;
  };

  // Appends a sample, then drops the oldest ones while they are more than RATE_WINDOW
  // older than t. Never empties the sampler.
  void push(std::chrono::nanoseconds t, uint64_t done);
  // Bytes per second, never negative; 0 with fewer than two samples or a span shorter
  // than MIN_RATE_SPAN.
  double rate() const;

  size_t size() const { return samples_.size(); }
  const std::deque<Sample>& samples() const { return samples_; }

 private:
  std::deque<Sample> samples_;
};

// Whole seconds left at the given rate (truncated, saturating); 0 when nothing is left
// and the rate is below 1 B/s; absent when the time cannot be estimated.
std::optional<uint64_t> estimate_remaining(uint64_t done, uint64_t total, double rate);

// "{n} B", or "{v} KB"/"MB"/"GB" (base 1024) with two decimals.
std::string format_size(uint64_t n);
// format_size of the truncated rate followed by "/s"; "0 B/s" below 1 B/s or for NaN.
std::string format_speed(double rate);
// "--", "{s}s", "{m}m {s}s", "{h}h {m}m {s}s" up to 24 h, then "> 24h".
std::string format_remaining(std::optional<uint64_t> seconds);
// "{p}%" with two decimals, no clamping; "100.00%" when complete, "0.00%" when total is 0.
std::string format_percent(uint64_t done, uint64_t total, bool complete);

// v with exactly `decimals` decimals (0 to 2 used here), exact round-half-even.
std::string format_fixed(double v, int decimals);
// Truncation toward zero into 0..UINT64_MAX: NaN and negatives give 0, too large saturates.
uint64_t saturating_u64(double v);

}  // namespace tavlo
