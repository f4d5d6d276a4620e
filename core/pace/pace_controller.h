// The pace controller: every sample window it decides how many workers of an engine run
// may transfer at once, from the growth of the shared transfer counters. It grows the
// limit by one while latency, disk cost and throughput allow, cuts it by two when the time
// to first response keeps spiking, and holds it while writing gets slow, just after a cut,
// while the run is paused or while there is no more work than permits. Under a speed cap
// that holds workers back, throughput says nothing about the network: the limit then holds,
// or comes down when the cap leaves most workers idle.
//
// `tick` only computes: no clock, no I/O, no allocation. The pace thread (pace_thread.h)
// feeds it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>

namespace tavlo {

constexpr uint32_t HISTORY_SIZE = 15;
constexpr std::chrono::milliseconds SAMPLE_WINDOW{2000};
constexpr std::chrono::milliseconds PACE_WAKE_STEP{200};
// Windows with less reading than this grow without a throughput test.
constexpr uint64_t MIN_READ_NS = 200000000;
// A window in which workers spent more than this share of their transfer time held back by
// the speed cap ran at the cap: it neither grows the limit nor counts towards a cut.
constexpr double CAPPED_SHARE = 0.05;
// Above this share the cap leaves workers idle: the limit comes down to what keeps the cap
// busy with room to spare (twice the workers that were not held back).
constexpr double CAPPED_IDLE_SHARE = 0.5;
// Throughput may fall to this share of the best recent window and still grow.
constexpr double THROUGHPUT_KEEP = 0.85;
constexpr double SPIKE_FACTOR = 2.0;
constexpr uint32_t PACE_CUT = 2;
constexpr uint32_t PACE_COOLDOWN = 3;
constexpr uint32_t PACE_FLOOR = 2;

// The first limit of a run with `workers` worker threads.
constexpr uint32_t initial_permit_limit(uint32_t workers) { return workers < 8 ? workers : 8; }

// One window: how much each transfer counter grew (0 when it read lower than before), the
// demand for permits, and whether the run was paused.
struct PaceSample {
  uint64_t header_ns = 0;
  uint64_t requests = 0;
  uint64_t read_ns = 0;
  uint64_t read_bytes = 0;
  uint64_t write_ns = 0;
  uint64_t write_bytes = 0;
  uint64_t flush_ns = 0;     // collected, not used in the decision
  uint64_t flushes = 0;      // collected, not used in the decision
  uint64_t throttle_ns = 0;  // time workers were held back by the speed cap
  uint32_t demand = 0;       // permits in use + work items still queued
  bool paused = false;
};

// The last HISTORY_SIZE values recorded; once full, a new value replaces the oldest.
class PaceHistory {
 public:
  void record(double v);
  uint32_t count() const { return count_; }
  // +infinity when empty.
  double min() const;
  // Only meaningful when not empty.
  double max() const;

 private:
  std::array<double, HISTORY_SIZE> values_{};
  uint32_t next_ = 0;
  uint32_t count_ = 0;
};

class PaceController {
 public:
  PaceController(uint32_t initial_limit, uint32_t ceiling) : limit_(initial_limit), ceiling_(ceiling) {}

  // Takes one window's sample and returns the new limit (also kept as limit()).
  uint32_t tick(const PaceSample& s);

  uint32_t limit() const { return limit_; }
  uint32_t spikes() const { return spikes_; }
  uint32_t cooldown() const { return cooldown_; }
  const PaceHistory& latency_history() const { return latency_; }
  const PaceHistory& write_cost_history() const { return write_cost_; }
  const PaceHistory& throughput_history() const { return throughput_; }

 private:
  PaceHistory latency_;     // ns per request
  PaceHistory write_cost_;  // ns per written byte
  PaceHistory throughput_;  // bytes read per ns of reading
  uint32_t limit_;
  uint32_t ceiling_;
  uint32_t spikes_ = 0;
  uint32_t cooldown_ = 0;
};

}  // namespace tavlo
