#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "os/port.h"
#include "window_test_support.h"

namespace plx::os {
namespace {

using testing::EventuallyTrue;
using testing::kInfinite;
using testing::RecordingProcedure;
using testing::WindowThread;

constexpr uint32_t kPing = kWmUser + 1;
constexpr uint32_t kPong = kWmUser + 2;

TEST(WindowTest, HandlesAreNeverReused) {
  RecordingProcedure procedure;
  std::set<WindowHandle> seen;
  for (int i = 0; i < 5; ++i) {
    const WindowHandle window = CreateHiddenWindow(&procedure);
    ASSERT_NE(window, 0u);
    EXPECT_TRUE(seen.insert(window).second);
    EXPECT_TRUE(IsWindow(window));
    EXPECT_TRUE(DestroyWindow(window));
    EXPECT_FALSE(IsWindow(window));
  }
  for (WindowHandle stale : seen) {
    EXPECT_FALSE(PostMessage(stale, kPing, 0, 0));
    EXPECT_EQ(LastError(), kErrorInvalidWindowHandle);
    EXPECT_FALSE(DestroyWindow(stale));
  }
}

TEST(WindowTest, GetMessageTakesOnlyTheNamedWindowsMessages) {
  RecordingProcedure procedure;
  const WindowHandle first = CreateHiddenWindow(&procedure);
  const WindowHandle second = CreateHiddenWindow(&procedure);
  ASSERT_TRUE(PostMessage(second, kPing, 2, 0));
  ASSERT_TRUE(PostMessage(first, kPing, 1, 0));

  Message msg;
  ASSERT_EQ(GetMessage(&msg, first), 1);
  EXPECT_EQ(msg.window, first);
  EXPECT_EQ(msg.wParam, 1u);
  EXPECT_EQ(WaitMessage(&msg, first, 0), 0);  // the other window's message stays queued
  ASSERT_EQ(GetMessage(&msg, second), 1);
  EXPECT_EQ(msg.window, second);
  EXPECT_EQ(msg.wParam, 2u);
  DestroyWindow(first);
  DestroyWindow(second);
}

TEST(WindowTest, WindowsOfOtherThreadsCannotBePumpedOrDestroyed) {
  RecordingProcedure procedure;
  WindowThread owner(&procedure);
  Message msg;
  EXPECT_EQ(GetMessage(&msg, owner.window()), -1);
  EXPECT_EQ(WaitMessage(&msg, owner.window(), 0), -1);
  EXPECT_EQ(GetMessage(&msg, 0), -1);
  EXPECT_FALSE(DestroyWindow(owner.window()));
  EXPECT_TRUE(IsWindow(owner.window()));
}

TEST(WindowTest, PostedMessagesArriveInOrderPerPoster) {
  constexpr int kPosters = 4;
  constexpr int kPerPoster = 300;
  std::vector<int> next(kPosters, 0);
  std::atomic<bool> inOrder{true};
  RecordingProcedure procedure([&](const Message& m) {
    const int poster = static_cast<int>(m.wParam);
    if (static_cast<int>(m.lParam) != next[poster]++) inOrder = false;
    return LResult{0};
  });
  {
    WindowThread owner(&procedure);
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p) {
      posters.emplace_back([&, p] {
        for (int i = 0; i < kPerPoster; ++i) PostMessage(owner.window(), kPing, p, i);
      });
    }
    for (auto& poster : posters) poster.join();
  }  // WM_QUIT comes after every posted message
  EXPECT_TRUE(inOrder);
  EXPECT_EQ(next, std::vector<int>(kPosters, kPerPoster));
}

TEST(WindowTest, QuitEndsGetMessageAfterEarlierMessages) {
  RecordingProcedure procedure;
  const WindowHandle window = CreateHiddenWindow(&procedure);
  PostMessage(window, kPing, 0, 0);
  PostMessage(window, kWmQuit, 3, 0);
  PostMessage(window, kPong, 0, 0);
  Message msg;
  EXPECT_EQ(GetMessage(&msg, window), 1);
  EXPECT_EQ(msg.message, kPing);
  EXPECT_EQ(GetMessage(&msg, window), 0);
  EXPECT_EQ(msg.message, kWmQuit);
  EXPECT_EQ(msg.wParam, 3u);
  EXPECT_EQ(WaitMessage(&msg, window, 0), 1);
  EXPECT_EQ(msg.message, kPong);
  PostMessage(window, kWmQuit, 0, 0);
  EXPECT_EQ(WaitMessage(&msg, window, 0), 1);  // WaitMessage reports WM_QUIT as a message
  EXPECT_EQ(msg.message, kWmQuit);
  DestroyWindow(window);
}

TEST(WindowTest, DispatchCallsTheProcedure) {
  RecordingProcedure procedure([](const Message& m) { return static_cast<LResult>(m.wParam * 2); });
  const WindowHandle window = CreateHiddenWindow(&procedure);
  EXPECT_EQ(DispatchMessage(Message{window, kPing, 21, 0}), 42);
  DestroyWindow(window);
  EXPECT_EQ(DispatchMessage(Message{window, kPing, 21, 0}), 0);
  EXPECT_EQ(procedure.Received().size(), 1u);
}

TEST(WindowTest, SendToOwnWindowCallsTheProcedureDirectly) {
  RecordingProcedure procedure([](const Message& m) { return static_cast<LResult>(m.wParam + 1); });
  const WindowHandle window = CreateHiddenWindow(&procedure);
  PostMessage(window, kPong, 0, 0);
  EXPECT_EQ(SendMessage(window, kPing, 9, 0), 10);
  ASSERT_EQ(procedure.Received().size(), 1u);  // the posted message was not dispatched
  EXPECT_EQ(procedure.Received()[0].message, kPing);
  Message msg;
  EXPECT_EQ(GetMessage(&msg, window), 1);
  EXPECT_EQ(msg.message, kPong);
  DestroyWindow(window);
}

TEST(WindowTest, SendToAnotherThreadWaitsForItsOwner) {
  std::thread::id handledOn;
  RecordingProcedure procedure([&](const Message& m) {
    handledOn = std::this_thread::get_id();
    return static_cast<LResult>(m.wParam * 3);
  });
  WindowThread owner(&procedure);
  EXPECT_EQ(SendMessage(owner.window(), kPing, 5, 0), 15);
  EXPECT_NE(handledOn, std::this_thread::get_id());
}

// The owner answers by sending back to the sender, which is blocked in its
// own SendMessage: the sender must handle that send while it waits.
TEST(WindowTest, SenderHandlesSendsWhileWaiting) {
  RecordingProcedure local([](const Message& m) { return static_cast<LResult>(m.wParam + 100); });
  const WindowHandle mine = CreateHiddenWindow(&local);
  RecordingProcedure remote(
      [&](const Message& m) { return SendMessage(mine, kPong, m.wParam, 0) + 1; });
  WindowThread owner(&remote);
  EXPECT_EQ(SendMessage(owner.window(), kPing, 1, 0), 102);
  ASSERT_EQ(local.Received().size(), 1u);
  EXPECT_EQ(local.Received()[0].message, kPong);
  DestroyWindow(mine);
}

TEST(WindowTest, SendsAreHandledInsideWaitMessage) {
  RecordingProcedure procedure([](const Message&) { return LResult{7}; });
  const WindowHandle window = CreateHiddenWindow(&procedure);
  std::atomic<LResult> result{0};
  std::thread sender([&] { result = SendMessage(window, kPing, 0, 0); });
  Message msg;
  ASSERT_TRUE(EventuallyTrue([&] {
    WaitMessage(&msg, window, 10);
    return result == 7;
  }));
  sender.join();
  DestroyWindow(window);
}

TEST(WindowTest, SendToDestroyedWindowFails) {
  RecordingProcedure procedure;
  const WindowHandle window = CreateHiddenWindow(&procedure);
  DestroyWindow(window);
  SetLastError(0);
  EXPECT_EQ(SendMessage(window, kPing, 0, 0), 0);
  EXPECT_EQ(LastError(), kErrorInvalidWindowHandle);
  EXPECT_TRUE(procedure.Received().empty());
}

// A host's own thread that ends without destroying its window.
TEST(WindowTest, WindowsEndWithTheirThread) {
  RecordingProcedure procedure;
  WindowHandle window = 0;
  std::thread([&] { window = CreateHiddenWindow(&procedure); }).join();
  ASSERT_NE(window, 0u);
  EXPECT_FALSE(IsWindow(window));
  SetLastError(0);
  EXPECT_EQ(SendMessage(window, kPing, 0, 0), 0);
  EXPECT_EQ(LastError(), kErrorInvalidWindowHandle);
  EXPECT_FALSE(PostMessage(window, kPing, 0, 0));
  EXPECT_EQ(LastError(), kErrorInvalidWindowHandle);
}

// The owner stops pumping and ends while a send to its window waits.
TEST(WindowTest, PendingSendIsReleasedWhenTheOwnerEnds) {
  RecordingProcedure procedure;
  std::promise<WindowHandle> created;
  std::promise<void> finish;
  std::thread owner([&] {
    created.set_value(CreateHiddenWindow(&procedure));
    finish.get_future().wait();
  });
  const WindowHandle window = created.get_future().get();
  LResult result = -1;
  uint32_t error = 0;
  std::thread sender([&] {
    result = SendMessage(window, kPing, 0, 0);
    error = LastError();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // lets the send queue up
  finish.set_value();
  owner.join();
  sender.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(error, kErrorInvalidWindowHandle);
  EXPECT_TRUE(procedure.Received().empty());
}

TEST(WindowTest, CreationFaultRefusesWindows) {
  RecordingProcedure procedure;
  Faults faults;
  faults.windowCreationFails = true;
  SetFaults(faults);
  EXPECT_EQ(CreateHiddenWindow(&procedure), 0u);
  SetFaults(Faults{});
  const WindowHandle window = CreateHiddenWindow(&procedure);
  EXPECT_NE(window, 0u);
  DestroyWindow(window);
}

TEST(RegisteredMessageTest, SameNumberForSameNameInAnyCase) {
  const uint32_t arrival = RegisterWindowMessage("WM_TEST_ARRIVAL");
  EXPECT_GE(arrival, kFirstRegisteredMessage);
  EXPECT_LE(arrival, 0xFFFFu);
  EXPECT_EQ(RegisterWindowMessage("wm_test_arrival"), arrival);
  EXPECT_NE(RegisterWindowMessage("WM_TEST_REMOVAL"), arrival);
  EXPECT_EQ(RegisterWindowMessage(""), 0u);
  EXPECT_EQ(RegisterWindowMessage(nullptr), 0u);
}

TEST(RegisteredMessageTest, ThreadsRacingOnANameAgree) {
  std::vector<uint32_t> numbers(8);
  std::vector<std::thread> threads;
  for (auto& number : numbers) {
    threads.emplace_back([&number] { number = RegisterWindowMessage("WM_TEST_RACE"); });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_NE(numbers[0], 0u);
  EXPECT_EQ(std::count(numbers.begin(), numbers.end(), numbers[0]), 8);
}

}  // namespace
}  // namespace plx::os
