// engine_bench generate DIR
//     Writes the content set below DIR: 4 files of 224 MiB and 2,000 files of 4 to 124 KiB
//     (1 GiB in all), pseudo-random bytes.
// engine_bench run --base URL --content DIR --out DIR [--workers N] [--runs N] [--slice BYTES]
//                  [--aria2c PROGRAM]
//     Builds the manifest of DIR (large files with chunk hashes, small ones without), then per
//     run installs base/... into an empty OUT/tavlo with one engine run of N workers, and
//     fetches the same files into an empty OUT/aria2c with `aria2c -j N`. Each contender runs
//     in a child process, so its wall time, CPU seconds (user + system) and peak resident
//     memory are its own; nginx's share is in neither. aria2c checks no hash.
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/engine/coordinator.h"
#include "core/hash/hash.h"
#include "core/planner/planner.h"
#include "core/platform/platform.h"

namespace {

using namespace tavlo;
namespace fs = std::filesystem;

constexpr int LARGE_FILES = 4;
constexpr uint64_t LARGE_SIZE = 224ull << 20;
constexpr int SMALL_FILES = 2000;

struct Args {
  std::string base, content, out, aria2c = "aria2c";
  uint32_t workers = 16;
  int runs = 1;
  uint64_t slice = 4ull << 20;
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "engine_bench: %s\nusage: engine_bench generate DIR\n"
               "       engine_bench run --base URL --content DIR --out DIR [--workers N] [--runs N] "
               "[--slice BYTES] [--aria2c PROGRAM]\n",
               why);
  std::exit(2);
}

Args parse(int argc, char** argv) {
  Args a;
  for (int i = 2; i < argc; ++i) {
    std::string k = argv[i];
    if (i + 1 >= argc) usage(("missing value after " + k).c_str());
    std::string v = argv[++i];
    if (k == "--base")
      a.base = v;
    else if (k == "--content")
      a.content = v;
    else if (k == "--out")
      a.out = v;
    else if (k == "--aria2c")
      a.aria2c = v;
    else if (k == "--workers")
      a.workers = static_cast<uint32_t>(std::stoul(v));
    else if (k == "--runs")
      a.runs = std::stoi(v);
    else if (k == "--slice")
      a.slice = std::stoull(v);
    else
      usage(("unknown option " + k).c_str());
  }
  if (a.base.empty() || a.content.empty() || a.out.empty()) usage("missing option");
  return a;
}

void write_random(const fs::path& p, uint64_t size, uint64_t seed) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  std::vector<uint64_t> block(1 << 16);
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (uint64_t left = size; left > 0;) {
    for (auto& w : block) {  // xorshift64*
      x ^= x >> 12, x ^= x << 25, x ^= x >> 27;
      w = x * 0x2545F4914F6CDD1Dull;
    }
    const uint64_t n = std::min<uint64_t>(left, block.size() * 8);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    left -= n;
  }
}

int generate(const std::string& dir) {
  for (int i = 0; i < LARGE_FILES; ++i)
    write_random(fs::path(dir) / "large" / fmt::format("pak{}.bin", i), LARGE_SIZE, i + 1);
  for (int i = 0; i < SMALL_FILES; ++i)
    write_random(fs::path(dir) / "small" / fmt::format("d{}", i % 20) / fmt::format("f{}.dat", i),
                 4096 + (static_cast<uint64_t>(i) * 7919 % 121) * 1024, 1000 + i);
  return 0;
}

std::string read_all(const fs::path& p) {
  auto bytes = platform::read_file(p.string());
  if (!bytes) usage(("cannot read " + p.string()).c_str());
  return std::move(bytes).value();
}

Manifest manifest_of(const Args& a) {
  Manifest m;
  m.schema = 2;
  m.generated_at = "bench";
  m.chunk_size = a.slice;
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(a.content))
    if (e.is_regular_file()) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  for (const auto& p : files) {
    const std::string bytes = read_all(p);
    FileEntry e;
    e.path = fs::relative(p, a.content).generic_string();
    e.size = bytes.size();
    e.hash = hash_bytes(bytes);
    if (e.size > a.slice) {
      std::vector<Hash> chunks;
      for (uint32_t i = 0; i < chunk_count(e.size, a.slice); ++i) {
        ByteRange r = slice_range(i, a.slice, e.size);
        chunks.push_back(hash_bytes(std::string_view(bytes).substr(r.start, r.length())));
      }
      e.chunks.emplace(std::move(chunks));
    }
    m.total_bytes += e.size;
    m.files.push_back(std::move(e));
  }
  m.file_count = static_cast<uint32_t>(m.files.size());
  return m;
}

