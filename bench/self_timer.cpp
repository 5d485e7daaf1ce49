#include "self_timer.h"

#include <algorithm>
#include <chrono>

namespace plx::bench {
namespace {

using Clock = std::chrono::steady_clock;

// Written after each batch, so that no run's result is dead.
volatile uint64_t sink;

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

}  // namespace

SelfTimer::SelfTimer(int repetitions, double batchSeconds)
    : repetitions_(repetitions), batchSeconds_(batchSeconds) {}

double SelfTimer::TimeBatch(const std::function<uint64_t()>& workload, uint64_t runs) {
  uint64_t results = 0;
  const Clock::time_point start = Clock::now();
  for (uint64_t i = 0; i < runs; ++i) results += workload();
  const Clock::duration elapsed = Clock::now() - start;
  sink = results;
  return std::chrono::duration<double, std::nano>(elapsed).count() / static_cast<double>(runs);
}

uint64_t SelfTimer::RunsPerBatch(const std::function<uint64_t()>& workload) const {
  // Doubling until a batch lasts a tenth of the aim, then scaled to it.
  const double aim = batchSeconds_ * 1e9;
  for (uint64_t runs = 1;; runs *= 2) {
    const double total = TimeBatch(workload, runs) * static_cast<double>(runs);
    if (total >= aim / 10) return std::max<uint64_t>(1, static_cast<uint64_t>(runs * aim / total));
  }
}

std::vector<double> SelfTimer::MedianNanoseconds(
    const std::vector<std::function<uint64_t()>>& workloads) {
  std::vector<uint64_t> runs;
  for (const auto& workload : workloads) runs.push_back(RunsPerBatch(workload));
  std::vector<std::vector<double>> samples(workloads.size());
  for (int r = 0; r < repetitions_; ++r)
    for (size_t w = 0; w < workloads.size(); ++w)
      samples[w].push_back(TimeBatch(workloads[w], runs[w]));
  std::vector<double> medians;
  for (const auto& s : samples) medians.push_back(Median(s));
  return medians;
}

}  // namespace plx::bench
