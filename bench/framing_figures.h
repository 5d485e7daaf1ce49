// The framing and CRC figures on 4 KiB payloads: each fast path beside the
// byte-at-a-time baseline that it is measured against in the same run. Both
// the Google Benchmark program and the self-timed one (which also builds for
// Windows, where Google Benchmark is not packaged) run these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace plx::bench {

inline constexpr size_t kPayloadSize = 4096;

// One run of an operation on its prepared payload. What it returns keeps the
// work from being optimised away.
using Workload = std::function<uint64_t()>;

struct Candidate {
  std::string name;
  bool available;  // whether this processor and OS run the path
  Workload run;
};

struct FramingFigure {
  std::string name;  // the operation and the payload's content
  Candidate baseline;
  std::vector<Candidate> candidates;
};

std::vector<FramingFigure> FramingFigures();

// The vector extensions that this processor and OS allow the fast paths.
std::string CpuSummary();

}  // namespace plx::bench
