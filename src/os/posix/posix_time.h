// Time-out arithmetic shared by the waits of the POSIX port.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace plx::os::posix {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kInfinite = 0xFFFFFFFF;  // INFINITE: wait without a time-out

// The moment a wait of `ms` milliseconds started now gives up; none for INFINITE.
inline std::optional<Clock::time_point> DeadlineAfter(uint32_t ms) {
  if (ms == kInfinite) return std::nullopt;
  return Clock::now() + std::chrono::milliseconds(ms);
}

}  // namespace plx::os::posix
