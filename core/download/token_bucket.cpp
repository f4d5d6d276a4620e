/*
 * Turns a speed cap into a connection layout and then into waits. Each take refills by the time
 * elapsed, subtracts, and converts any debt into a delay, all under one lock.
 */
#include "core/download/token_bucket.h"

#include <algorithm>

namespace tavlo {

namespace {
constexpr uint64_t MIN_BURST = 65536;
constexpr uint64_t MIN_REQUEST = 16384;
constexpr size_t MIN_READ = 1024;
}  // namespace

CapShape cap_shape(uint64_t bytes_per_second, uint32_t workers, size_t block) {
  const uint64_t rate = std::max<uint64_t>(1, bytes_per_second);
  CapShape s;
  // At 100000 bytes per second with 8 workers this gives 6 connections, a share of 16666, and
  // requests of 166660 bytes.
  s.workers =
      static_cast<uint32_t>(std::clamp<uint64_t>(rate / CAP_CONNECTION_FLOOR, 1, std::max<uint32_t>(1, workers)));
  const uint64_t share = std::max<uint64_t>(1, rate / s.workers);
  s.request_size = std::max(MIN_REQUEST, share * CAP_REQUEST_SECONDS);
  s.read_size = static_cast<size_t>(std::clamp<uint64_t>(share / 4, std::min(MIN_READ, block), block));
  return s;
}

TokenBucket::TokenBucket(uint64_t bytes_per_second, TimePoint now)
    : rate_(std::max<uint64_t>(1, bytes_per_second)), burst_(std::max<uint64_t>(MIN_BURST, rate_ / 4)), last_(now) {}

std::chrono::nanoseconds TokenBucket::take(uint64_t n, TimePoint now) {
  std::lock_guard<std::mutex> guard(lock_);
  // A caller that waited for the lock may bring an older time; moving last_ back would credit the
  // same span twice.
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
