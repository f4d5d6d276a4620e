#include "core/pace/pace_controller.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tavlo {

namespace {

double ratio(uint64_t num, uint64_t den) {
  return den == 0 ? 0.0 : static_cast<double>(num) / static_cast<double>(den);
}

bool recordable(double v) { return v > 0.0 && std::isfinite(v); }

}  // namespace

void PaceHistory::record(double v) {
  values_[next_] = v;
  next_ = (next_ + 1) % HISTORY_SIZE;
  if (count_ < HISTORY_SIZE) ++count_;
}

double PaceHistory::min() const {
  double m = std::numeric_limits<double>::infinity();
  for (uint32_t i = 0; i < count_; ++i) m = std::min(m, values_[i]);
  return m;
}

double PaceHistory::max() const {
  double m = -std::numeric_limits<double>::infinity();
  for (uint32_t i = 0; i < count_; ++i) m = std::max(m, values_[i]);
  return m;
}

uint32_t PaceController::tick(const PaceSample& s) {
  if (s.paused) return limit_;
  if (s.demand <= limit_) return limit_;

  // The speed cap, not the network, set the pace of this window.
  const double capped = ratio(s.throttle_ns, s.throttle_ns + s.read_ns + s.header_ns);
  if (capped > CAPPED_SHARE) {
    spikes_ = 0;
    if (capped > CAPPED_IDLE_SHARE) {
      const double busy = static_cast<double>(limit_) * (1.0 - capped);
      limit_ = std::min(limit_, static_cast<uint32_t>(std::ceil(2.0 * busy)));
    }
    limit_ = std::min(std::max(limit_, PACE_FLOOR), ceiling_);
    return limit_;
  }

  const double latency = ratio(s.header_ns, s.requests);
  const double write_cost = ratio(s.write_ns, s.write_bytes);
  const double throughput = ratio(s.read_bytes, s.read_ns);
  if (recordable(latency)) latency_.record(latency);
  if (recordable(write_cost)) write_cost_.record(write_cost);
  if (s.read_ns >= MIN_READ_NS && recordable(throughput)) throughput_.record(throughput);

  // A latency of exactly twice the best is no spike; ties go towards growth.
  const double m = latency_.min();
  if (std::isfinite(m) && latency > SPIKE_FACTOR * m) {
    ++spikes_;
    if (spikes_ >= 2) {
      limit_ = limit_ < PACE_CUT ? 0 : limit_ - PACE_CUT;
      cooldown_ = PACE_COOLDOWN;
      spikes_ = 0;
    }
  } else {
    spikes_ = 0;
    const double w = write_cost_.min();
    const bool disk_slow = std::isfinite(w) && write_cost > SPIKE_FACTOR * w;
    if (!disk_slow) {
      if (cooldown_ > 0) {
        --cooldown_;
      } else if (s.read_ns < MIN_READ_NS) {
        ++limit_;
      } else if (throughput_.count() > 0 && !(THROUGHPUT_KEEP * throughput_.max() > throughput)) {
        ++limit_;
      }
    }
  }
  limit_ = std::min(std::max(limit_, PACE_FLOOR), ceiling_);
  return limit_;
}

}  // namespace tavlo
