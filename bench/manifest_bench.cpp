// Parsing a large manifest: 100,000 files, most with per-slice hashes, as raw JSON and as
// the gzip object the installer downloads.
//
// Before the timing benchmarks, a memory table: each row is one parse_manifest call in a
// child process of its own (so that rows do not share a heap), reporting its time and its
// peak resident memory (VmHWM) above what the child held just before the call (the gzip
// object). Rows: the 100,000-file manifest; manifests carrying a 100 MiB array of numbers
// where nothing is kept (an unknown member, skipped; a chunk list and the file list, both
// refused at the first number); a 100 MiB chunk list of empty texts, all kept until the
// count check refuses them; and documents at the inflate limit, to show what a 32-bit
// build must have room for.
//
//   bench_manifest [--write-manifest FILE] [--no-memory] [benchmark options]
//     --write-manifest FILE  writes the 100,000-file manifest.json.gz to FILE and exits
//                            (to time `tavlo inspect FILE`)
//     --no-memory            runs the timing benchmarks only
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/manifest/manifest.h"

namespace {

constexpr uint64_t kChunk = 1 << 20;
constexpr int kFiles = 100000;
constexpr double kMiB = 1024.0 * 1024.0;

using Sink = std::function<void(std::string_view)>;

constexpr const char* kZeroHash = "b3:0000000000000000000000000000000000000000000000000000000000000000";

std::string hex_hash(std::mt19937_64& rng) {
  static const char hex[] = "0123456789abcdef";
  std::string s = "b3:";
  for (int i = 0; i < 4; ++i) {
    uint64_t v = rng();
    for (int k = 0; k < 16; ++k) s += hex[(v >> (4 * k)) & 15];
  }
  return s;
}

// A manifest of `files` files whose sizes spread evenly on a log scale from 1 KiB to
// 16 MiB; nine files in ten carry chunk hashes.
void write_manifest(int files, const Sink& out) {
  std::mt19937_64 size_rng(7);
  std::uniform_real_distribution<double> log_size(std::log(1024.0), std::log(16.0 * 1024 * 1024));
  std::vector<uint64_t> sizes(static_cast<size_t>(files));
  uint64_t total = 0;
  for (uint64_t& s : sizes) total += s = static_cast<uint64_t>(std::exp(log_size(size_rng)));
  out(fmt::format(R"({{"schema":2,"product":"Corvane","generated_at":"bench","chunk_size":{},)"
                  R"("chunk_threshold":{},"launch_target":"Corvane.exe","total_bytes":{},"file_count":{},"files":[)",
                  kChunk, 2 * kChunk, total, files));
  std::mt19937_64 rng(42);
  std::string entry;
  for (int i = 0; i < files; ++i) {
    uint64_t size = sizes[static_cast<size_t>(i)];
    entry = fmt::format(R"({}{{"path":"data/pack{:03}/asset_{:06}.bin","size":{},"hash":"{}")", i ? "," : "", i % 500,
                        i, size, hex_hash(rng));
    if (i % 10 != 9) {
      entry += R"(,"chunks":[)";
      uint32_t n = tavlo::chunk_count(size, kChunk);
      for (uint32_t c = 0; c < n; ++c) entry += (c ? ",\"" : "\"") + hex_hash(rng) + "\"";
      entry += ']';
    }
    entry += '}';
    out(entry);
  }
  out("]}");
}

// Writes at least `bytes` bytes of array elements: `elements` (one or more elements,
// separated by commas) again and again.
void write_elements(uint64_t bytes, std::string_view elements, const Sink& out) {
  std::string block(elements);
  while (block.size() < (1 << 16)) block += "," + std::string(elements);
  out(block);
  for (uint64_t written = block.size(); written < bytes; written += block.size() + 1) {
    out(",");
    out(block);
  }
}

// Deflates text as it comes into one gzip member, counting the text's size.
class GzipWriter {
 public:
  GzipWriter() { deflateInit2(&z_, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY); }
  ~GzipWriter() { deflateEnd(&z_); }
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  void write(std::string_view text) {
    in_size_ += text.size();
    pending_ += text;
    if (pending_.size() >= (1 << 20)) pump(Z_NO_FLUSH);
  }
  std::string finish() {
    pump(Z_FINISH);
    return std::move(out_);
  }
  uint64_t in_size() const { return in_size_; }

