/*
 * Turns byte counts and times into a transfer rate, a remaining time and display text. RateSampler
 * keeps recent samples and fits a line through them; its slope is in bytes per second, the unit
 * estimate_remaining and format_speed take. Both treat a rate below 1 as no progress, and both go
 * through saturating_u64, since casting an out-of-range double to an integer is undefined.
 */
#include "gui/display_format.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace tavlo {

namespace {

constexpr uint64_t KIB = 1024;
constexpr uint64_t MIB = KIB * 1024;
constexpr uint64_t GIB = MIB * 1024;

// Whole seconds plus nanoseconds / 1e9, as the rate arithmetic expects.
double seconds_of(std::chrono::nanoseconds d) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  auto nanos = d - secs;
  return static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9;
}

}  // namespace

void RateSampler::push(std::chrono::nanoseconds t, uint64_t done) {
  samples_.push_back(Sample{t, done});
  while (true) {
    auto age = t - samples_.front().elapsed;
    // A sample timed before the front one gives a negative age and stops the trimming.
    if (age < std::chrono::nanoseconds::zero() || age <= RATE_WINDOW) break;
    samples_.pop_front();
  }
}

// Least-squares slope of bytes over time, so one uneven sample sways it less than a plain
// difference would. Samples (0 s, 0), (1 s, 100), (2 s, 200) have means 1 and 100, sxy 200 and sxx
// 2: 100 B/s.
double RateSampler::rate() const {
  if (samples_.size() < 2) return 0.0;
  auto span = samples_.back().elapsed - samples_.front().elapsed;
  if (span < MIN_RATE_SPAN) return 0.0;  // also covers a negative span

  const double n = static_cast<double>(samples_.size());
  double sum_t = 0.0;
  double sum_b = 0.0;
  for (const Sample& s : samples_) {
    sum_t += seconds_of(s.elapsed);
    sum_b += static_cast<double>(s.done);
  }
  const double mean_t = sum_t / n;
  const double mean_b = sum_b / n;
  double sxy = 0.0;
  double sxx = 0.0;
  for (const Sample& s : samples_) {
    const double dt = seconds_of(s.elapsed) - mean_t;
    const double db = static_cast<double>(s.done) - mean_b;
    sxy += dt * db;
    sxx += dt * dt;
  }
  if (!(sxx > 0.0)) return 0.0;
  const double slope = sxy / sxx;
  // A falling byte count gives a negative slope, reported as 0.
  return slope > 0.0 ? slope : 0.0;
}

uint64_t saturating_u64(double v) {
  if (!(v > 0.0)) return 0;  // NaN and non-positive
  // 2^64 is exactly representable; anything at or above it saturates.
  if (v >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

std::optional<uint64_t> estimate_remaining(uint64_t done, uint64_t total, double rate) {
  // NaN counts as "below 1 B/s": no estimate can come from it.
  if (!(rate >= 1.0)) {
    if (done >= total) return uint64_t{0};
    return std::nullopt;
  }
  // The subtraction is unsigned and would wrap if done passed total. With 1000 of 4000 done at
  // 1500 B/s, 3000 are left: 2 seconds.
  const uint64_t left = done > total ? 0 : total - done;
  return saturating_u64(static_cast<double>(left) / rate);
}

std::string format_fixed(double v, int decimals) {
  // Enough for any finite double in fixed notation (309 integer digits) plus decimals.
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  if (res.ec != std::errc()) return "?";
  // to_chars writes no terminating zero, so the end comes from res.ptr.
  return std::string(buf, res.ptr);
}

// The unit is chosen before rounding: 1536 gives "1.50 KB", and 1048575 gives "1024.00 KB".
std::string format_size(uint64_t n) {
  if (n >= GIB) return format_fixed(static_cast<double>(n) / static_cast<double>(GIB), 2) + " GB";
  if (n >= MIB) return format_fixed(static_cast<double>(n) / static_cast<double>(MIB), 2) + " MB";
  if (n >= KIB) return format_fixed(static_cast<double>(n) / static_cast<double>(KIB), 2) + " KB";
  return std::to_string(n) + " B";
}

std::string format_speed(double rate) {
  if (!(rate >= 1.0)) return "0 B/s";
  return format_size(saturating_u64(rate)) + "/s";
}

std::string format_remaining(std::optional<uint64_t> seconds) {
  if (!seconds) return "--";
  const uint64_t s = *seconds;
  // Exactly 86400 still reads "24h 0m 0s"; 3725 reads "1h 2m 5s".
  if (s > 86400) return "> 24h";
  const std::string sec = std::to_string(s % 60) + "s";
  const std::string min = std::to_string((s % 3600) / 60) + "m ";
  if (s >= 3600) return std::to_string(s / 3600) + "h " + min + sec;
  if (s >= 60) return min + sec;
  return sec;
}

std::string format_percent(uint64_t done, uint64_t total, bool complete) {
  // Tested before total, so a complete run with nothing to fetch shows 100.00%.
  if (complete) return "100.00%";
  if (total == 0) return "0.00%";
  const double p = (static_cast<double>(done) * 100.0) / static_cast<double>(total);
  return format_fixed(p, 2) + "%";
}

}  // namespace tavlo
