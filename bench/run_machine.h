// What a benchmark run reports of the machine it ran on.
#pragma once

#include <sched.h>

#include <algorithm>
#include <fstream>
#include <thread>

namespace plx::bench {

// The machine's load over the last minute, as the run began.
inline double LoadNow() {
  double load = 0;
  std::ifstream("/proc/loadavg") >> load;
  return load;
}

// The cores this run may use: its affinity mask, which taskset narrows (the
// hardware's thread count does not).
inline int RunCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) {
    return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  }
  return std::max(1, CPU_COUNT(&set));
}

}  // namespace plx::bench