struct Measure {
  double wall = 0, cpu = 0;
  long peak_kib = 0;
  int status = 0;
};

// Runs body in a child process and measures it.
template <class F>
Measure in_child(F body) {
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  Measure m;
  m.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  m.cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
          static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  m.peak_kib = ru.ru_maxrss;
  m.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return m;
}

int install(const Manifest& m, const Args& a, const std::string& dir) {
  Plan plan = plan_downloads(m, new_state(m.generated_at), local_probe(dir));
  EngineHandle h = start_engine(EngineInput{std::move(plan), a.base, dir, a.workers, new_state(m.generated_at)});
  EngineEvent e;
  bool finished = false;
  for (;;) {
    auto s = h.events.try_recv(e);
    if (s == EventReceiver::Status::Closed) break;
    if (s == EventReceiver::Status::Empty) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the window's drain period
      continue;
    }
    if (std::holds_alternative<event::Finished>(e)) finished = true;
    if (auto* f = std::get_if<event::FileFailed>(&e))
      std::fprintf(stderr, "failed: %s: %s\n", f->path.c_str(), f->error.c_str());
    if (auto* f = std::get_if<event::Fatal>(&e)) std::fprintf(stderr, "fatal: %s\n", f->message.c_str());
  }
  return finished ? 0 : 1;
}

int aria2c(const Manifest& m, const Args& a, const std::string& dir) {
  const std::string list = dir + ".list";
  {
    std::ofstream out(list);
    for (const auto& e : m.files) out << a.base << "/" << e.path << "\n  out=" << e.path << "\n";
  }
  const std::string j = std::to_string(a.workers);
  execlp(a.aria2c.c_str(), a.aria2c.c_str(), "-i", list.c_str(), "-d", dir.c_str(), "-j", j.c_str(), "-x", "1",
         "--file-allocation=none", "--quiet=true", "--auto-file-renaming=false", "--allow-overwrite=true",
         static_cast<char*>(nullptr));
  return 127;
}

void report(const char* who, const Measure& m, uint64_t bytes) {
  std::printf("%-8s wall %7.2f s  %8.1f MB/s  cpu %7.2f s  peak %7.1f MiB  status %d\n", who, m.wall,
              static_cast<double>(bytes) / 1e6 / m.wall, m.cpu, static_cast<double>(m.peak_kib) / 1024.0, m.status);
}

int run(const Args& a) {
  const Manifest m = manifest_of(a);
  std::printf("content: %zu files, %.1f MiB, slice %llu bytes, %u workers\n", m.files.size(),
              static_cast<double>(m.total_bytes) / 1048576.0, static_cast<unsigned long long>(a.slice), a.workers);
  std::fflush(stdout);
  int bad = 0;
  for (int r = 0; r < a.runs; ++r) {
    const std::string ours = a.out + "/tavlo", theirs = a.out + "/aria2c";
    fs::remove_all(ours);
    fs::create_directories(ours);
    Measure t = in_child([&] { return install(m, a, ours); });
    report("tavlo", t, m.total_bytes);
    fs::remove_all(ours);
    fs::remove_all(theirs);
    fs::create_directories(theirs);
    Measure x = in_child([&] { return aria2c(m, a, theirs); });
    report("aria2c", x, m.total_bytes);
    fs::remove_all(theirs);
    std::fflush(stdout);
    bad |= t.status | x.status;
  }
  return bad ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) usage("missing command");
  const std::string cmd = argv[1];
  if (cmd == "generate") {
    if (argc != 3) usage("generate takes one folder");
    return generate(argv[2]);
  }
  if (cmd == "run") return run(parse(argc, argv));
  usage("unknown command");
}
