#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "os/port.h"
#include "window_test_support.h"

namespace plx::os {
namespace {

using testing::EventuallyTrue;
using testing::kInfinite;

struct ResetCase {
  const char* name;
  bool manualReset;
  bool initialState;
  WaitResult firstWait;
  WaitResult secondWait;
};

void PrintTo(const ResetCase& c, std::ostream* out) { *out << c.name; }

class EventResetTest : public ::testing::TestWithParam<ResetCase> {};

TEST_P(EventResetTest, WaitsFollowTheResetRule) {
  const ResetCase& c = GetParam();
  UniqueEvent event(CreateEvent(c.manualReset, c.initialState));
  ASSERT_TRUE(event);
  EXPECT_EQ(WaitForEvent(event.get(), 0), c.firstWait);
  EXPECT_EQ(WaitForEvent(event.get(), 0), c.secondWait);
  ASSERT_TRUE(SetEvent(event.get()));
  ASSERT_TRUE(ResetEvent(event.get()));
  EXPECT_EQ(WaitForEvent(event.get(), 10), WaitResult::kTimeout);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EventResetTest,
    ::testing::Values(
        ResetCase{"ManualSet", true, true, WaitResult::kSignaled, WaitResult::kSignaled},
        ResetCase{"ManualClear", true, false, WaitResult::kTimeout, WaitResult::kTimeout},
        ResetCase{"AutoSet", false, true, WaitResult::kSignaled, WaitResult::kTimeout},
        ResetCase{"AutoClear", false, false, WaitResult::kTimeout, WaitResult::kTimeout}),
    [](const auto& info) { return std::string(info.param.name); });

void StartWaiters(EventHandle event, std::atomic<int>& released, std::vector<std::thread>& threads,
                  int count) {
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([event, &released] {
      if (WaitForEvent(event, kInfinite) == WaitResult::kSignaled) ++released;
    });
  }
}

TEST(EventTest, AutomaticResetReleasesOneWaiterPerSet) {
  UniqueEvent event(CreateEvent(false, false));
  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  StartWaiters(event.get(), released, waiters, 2);
  SetEvent(event.get());
  ASSERT_TRUE(EventuallyTrue([&] { return released == 1; }));
  EXPECT_EQ(WaitForEvent(event.get(), 0), WaitResult::kTimeout);  // reset by the release
  SetEvent(event.get());
  for (auto& waiter : waiters) waiter.join();
  EXPECT_EQ(released, 2);
}

TEST(EventTest, ManualResetReleasesEveryWaiter) {
  UniqueEvent event(CreateEvent(true, false));
  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  StartWaiters(event.get(), released, waiters, 3);
  SetEvent(event.get());
  for (auto& waiter : waiters) waiter.join();
  EXPECT_EQ(released, 3);
  EXPECT_EQ(WaitForEvent(event.get(), 0), WaitResult::kSignaled);
}

TEST(EventTest, NullEventFails) {
  EXPECT_FALSE(SetEvent(nullptr));
  EXPECT_FALSE(ResetEvent(nullptr));
  EXPECT_EQ(WaitForEvent(nullptr, 0), WaitResult::kFailed);
}

}  // namespace
}  // namespace plx::os