 private:
  void pump(int flush) {
    z_.next_in = reinterpret_cast<Bytef*>(pending_.data());
    z_.avail_in = static_cast<uInt>(pending_.size());
    char buf[1 << 16];
    int rc;
    do {
      z_.next_out = reinterpret_cast<Bytef*>(buf);
      z_.avail_out = sizeof buf;
      rc = deflate(&z_, flush);
      out_.append(buf, sizeof buf - z_.avail_out);
    } while (z_.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    pending_.clear();
  }

  z_stream z_{};
  std::string pending_;
  std::string out_;
  uint64_t in_size_ = 0;
};

std::string make_manifest_json() {
  std::string doc;
  write_manifest(kFiles, [&](std::string_view s) { doc += s; });
  return doc;
}

std::string gzip(const std::string& text) {
  GzipWriter w;
  w.write(text);
  return w.finish();
}

const std::string& json_doc() {
  static const std::string doc = make_manifest_json();
  return doc;
}

const std::string& gzip_doc() {
  static const std::string doc = gzip(json_doc());
  return doc;
}

// ---- memory table ----

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
uint64_t status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  size_t n = std::strlen(field);
  while (std::getline(in, line)) {
    if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':') return std::stoull(line.substr(n + 1));
  }
  return 0;
}

// Starts VmHWM over from the current resident size (Linux 4.0 and later).
bool reset_peak() {
  int fd = ::open("/proc/self/clear_refs", O_WRONLY);
  if (fd < 0) return false;
  bool ok = ::write(fd, "5", 1) == 1;
  ::close(fd);
  return ok;
}

// One row: `make` builds the gzip object in the child (its text size in json_bytes), then
// parse_manifest runs on it alone.
void memory_row(const std::string& name, const std::function<std::string(uint64_t& json_bytes)>& make) {
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid < 0) {
    std::perror("fork");
    return;
  }
  if (pid == 0) {
    uint64_t json_bytes = 0;
    std::string gz = make(json_bytes);
    malloc_trim(0);  // what the generator freed is not held as resident heap
    if (!reset_peak()) {
      std::printf("%-44s cannot reset the peak (/proc/self/clear_refs)\n", name.c_str());
      std::fflush(stdout);
      _exit(1);
    }
    uint64_t before = status_kib("VmRSS");
    auto t0 = std::chrono::steady_clock::now();
    auto m = tavlo::parse_manifest(gz);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    uint64_t peak = status_kib("VmHWM");
    std::string outcome = m ? fmt::format("accepted, {} files", m->files.size()) : m.error().text();
    if (outcome.size() > 60) outcome = outcome.substr(0, 57) + "...";
    double json_mib = static_cast<double>(json_bytes) / kMiB;
    double extra_mib = static_cast<double>(peak - before) / 1024.0;
    std::printf("%-44s %9.1f %8.1f %7.3f %10.1f %7.2f  %s\n", name.c_str(), json_mib,
                static_cast<double>(gz.size()) / kMiB, seconds, extra_mib, extra_mib / json_mib, outcome.c_str());
    std::fflush(stdout);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::printf("%-44s (child failed)\n", name.c_str());
}

// A small valid manifest whose member list gets `middle` (a "files" member or an unknown
// one followed by "files") written in.
void write_small_manifest(const Sink& out, const std::function<void(const Sink&)>& middle) {
  out(R"({"schema":2,"product":"Corvane","generated_at":"bench","chunk_size":1048576,"chunk_threshold":2097152,)"
      R"("launch_target":"Corvane.exe","total_bytes":10,"file_count":1,)");
  middle(out);
  out("}");
}

const char* const kOneFile =
    R"([{"path":"a.bin","size":10,"hash":"b3:0000000000000000000000000000000000000000000000000000000000000000"}])";

