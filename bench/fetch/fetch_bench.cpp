// fetch_bench --base URL --object PATH --source FILE --out DIR [--slice BYTES] [--runs N] [--curl PROGRAM]
//
// Fetches the object at base/PATH (a copy of FILE, which gives the chunk hashes) into DIR
// twice per run: with one Fetcher through download_file, every slice ranged, hashed, written
// and flushed; and with curl alone, one request into one file. Prints the throughput and the
// CPU seconds (user + system) of each; nginx's own CPU time is in neither. Since curl leaves
// its file in the page cache, the time to flush that file afterwards is shown too: curl +
// flush holds the same bytes on disk as download_file does.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/download/download.h"
#include "core/hash/hash.h"
#include "core/net/fetcher.h"

namespace {

using namespace tavlo;
namespace fs = std::filesystem;

struct Args {
  std::string base, object, source, out, curl = "curl";
  uint64_t slice = 4 * 1024 * 1024;
  int runs = 3;
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "fetch_bench: %s\nusage: fetch_bench --base URL --object PATH --source FILE --out DIR "
               "[--slice BYTES] [--runs N] [--curl PROGRAM]\n",
               why);
  std::exit(2);
}

Args parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    std::string k = argv[i];
    if (i + 1 >= argc) usage(("missing value after " + k).c_str());
    std::string v = argv[++i];
    if (k == "--base")
      a.base = v;
    else if (k == "--object")
      a.object = v;
    else if (k == "--source")
      a.source = v;
    else if (k == "--out")
      a.out = v;
    else if (k == "--curl")
      a.curl = v;
    else if (k == "--slice")
      a.slice = std::stoull(v);
    else if (k == "--runs")
      a.runs = std::stoi(v);
    else
      usage(("unknown option " + k).c_str());
  }
  if (a.base.empty() || a.object.empty() || a.source.empty() || a.out.empty()) usage("missing option");
  return a;
}

double cpu_seconds(int who) {
  rusage u{};
  getrusage(who, &u);
  auto s = [](timeval t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

struct Sample {
  double seconds, cpu;
  double flush_seconds = 0;  // curl: flushing its file afterwards
};

FileEntry describe(const Args& a, uint64_t size) {
  FileEntry e;
  e.path = a.object;
  e.size = size;
  auto file = platform::File::open(a.source, platform::File::Mode::Read);
  if (!file) usage(("cannot open " + a.source + ": " + file.error().text()).c_str());
  std::vector<char> buf(a.slice);
  Hasher whole;
  std::vector<Hash> chunks;
  for (uint32_t i = 0; i < chunk_count(size, a.slice); ++i) {
    ByteRange r = slice_range(i, a.slice, size);
    auto n = file->read_at(r.start, buf.data(), r.length());
    if (!n || *n != r.length()) usage("short read of the source");
    chunks.push_back(hash_bytes(std::string_view(buf.data(), r.length())));
    whole.update(buf.data(), r.length());
  }
  e.hash = whole.digest();
  e.chunks.emplace(std::move(chunks));
  return e;
}

Sample run_ours(const Args& a, const FileEntry& e) {
  std::vector<uint32_t> slices(chunk_count(e.size, a.slice));
  for (uint32_t i = 0; i < slices.size(); ++i) slices[i] = i;
  TransferStats stats;
  double c0 = cpu_seconds(RUSAGE_SELF), t0 = now();
  Fetcher f(a.base);
  SliceFlusher flusher;  // as a worker has
  TransferOptions options;
  options.flusher = &flusher;
  auto r = download_file(
      f, paths_in(a.out, e), e, a.slice, slices, [](uint64_t) {}, [](uint32_t) {}, stats, options);
  Sample s{now() - t0, cpu_seconds(RUSAGE_SELF) - c0};
  if (!r.is_complete()) usage(("download_file failed: " + r.text()).c_str());
  std::printf("  tavlo: requests %llu, read %.2f s, write %.2f s, flush %.2f s (%llu flushes)\n",
              static_cast<unsigned long long>(stats.requests.load()), stats.read_ns.load() / 1e9,
              stats.write_ns.load() / 1e9, stats.flush_ns.load() / 1e9,
              static_cast<unsigned long long>(stats.flushes.load()));
  return s;
}

Sample run_curl(const Args& a, const std::string& url, const std::string& out) {
  double c0 = cpu_seconds(RUSAGE_CHILDREN), t0 = now();
  pid_t pid = fork();
  if (pid == 0) {
    execlp(a.curl.c_str(), a.curl.c_str(), "--silent", "--show-error", "--fail", "--noproxy", "*", "--cacert",
           std::getenv("TAVLO_TEST_CA_FILE") ? std::getenv("TAVLO_TEST_CA_FILE") : "/dev/null", "--output", out.c_str(),
           url.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  Sample s{now() - t0, cpu_seconds(RUSAGE_CHILDREN) - c0};
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) usage("curl failed");
  double f0 = now();
  auto file = platform::File::open(out, platform::File::Mode::ReadWriteCreate);
  if (!file || !file->flush()) usage("cannot flush curl's file");
  s.flush_seconds = now() - f0;
  return s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  Args a = parse(argc, argv);
  uint64_t size = fs::file_size(a.source);
  std::printf("hashing %s for its chunk hashes (%llu bytes, %llu-byte slices)...\n", a.source.c_str(),
              static_cast<unsigned long long>(size), static_cast<unsigned long long>(a.slice));
  FileEntry e = describe(a, size);
  Fetcher naming(a.base);
  const std::string url = naming.url_for(a.object);
  const std::string ours_path = local_path(a.out, a.object), curl_path = a.out + "/curl.bin";
  fs::create_directories(a.out);

  std::vector<double> ours_mb, ours_cpu, curl_mb, curl_cpu, curl_sync_mb;
  const double mib = static_cast<double>(size) / (1024.0 * 1024.0);
  for (int run = 1; run <= a.runs; ++run) {
    std::printf("run %d of %d\n", run, a.runs);
    fs::remove(ours_path);
    Sample o = run_ours(a, e);
    fs::remove(ours_path);
    fs::remove(curl_path);
    Sample c = run_curl(a, url, curl_path);
    fs::remove(curl_path);
    std::printf("  tavlo %.1f MiB/s, %.2f CPU s | curl %.1f MiB/s, %.2f CPU s | curl + flush %.1f MiB/s\n",
                mib / o.seconds, o.cpu, mib / c.seconds, c.cpu, mib / (c.seconds + c.flush_seconds));
    ours_mb.push_back(mib / o.seconds);
    ours_cpu.push_back(o.cpu);
    curl_mb.push_back(mib / c.seconds);
    curl_cpu.push_back(c.cpu);
    curl_sync_mb.push_back(mib / (c.seconds + c.flush_seconds));
  }
  double om = median(ours_mb), cm = median(curl_mb);
  std::printf("median of %d runs, %s\n", a.runs, url.c_str());
  std::printf("  tavlo (one Fetcher, ranged slices, hash + write + flush): %8.1f MiB/s  %6.2f CPU s\n", om,
              median(ours_cpu));
  std::printf("  curl (one request, write only):                           %8.1f MiB/s  %6.2f CPU s\n", cm,
              median(curl_cpu));
  std::printf("  curl, then its file flushed to disk:                      %8.1f MiB/s\n", median(curl_sync_mb));
  std::printf("  tavlo / curl throughput: %.1f%%; tavlo / (curl + flush): %.1f%%\n", 100.0 * om / cm,
              100.0 * om / median(curl_sync_mb));
  return 0;
}
