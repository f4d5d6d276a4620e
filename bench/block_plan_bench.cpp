// The plan of a changed file from an old copy: computes the new file's block sums, scans the
// old file with them and prints what would be fetched, for one or more block sizes.
//   bench_block_plan OLD NEW [BLOCK_SIZE...]     (default 4096)
// One line per block size: block size, new size, bytes to fetch, matched fraction, fetched
// ranges, side-object size, time to compute the sums and to scan the old file.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/delta/block_match.h"
#include "core/delta/block_sums.h"
#include "core/util/reader.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tavlo;
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_block_plan OLD NEW [BLOCK_SIZE...]\n");
    return 2;
  }
  std::vector<uint32_t> sizes;
  for (int i = 3; i < argc; ++i) sizes.push_back(static_cast<uint32_t>(std::strtoul(argv[i], nullptr, 10)));
  if (sizes.empty()) sizes.push_back(DEFAULT_BLOCK_SIZE);
  for (uint32_t bs : sizes) {
    if (!valid_block_size(bs)) {
      std::fprintf(stderr, "bench_block_plan: block size %u is not allowed\n", bs);
      return 2;
    }
    auto t0 = std::chrono::steady_clock::now();
    auto in = open_buffered(argv[2], 1 << 20);
    if (!in) return std::fprintf(stderr, "%s: %s\n", argv[2], in.error().text().c_str()), 1;
    auto sums = compute_block_sums(*in, bs);
    if (!sums) return std::fprintf(stderr, "%s: %s\n", argv[2], sums.error().text().c_str()), 1;
    const double sum_time = seconds_since(t0);
    const size_t side = serialize_block_sums(*sums).size();
    t0 = std::chrono::steady_clock::now();
    auto old_in = open_buffered(argv[1], 1 << 20);
    if (!old_in) return std::fprintf(stderr, "%s: %s\n", argv[1], old_in.error().text().c_str()), 1;
    auto plan = match_blocks(*sums, *old_in);
    if (!plan) return std::fprintf(stderr, "%s: %s\n", argv[1], plan.error().text().c_str()), 1;
    const double scan_time = seconds_since(t0);
    const double matched = sums->file_size ? double(plan->local_bytes()) / double(sums->file_size) : 1.0;
    std::printf(
        "block %7u  new %12llu  fetch %12llu  matched %5.1f %%  ranges %6zu  sums %9zu  sum %.2f s  scan %.2f s\n", bs,
        static_cast<unsigned long long>(sums->file_size), static_cast<unsigned long long>(plan->missing_bytes()),
        100 * matched, plan->missing_ranges(), side, sum_time, scan_time);
  }
  return 0;
}
