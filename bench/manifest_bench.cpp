// Parsing a large manifest: 100,000 files, most with per-slice hashes, as raw JSON and as
// the gzip object the installer downloads.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <zlib.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>

#include "manifest/manifest.h"

namespace {

constexpr uint64_t kChunk = 1 << 20;
constexpr int kFiles = 100000;

std::string hex_hash(std::mt19937_64& rng) {
  static const char hex[] = "0123456789abcdef";
  std::string s = "b3:";
  for (int i = 0; i < 4; ++i) {
    uint64_t v = rng();
    for (int k = 0; k < 16; ++k) s += hex[(v >> (4 * k)) & 15];
  }
  return s;
}

// File sizes spread evenly on a log scale from 1 KiB to 16 MiB; nine files in ten carry
// chunk hashes.
std::string make_manifest_json() {
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> log_size(std::log(1024.0), std::log(16.0 * 1024 * 1024));
  std::string files;
  uint64_t total = 0;
  for (int i = 0; i < kFiles; ++i) {
    uint64_t size = static_cast<uint64_t>(std::exp(log_size(rng)));
    total += size;
    if (i) files += ',';
    files += fmt::format(R"({{"path":"data/pack{:03}/asset_{:06}.bin","size":{},"hash":"{}")", i % 500, i, size,
                         hex_hash(rng));
    if (i % 10 != 9) {
      files += R"(,"chunks":[)";
      uint32_t n = tavlo::chunk_count(size, kChunk);
      for (uint32_t c = 0; c < n; ++c) files += (c ? ",\"" : "\"") + hex_hash(rng) + "\"";
      files += ']';
    }
    files += '}';
  }
  return fmt::format(R"({{"schema":2,"product":"Corvane","generated_at":"bench","chunk_size":{},)"
                     R"("chunk_threshold":{},"launch_target":"Corvane.exe","total_bytes":{},"file_count":{},)"
                     R"("files":[{}]}})",
                     kChunk, 2 * kChunk, total, kFiles, files);
}

std::string gzip(const std::string& text) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, static_cast<uLong>(text.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

const std::string& json_doc() {
  static const std::string doc = make_manifest_json();
  return doc;
}

const std::string& gzip_doc() {
  static const std::string doc = gzip(json_doc());
  return doc;
}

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

BENCHMARK_MAIN();
