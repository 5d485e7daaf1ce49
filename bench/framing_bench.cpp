// Framing and CRC of diagnostic packets, 4 KiB payloads: each fast path is
// measured beside its byte-at-a-time baseline in the same run, so that the
// ratio of the two tells more than either figure (the figures vary between
// machines). framing_ratios prints the ratios themselves.
//
//   framing_bench --benchmark_filter=crc
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>

#include "framing_figures.h"

namespace {

std::string BenchmarkName(const std::string& figure, const std::string& path) {
  std::string name = figure + "/" + path;
  std::replace(name.begin(), name.end(), ' ', '_');
  return name;
}

void Register(const std::string& name, const plx::bench::Candidate& candidate) {
  benchmark::RegisterBenchmark(name.c_str(), [candidate](benchmark::State& state) {
    if (!candidate.available) {
      state.SkipWithError("not on this processor or OS");
      return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(candidate.run());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * plx::bench::kPayloadSize));
  });
}

}  // namespace

int main(int argc, char** argv) {
  for (const auto& figure : plx::bench::FramingFigures()) {
    Register(BenchmarkName(figure.name, figure.baseline.name + " baseline"), figure.baseline);
    for (const auto& candidate : figure.candidates)
      Register(BenchmarkName(figure.name, candidate.name), candidate);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
