// Times hash_reader over one file the way the installer reads it (8 KiB buffered reader,
// 256 KiB reads) and prints the hash and the throughput. Used by hash_vs_b3sum.sh.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/hash/hash.h"
#include "core/util/reader.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    fmt::print(stderr, "usage: {} FILE [REPEATS]\n", argv[0]);
    return 2;
  }
  std::string path = argv[1];
  int repeats = argc > 2 ? std::atoi(argv[2]) : 1;
  if (repeats < 1) repeats = 1;
  auto info = tavlo::platform::file_info(path);
  if (!info) {
    fmt::print(stderr, "{}: {}\n", path, info.error().text());
    return 1;
  }
  double best = 0;
  std::string hash;
  for (int i = 0; i < repeats; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto reader = tavlo::open_buffered(path, 8192);
    if (!reader) {
      fmt::print(stderr, "{}: {}\n", path, reader.error().text());
      return 1;
    }
    auto h = tavlo::hash_reader(std::move(*reader));
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!h) {
      fmt::print(stderr, "{}: {}\n", path, h.error().text());
      return 1;
    }
    hash = h->text();
    double mbps = static_cast<double>(info->size) / 1e6 / secs;
    if (mbps > best) best = mbps;
  }
  fmt::print("{} {:.0f}\n", hash, best);
  return 0;
}
