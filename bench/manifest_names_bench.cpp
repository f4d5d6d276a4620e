// validate_manifest on 100,000 entries named the way a Vietnamese build names them (upper and
// lower case, diacritics, shared folders): the per-name Windows checks and the search for
// entries that Windows would keep as one file (case folding, then sorting the folded paths).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "core/manifest/manifest.h"

namespace {

tavlo::Manifest make_manifest(int files) {
  tavlo::Manifest m;
  m.schema = 2;
  m.chunk_size = 1 << 20;
  m.launch_target = "Corvane.exe";
  for (int i = 0; i < files; ++i)
    m.files.push_back({fmt::format("Dữ Liệu/Gói {:03}/Tài_Nguyên_{:06}.bin", i % 500, i),
                       1,
                       "b3:",
                       std::nullopt,
                       tavlo::Policy::Replace,
                       {},
                       {}});
  return m;
}

void BM_ValidateManifestNames(benchmark::State& state) {
  const tavlo::Manifest m = make_manifest(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto e = tavlo::validate_manifest(m);
    if (!e) state.SkipWithError(e.error().text().c_str());
    benchmark::DoNotOptimize(e);
  }
  state.counters["files"] = static_cast<double>(m.files.size());
}
BENCHMARK(BM_ValidateManifestNames)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
