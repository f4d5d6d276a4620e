// Transfer counters: written by the slice transfer of every worker, read by the pace
// thread.
#pragma once

#include <atomic>
#include <cstdint>

namespace tavlo {

// Transfer counters shared by all workers and read by the pace controller. Only ever
// increased, each by one atomic add (64-bit atomics, also on 32-bit processors).
struct TransferStats {
  std::atomic<uint64_t> header_ns{0};    // start of a successful ranged request to its response
  std::atomic<uint64_t> requests{0};     // successful ranged requests
  std::atomic<uint64_t> read_ns{0};      // time in reads from response bodies
  std::atomic<uint64_t> read_bytes{0};   // bytes those reads returned
  std::atomic<uint64_t> write_ns{0};     // time writing blocks whose read asked for a full block
  std::atomic<uint64_t> write_bytes{0};  // bytes of those blocks
  std::atomic<uint64_t> flush_ns{0};     // time flushing the file after a slice
  std::atomic<uint64_t> flushes{0};      // flushed slices
  std::atomic<uint64_t> throttle_ns{0};  // time held back by the speed cap after reads
};

}  // namespace tavlo
