// Hashes a set of files from the page cache by several ways of reaching their bytes, to choose
// between views and plain reads (and their sizes) by measurement on a given machine:
//   open        hash_open_file, the way verify reads a file
//   read:N      pread into a buffer of N KiB
//   view:N      mmap windows of N MiB, page by page as BLAKE3 touches them
//   populate:N  mmap windows of N MiB with MAP_POPULATE (mapped in one call)
// Usage: bench_hash_read_modes MODE[,MODE...] REPEATS FILE...
// Prints, per mode, the best time over REPEATS passes over all files and MB/s (10^6 bytes).
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/hash/hash.h"

namespace {

using tavlo::Hash;
using tavlo::Hasher;

Hash by_open(const std::string& path) {
  auto file = tavlo::platform::File::open(path, tavlo::platform::File::Mode::Read);
  if (!file) std::exit(1);
  bool cancelled = false;
  auto h = tavlo::hash_open_file(
      *file, [](uint64_t) { return true; }, cancelled);
  if (!h) std::exit(1);
  return *h;
}

Hash by_read(const std::string& path, size_t size) {
  static std::vector<char> buf;
  buf.resize(size);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) std::exit(1);
  Hasher h;
  for (off_t at = 0;;) {
    ssize_t n = ::pread(fd, buf.data(), buf.size(), at);
    if (n < 0) std::exit(1);
    if (n == 0) break;
    h.update(buf.data(), static_cast<size_t>(n));
    at += n;
  }
  ::close(fd);
  return h.digest();
}

Hash by_view(const std::string& path, size_t window, int flags) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) std::exit(1);
  const auto length = static_cast<uint64_t>(::lseek(fd, 0, SEEK_END));
  Hasher h;
  for (uint64_t at = 0; at < length; at += window) {
    const auto len = static_cast<size_t>(std::min<uint64_t>(window, length - at));
    void* p = ::mmap(nullptr, len, PROT_READ, MAP_SHARED | flags, fd, static_cast<off_t>(at));
    if (p == MAP_FAILED) std::exit(1);
    (void)::madvise(p, len, MADV_SEQUENTIAL);
    h.update(p, len);
    ::munmap(p, len);
  }
  ::close(fd);
  return h.digest();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    fmt::print(stderr, "usage: {} MODE[,MODE...] REPEATS FILE...\n", argv[0]);
    return 2;
  }
  std::vector<std::string> modes;
  for (std::string list = argv[1]; !list.empty();) {
    auto comma = list.find(',');
    modes.push_back(list.substr(0, comma));
    list = comma == std::string::npos ? "" : list.substr(comma + 1);
  }
  const int repeats = std::max(1, std::atoi(argv[2]));
  std::vector<std::string> files(argv + 3, argv + argc);
  uint64_t bytes = 0;
  for (const auto& f : files) bytes += tavlo::platform::file_info(f)->size;
  for (const std::string& mode : modes) {
    const auto colon = mode.find(':');
    const std::string kind = mode.substr(0, colon);
    const size_t n = colon == std::string::npos ? 0 : std::strtoul(mode.c_str() + colon + 1, nullptr, 10);
    double best = 1e9;
    Hash last{};
    for (int r = 0; r < repeats; ++r) {
      const auto t0 = std::chrono::steady_clock::now();
      for (const auto& f : files) {
        if (kind == "open")
          last = by_open(f);
        else if (kind == "read")
          last = by_read(f, n << 10);
        else if (kind == "view")
          last = by_view(f, n << 20, 0);
        else if (kind == "populate")
          last = by_view(f, n << 20, MAP_POPULATE);
        else
          return fmt::print(stderr, "unknown mode {}\n", mode), 2;
      }
      best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    fmt::print("{:<14} {:7.3f} s  {:6.0f} MB/s  last {}\n", mode, best, static_cast<double>(bytes) / 1e6 / best,
               last.text().substr(0, 19));
  }
  return 0;
}
