// The framing and CRC figures, self-timed: each fast path's time for one
// 4 KiB payload beside its byte-at-a-time baseline measured in the same run
// (in turns with it), and their ratio. Builds wherever the library does; on
// Windows it is the framing benchmark (tools/bench.sh framing-win32).
//
//   framing_ratios [repetitions]      (default 9; each figure is the median)
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "framing_figures.h"
#include "self_timer.h"

namespace {

constexpr int kDefaultRepetitions = 9;
constexpr double kBatchSeconds = 0.02;

void Report(const plx::bench::FramingFigure& figure, plx::bench::SelfTimer& timer) {
  std::vector<plx::bench::Workload> workloads{figure.baseline.run};
  std::vector<const plx::bench::Candidate*> timed;
  for (const auto& candidate : figure.candidates) {
    if (!candidate.available) {
      std::printf("%-18s %-20s %10s   (not on this processor or OS)\n", figure.name.c_str(),
                  candidate.name.c_str(), "-");
      continue;
    }
    workloads.push_back(candidate.run);
    timed.push_back(&candidate);
  }
  const std::vector<double> ns = timer.MedianNanoseconds(workloads);
  std::printf("%-18s %-20s %10.0f   baseline\n", figure.name.c_str(), figure.baseline.name.c_str(),
              ns[0]);
  for (size_t i = 0; i < timed.size(); ++i)
    std::printf("%-18s %-20s %10.0f %10.0f %7.1fx\n", figure.name.c_str(), timed[i]->name.c_str(),
                ns[i + 1], ns[0], ns[0] / ns[i + 1]);
}

}  // namespace

int main(int argc, char** argv) {
  const int repetitions = argc > 1 ? std::atoi(argv[1]) : kDefaultRepetitions;
  if (repetitions < 1) {
    std::fprintf(stderr, "usage: framing_ratios [repetitions]\n");
    return 2;
  }
  std::printf("%zu-byte payloads, %zu-bit build, median of %d batches; fast paths allowed:%s\n",
              plx::bench::kPayloadSize, sizeof(void*) * 8, repetitions,
              plx::bench::CpuSummary().c_str());
  std::printf("%-18s %-20s %10s %10s %8s\n", "figure", "path", "ns", "baseline", "ratio");
  plx::bench::SelfTimer timer(repetitions, kBatchSeconds);
  for (const auto& figure : plx::bench::FramingFigures()) Report(figure, timer);
  return 0;
}
