// What independent zstd frames would save on one file, per frame size and level, and what
// an update from an old copy would fetch with them:
//   bench_packed_frames OLD|- NEW FRAME_SIZES LEVELS     (lists comma-separated)
// One line per frame size and level: frame size, level, new size, packed size, compress and
// decompress CPU seconds, and with an old copy: the raw bytes the rebuild would fetch (block
// plan of the new file's block sums, at most MAX_REBUILD_RANGES ranges) and the bytes when
// each missing range comes either raw or as the frames that cover it, whichever is fewer
// (a frame fetched once serves every range it covers).
#include <zstd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "core/delta/block_match.h"
#include "core/delta/block_sums.h"
#include "core/engine/rebuild.h"
#include "core/platform/platform.h"
#include "core/util/reader.h"

namespace {

double cpu_now() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

std::vector<uint64_t> numbers(const char* list) {
  std::vector<uint64_t> out;
  for (const char* p = list; *p;) {
    char* end = nullptr;
    out.push_back(std::strtoull(p, &end, 10));
    p = *end ? end + 1 : end;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tavlo;
  if (argc != 5) {
    std::fprintf(stderr, "usage: bench_packed_frames OLD|- NEW FRAME_SIZES LEVELS\n");
    return 2;
  }
  const std::string old_path = argv[1];
  auto data = platform::read_file(argv[2]);
  if (!data) return std::fprintf(stderr, "%s: %s\n", argv[2], data.error().text().c_str()), 1;
  const std::string& raw = *data;

  std::vector<ByteRange> missing;
  // Files too small for block sums are fetched whole.
  if (old_path != "-" && !raw.empty() && block_size_for(raw.size()) == 0) missing.push_back(ByteRange{0, raw.size()});
  if (old_path != "-" && !raw.empty() && block_size_for(raw.size()) != 0) {
    BlockSumBuilder builder(block_size_for(raw.size()));
    builder.update(raw.data(), raw.size());
    BlockSums sums = builder.finish();
    auto old_in = open_buffered(old_path, 1 << 20);
    if (!old_in) return std::fprintf(stderr, "%s: %s\n", argv[1], old_in.error().text().c_str()), 1;
    auto plan = match_blocks(sums, *old_in);
    if (!plan) return std::fprintf(stderr, "%s: %s\n", argv[1], plan.error().text().c_str()), 1;
    limit_missing_ranges(*plan, MAX_REBUILD_RANGES);
    for (const DeltaPiece& p : plan->pieces)
      if (!p.local) missing.push_back(ByteRange{p.offset, p.offset + p.length});
  }

  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  std::string out, back;
  for (uint64_t frame : numbers(argv[3])) {
    for (uint64_t level : numbers(argv[4])) {
      std::vector<uint64_t> packed_of;
      uint64_t packed = 0;
      double ctime = 0, dtime = 0;
      for (uint64_t at = 0; at < raw.size(); at += frame) {
        const size_t len = static_cast<size_t>(std::min<uint64_t>(frame, raw.size() - at));
        out.resize(ZSTD_compressBound(len));
        double t0 = cpu_now();
        const size_t n = ZSTD_compressCCtx(cctx, out.data(), out.size(), raw.data() + at, len, static_cast<int>(level));
        ctime += cpu_now() - t0;
        if (ZSTD_isError(n)) return std::fprintf(stderr, "zstd: %s\n", ZSTD_getErrorName(n)), 1;
        back.resize(len);
        t0 = cpu_now();
        const size_t m = ZSTD_decompressDCtx(dctx, back.data(), back.size(), out.data(), n);
        dtime += cpu_now() - t0;
        if (ZSTD_isError(m) || m != len) return std::fprintf(stderr, "zstd: round trip failed\n"), 1;
        packed_of.push_back(n);
        packed += n;
      }
      uint64_t missing_raw = 0, missing_best = 0;
      std::set<uint64_t> taken;
      for (const ByteRange& r : missing) {
        missing_raw += r.length();
        uint64_t frames_cost = 0;
        std::vector<uint64_t> these;
        for (uint64_t f = r.start / frame; f <= (r.end - 1) / frame; ++f)
          if (!taken.count(f)) {
            frames_cost += packed_of[f];
            these.push_back(f);
          }
        if (frames_cost < r.length()) {
          missing_best += frames_cost;
          taken.insert(these.begin(), these.end());
        } else {
          missing_best += r.length();
        }
      }
      std::printf("frame %8llu level %2llu new %12zu packed %12llu ctime %.3f dtime %.3f missing %12llu best %12llu\n",
                  static_cast<unsigned long long>(frame), static_cast<unsigned long long>(level), raw.size(),
                  static_cast<unsigned long long>(packed), ctime, dtime, static_cast<unsigned long long>(missing_raw),
                  static_cast<unsigned long long>(missing_best));
    }
  }
  ZSTD_freeCCtx(cctx);
  ZSTD_freeDCtx(dctx);
  return 0;
}
