// A small timer for benchmarks that cannot use Google Benchmark (it has no
// package for the Windows cross build): the time of one run of a workload,
// from batches long enough for any clock, taken in turns with the other
// workloads of the same figure so that a busy machine slows them alike.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace plx::bench {

class SelfTimer {
 public:
  // `repetitions` batches of each workload, each batch at least `batchSeconds` long.
  SelfTimer(int repetitions, double batchSeconds);

  // The median time of one run, in nanoseconds, of each workload, in their order.
  std::vector<double> MedianNanoseconds(const std::vector<std::function<uint64_t()>>& workloads);

 private:
  // Runs per batch so that a batch lasts `batchSeconds_`.
  uint64_t RunsPerBatch(const std::function<uint64_t()>& workload) const;
  // Nanoseconds per run over one batch of `runs`.
  static double TimeBatch(const std::function<uint64_t()>& workload, uint64_t runs);

  int repetitions_;
  double batchSeconds_;
};

}  // namespace plx::bench
