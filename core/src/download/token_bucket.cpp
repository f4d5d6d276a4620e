#include "download/token_bucket.h"

#include <algorithm>

namespace tavlo {

namespace {
constexpr uint64_t MIN_BURST = 65536;
}  // namespace

TokenBucket::TokenBucket(uint64_t bytes_per_second, TimePoint now)
    : rate_(std::max<uint64_t>(1, bytes_per_second)), burst_(std::max<uint64_t>(MIN_BURST, rate_ / 4)), last_(now) {}

std::chrono::nanoseconds TokenBucket::take(uint64_t n, TimePoint now) {
  std::lock_guard<std::mutex> guard(lock_);
  if (now > last_) {
    const double seconds = std::chrono::duration<double>(now - last_).count();
    tokens_ = std::min(static_cast<double>(burst_), tokens_ + seconds * static_cast<double>(rate_));
    last_ = now;
  }
  tokens_ -= static_cast<double>(n);
  if (tokens_ >= 0) return std::chrono::nanoseconds::zero();
  return std::chrono::nanoseconds(static_cast<int64_t>(-tokens_ * 1e9 / static_cast<double>(rate_)) + 1);
}

}  // namespace tavlo
