// GetTickCount64 where the system lacks it: the 32-bit tick widened by its
// wraps, and ticks read on threads that lost a race to a newer one.
#include "os/win32/wide_tick_count.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <vector>

namespace plx::os::win32 {
namespace {

constexpr uint64_t kWrap = uint64_t{1} << 32;

struct Step {
  const char* what;
  uint32_t tick;
  uint64_t widened;
};

TEST(WideTickCountTest, CountsWrapsAndKeepsLateReadingsInTheirOwnLap) {
  const std::vector<Step> steps = {
      {"first tick", 0xFFFFFF00u, 0xFFFFFF00u},
      {"a tick on", 0xFFFFFFF0u, 0xFFFFFFF0u},
      {"after the wrap", 0x00000010u, kWrap + 0x10u},
      {"read before the wrap, late", 0xFFFFFFF8u, 0xFFFFFFF8u},
      {"read before the latest, late", 0x00000008u, kWrap + 0x08u},
      {"on in the second lap", 0x7FFFFFFFu, kWrap + 0x7FFFFFFFu},
      {"past the half", 0x80000010u, kWrap + 0x80000010u},
      {"the second wrap", 0x00000005u, 2 * kWrap + 0x05u},
  };
  std::atomic<uint64_t> state{0};
  for (const Step& step : steps) {
    EXPECT_EQ(WideTickCount::Widen(state, step.tick), step.widened) << step.what;
  }
}

// Through kernel32's own entry: the import slot of this program may be the
// library's.
TEST(WideTickCountTest, NowFollowsTheSystemsTick) {
  using TickCount64 = ULONGLONG(WINAPI*)();
  const auto system = reinterpret_cast<TickCount64>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleA("kernel32.dll"), "GetTickCount64")));
  ASSERT_NE(system, nullptr);
  const ULONGLONG before = system();
  const ULONGLONG now = WideTickCount::Now();
  const ULONGLONG after = system();
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

}  // namespace
}  // namespace plx::os::win32
