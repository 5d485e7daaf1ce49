// The size and the seed of a stress run, from the environment or the command
// line: PLX_STRESS_PROFILE=short|long (or --stress-profile=), PLX_STRESS_SEED
// (or --stress-seed=) to replay a run's choices, and PLX_STRESS_PHONES,
// PLX_STRESS_CYCLES, PLX_STRESS_CYCLE_MS to change one count.
#pragma once

#include <cstdint>
#include <string>

namespace plx::stress {

struct StressProfile {
  std::string name = "short";
  uint64_t seed = 0;
  int phones = 104;    // physical phones on the station's shelf
  int cycles = 3;      // starts and stops of the library
  int cycleMs = 1500;  // how long the station runs between a start and its stop
  int hostThreads = 8;
  int stallLimitMs = 45000;  // a call or lab action in flight this long is a hang
  int runLimitMs = 100000;   // the whole run
  int settleMs = 15000;      // how long the drain waits for removals and the "gc" thread

  // Reads the environment, then the arguments that the test binary was given.
  static StressProfile Load();
  std::string Describe() const;
};

// The arguments left after gtest took its own (set by main).
void SetStressArguments(int argc, char** argv);

}  // namespace plx::stress
