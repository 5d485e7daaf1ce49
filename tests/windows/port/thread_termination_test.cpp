// TerminateThread on Windows really stops the thread, and the system cleans
// up after it: messages to its windows no longer wait for it.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "os/port.h"

namespace plx::os {
namespace {

constexpr uint32_t kExitCode = 77;
constexpr uint32_t kWaitMs = 10000;
constexpr uint32_t kPauseMs = 50;

struct Counter {
  std::atomic<uint32_t> ticks{0};
  UniqueEvent running{CreateEvent(true, false)};
};

uint32_t CountForever(void* argument) {
  auto* counter = static_cast<Counter*>(argument);
  SetEvent(counter->running.get());
  for (;;) {
    ++counter->ticks;
    Sleep(1);
  }
}

// Owns a window that it never pumps, then waits forever.
struct SilentOwner {
  WindowHandle window = 0;
  UniqueEvent created{CreateEvent(true, false)};
  UniqueEvent never{CreateEvent(true, false)};
};

uint32_t OwnWindowSilently(void* argument) {
  auto* owner = static_cast<SilentOwner*>(argument);
  owner->window = CreateHiddenWindow(nullptr);
  SetEvent(owner->created.get());
  WaitForEvent(owner->never.get(), 0xFFFFFFFF);
  return 0;
}

UniqueThread StartSilentOwner(SilentOwner* owner) {
  UniqueThread thread(StartThread(&OwnWindowSilently, owner, nullptr));
  EXPECT_TRUE(thread);
  EXPECT_EQ(WaitForEvent(owner->created.get(), kWaitMs), WaitResult::kSignaled);
  EXPECT_NE(owner->window, 0u);
  return thread;
}

TEST(ThreadTerminationTest, TerminatedThreadRunsNoFurther) {
  Counter counter;
  UniqueThread thread(StartThread(&CountForever, &counter, nullptr));
  ASSERT_TRUE(thread);
  ASSERT_EQ(WaitForEvent(counter.running.get(), kWaitMs), WaitResult::kSignaled);

  ASSERT_TRUE(TerminateThread(thread.get(), kExitCode));
  ASSERT_EQ(WaitForThread(thread.get(), kWaitMs), WaitResult::kSignaled);
  const uint32_t ticks = counter.ticks;
  Sleep(kPauseMs);
  EXPECT_EQ(counter.ticks, ticks);

  uint32_t code = 0;
  ASSERT_TRUE(GetThreadExitCode(thread.get(), &code));
  EXPECT_EQ(code, kExitCode);
}

// Windows destroys them with the thread; Wine keeps the handles, but their
// queue is gone. Either way sends come back with 0 at once and posts fail.
TEST(ThreadTerminationTest, SendToWindowOfTerminatedThreadGetsZero) {
  SilentOwner owner;
  UniqueThread thread = StartSilentOwner(&owner);
  ASSERT_TRUE(TerminateThread(thread.get(), kExitCode));
  ASSERT_EQ(WaitForThread(thread.get(), kWaitMs), WaitResult::kSignaled);
  EXPECT_EQ(SendMessage(owner.window, kWmUser, 0, 0), 0);
  EXPECT_FALSE(PostMessage(owner.window, kWmUser, 0, 0));
}

TEST(ThreadTerminationTest, SenderWaitingOnTerminatedOwnerGetsZero) {
  SilentOwner owner;
  UniqueThread thread = StartSilentOwner(&owner);
  auto sent =
      std::async(std::launch::async, [&owner] { return SendMessage(owner.window, kWmUser, 0, 0); });
  ASSERT_TRUE(TerminateThread(thread.get(), kExitCode));
  EXPECT_EQ(sent.get(), 0);
}

// The library gives up on a worker without stopping it: it runs on to its
// own end, and only then is its handle signalled with its own exit code.
TEST(ThreadTerminationTest, AbandonedThreadRunsOnToItsOwnEnd) {
  struct Held {
    UniqueEvent entered{CreateEvent(true, false)};
    UniqueEvent release{CreateEvent(true, false)};
    std::atomic<bool> finished{false};
  } held;
  UniqueThread thread(StartThread(
      [](void* argument) -> uint32_t {
        auto* self = static_cast<Held*>(argument);
        SetEvent(self->entered.get());
        WaitForEvent(self->release.get(), 0xFFFFFFFF);
        self->finished = true;
        return 9;
      },
      &held, nullptr));
  ASSERT_TRUE(thread);
  ASSERT_EQ(WaitForEvent(held.entered.get(), kWaitMs), WaitResult::kSignaled);
  ASSERT_TRUE(AbandonThread(thread.get(), kExitCode));
  EXPECT_EQ(WaitForThread(thread.get(), kPauseMs), WaitResult::kTimeout);
  uint32_t code = 0;
  ASSERT_TRUE(GetThreadExitCode(thread.get(), &code));
  EXPECT_EQ(code, kStillActive);

  SetEvent(held.release.get());
  ASSERT_EQ(WaitForThread(thread.get(), kWaitMs), WaitResult::kSignaled);
  EXPECT_TRUE(held.finished);
  ASSERT_TRUE(GetThreadExitCode(thread.get(), &code));
  EXPECT_EQ(code, 9u);
}

}  // namespace
}  // namespace plx::os