std::string streamed(uint64_t& json_bytes, const std::function<void(const Sink&)>& write) {
  GzipWriter w;
  write([&](std::string_view s) { w.write(s); });
  json_bytes = w.in_size();
  return w.finish();
}

void memory_table() {
  constexpr uint64_t k100MiB = 100ull << 20;
  // Just under the inflate limit, with room for the members around the array.
  const uint64_t at_limit = tavlo::MANIFEST_JSON_LIMIT - (1 << 20);
  std::printf("%-44s %9s %8s %7s %10s %7s  %s\n", "parse_manifest, one child process each", "JSON MiB", "gz MiB",
              "time s", "peak+ MiB", "/JSON", "outcome");
  memory_row("100,000 files with chunk hashes", [](uint64_t& json_bytes) {
    return streamed(json_bytes, [](const Sink& out) { write_manifest(kFiles, out); });
  });
  // A small manifest with `bytes` of array elements written between before and after.
  auto array_row = [](const std::string& name, std::string before, std::string_view elements, std::string after,
                      uint64_t bytes) {
    memory_row(name, [&](uint64_t& json_bytes) {
      return streamed(json_bytes, [&](const Sink& out) {
        write_small_manifest(out, [&](const Sink& o) {
          o(before);
          write_elements(bytes, elements, o);
          o(after);
        });
      });
    });
  };
  // One number every two bytes: the most values a text of that size can hold.
  const std::string_view numbers = "1,2,3,4,5,6,7,8,9,0";
  const std::string unknown = R"("padding":[)", then_files = std::string(R"(],"files":)") + kOneFile;
  const std::string chunks =
      R"("files":[{"path":"a.bin","size":10,"hash":")" + std::string(kZeroHash) + R"(","chunks":[)";
  array_row("100 MiB number array, unknown member", unknown, numbers, then_files, k100MiB);
  array_row("100 MiB number array as a chunk list", chunks, numbers, "]}]", k100MiB);
  array_row("100 MiB number array as the file list", R"("files":[)", numbers, "]", k100MiB);
  // Records are kept as they are read: chunk hashes are the most a byte of JSON can make.
  const std::string four_hashes = fmt::format(R"("{0}","{0}","{0}","{0}")", kZeroHash);
  array_row("100 MiB of chunk hashes (kept)", chunks, four_hashes, "]}]", k100MiB);
  array_row("inflate limit: number array, unknown member", unknown, numbers, then_files, at_limit);
  // The same mix of files as the first row, as many as fit under the limit.
  memory_row("inflate limit: files with chunk hashes", [&](uint64_t& json_bytes) {
    static const uint64_t per_file = json_doc().size() / kFiles + 1;
    return streamed(json_bytes, [&](const Sink& out) { write_manifest(static_cast<int>(at_limit / per_file), out); });
  });
  std::printf("\n");
}

// ---- timing ----

void BM_ParseManifestJson(benchmark::State& state) {
  const std::string& doc = json_doc();
  for (auto _ : state) {
    auto m = tavlo::parse_manifest_json(doc);
    if (!m) state.SkipWithError(m.error().text().c_str());
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
  state.counters["json_MB"] = static_cast<double>(doc.size()) / 1e6;
}
BENCHMARK(BM_ParseManifestJson)->Unit(benchmark::kMillisecond);

void BM_ParseManifestGzip(benchmark::State& state) {
  const std::string& doc = gzip_doc();
  for (auto _ : state) {
    auto m = tavlo::parse_manifest(doc);
    if (!m) state.SkipWithError(m.error().text().c_str());
    benchmark::DoNotOptimize(m);
  }
  state.counters["gzip_MB"] = static_cast<double>(doc.size()) / 1e6;
  state.counters["json_MB"] = static_cast<double>(json_doc().size()) / 1e6;
}
BENCHMARK(BM_ParseManifestGzip)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  bool memory = true;
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--write-manifest" && i + 1 < argc) {
      std::ofstream(argv[++i], std::ios::binary) << gzip_doc();
      return 0;
    }
    if (a == "--no-memory")
      memory = false;
    else
      rest.push_back(argv[i]);
  }
  if (memory) memory_table();
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
