// How the verification pass should read a file that a new build may have changed in a few
// slices: today's whole-file read, one read feeding the whole-file hash and the slice hashes
// together, or the whole-file read followed by a second read of the slices on a mismatch.
// Times each way on one file, from the page cache (warm) and, after dropping the file's
// pages, from the disk (cold). Used by slice_update.sh.
//
// Usage: bench_slice_scan FILE SLICE_SIZE [REPEATS]
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/verification.h"
#include "core/hash/hash.h"
#include "core/util/reader.h"

namespace {

using Clock = std::chrono::steady_clock;

// Drops the file's pages from the page cache, so the next read comes from the disk.
void drop_cache(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return;
  (void)::fdatasync(fd);
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

std::optional<tavlo::Hash> whole_hash(const std::string& path) {
  auto reader = tavlo::open_buffered(path, 8192);
  bool cancelled = false;
  auto h = tavlo::hash_file_cancellable(
      *reader, [](uint64_t) { return true; }, cancelled);
  return h ? std::optional<tavlo::Hash>(*h) : std::nullopt;
}

tavlo::SliceScan scan(const std::string& path, const tavlo::FileEntry& entry, uint64_t slice, bool whole) {
  auto file = tavlo::platform::File::open(path, tavlo::platform::File::Mode::Read);
  auto length = file->length();
  auto out = tavlo::scan_slices(*file, *length, entry, slice, whole, {});
  return out ? *out : tavlo::SliceScan{};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fmt::print(stderr, "usage: {} FILE SLICE_SIZE [REPEATS]\n", argv[0]);
    return 2;
  }
  const std::string path = argv[1];
  const uint64_t slice = std::strtoull(argv[2], nullptr, 10);
  const int repeats = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  auto info = tavlo::platform::file_info(path);
  if (!info || slice == 0) {
    fmt::print(stderr, "{}: cannot read, or slice size 0\n", path);
    return 1;
  }

  // The entry as the file's own build would publish it; the "changed" entry is a new build
  // that differs in three slices (their hashes and so the whole file's).
  tavlo::FileEntry intact{path, info->size, {}, std::nullopt, tavlo::Policy::Replace, {}, {}};
  std::vector<tavlo::Hash> hashes;
  {
    std::vector<char> buf(slice);
    auto file = tavlo::platform::File::open(path, tavlo::platform::File::Mode::Read);
    tavlo::Hasher whole;
    for (uint64_t at = 0; at < info->size;) {
      auto k = file->read_at(at, buf.data(), static_cast<size_t>(std::min<uint64_t>(slice, info->size - at)));
      if (!k || *k == 0) return 1;
      whole.update(buf.data(), *k);
      hashes.push_back(tavlo::hash_bytes(std::string_view(buf.data(), *k)));
      at += *k;
    }
    intact.hash = whole.digest();
  }
  intact.chunks.emplace(hashes);
  tavlo::FileEntry changed = intact;
  changed.hash.bytes[0] ^= 1;
  const size_t n = hashes.size();
  for (size_t i : {n / 5, n / 2, n - 1}) hashes[i].bytes[0] ^= 1;
  changed.chunks.emplace(std::move(hashes));

  struct Way {
    const char* name;
    std::function<bool()> run;  // true when it found what it should
  };
  const std::vector<Way> ways = {
      {"intact, whole-file read only (the pass without keeping slices)",
       [&] { return whole_hash(path) == intact.hash; }},
      {"intact, one read feeding both hashes", [&] { return scan(path, intact, slice, true).whole == intact.hash; }},
      {"changed, whole-file read then a second read of the slices",
       [&] { return whole_hash(path) != changed.hash && !scan(path, changed, slice, false).matched[n - 1]; }},
      {"changed, the second read alone (slices, no whole-file hash)",
       [&] { return !scan(path, changed, slice, false).matched[n - 1]; }},
      {"changed, one read feeding both hashes",
       [&] {
         auto s = scan(path, changed, slice, true);
         return s.whole != changed.hash && !s.matched[n - 1];
       }},
  };
  fmt::print("{}: {} bytes, {} slices of {} bytes, best of {}\n", path, info->size, n, slice, repeats);
  for (bool cold : {false, true}) {
    for (const Way& w : ways) {
      double best = 0;
      for (int r = 0; r < repeats; ++r) {
        if (cold)
          drop_cache(path);
        else
          whole_hash(path);  // into the page cache
        const auto start = Clock::now();
        if (!w.run()) {
          fmt::print(stderr, "{}: wrong result\n", w.name);
          return 1;
        }
        const double s = std::chrono::duration<double>(Clock::now() - start).count();
        if (r == 0 || s < best) best = s;
      }
      fmt::print("{:4}  {:62}  {:6.3f} s  {:6.0f} MB/s\n", cold ? "cold" : "warm", w.name, best,
                 static_cast<double>(info->size) / 1e6 / best);
    }
  }
  return 0;
}
