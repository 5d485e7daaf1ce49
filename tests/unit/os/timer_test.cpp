#include <gtest/gtest.h>

#include "os/port.h"
#include "window_test_support.h"

namespace plx::os {
namespace {

using testing::RecordingProcedure;

constexpr uint32_t kPing = kWmUser + 1;
constexpr uint32_t kGenerousMs = 5000;  // only bounds a test that would otherwise hang

class TimerTest : public ::testing::Test {
 protected:
  void SetUp() override { window_ = CreateHiddenWindow(&procedure_); }
  void TearDown() override { DestroyWindow(window_); }

  RecordingProcedure procedure_;
  WindowHandle window_ = 0;
};

TEST_F(TimerTest, RepeatsUntilKilled) {
  ASSERT_TRUE(SetTimer(window_, 7, 10));
  Message msg;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(WaitMessage(&msg, window_, kGenerousMs), 1);
    EXPECT_EQ(msg.message, kWmTimer);
    EXPECT_EQ(msg.wParam, 7u);
    EXPECT_EQ(msg.window, window_);
  }
  EXPECT_TRUE(KillTimer(window_, 7));
  EXPECT_FALSE(KillTimer(window_, 7));
  EXPECT_EQ(WaitMessage(&msg, window_, 100), 0);
}

TEST_F(TimerTest, OneShotUseKillsInItsHandler) {
  ASSERT_TRUE(SetTimer(window_, 1, 10));
  Message msg;
  ASSERT_EQ(GetMessage(&msg, window_), 1);
  ASSERT_EQ(msg.message, kWmTimer);
  KillTimer(window_, msg.wParam);
  EXPECT_EQ(WaitMessage(&msg, window_, 100), 0);
}

TEST_F(TimerTest, SettingAnIdAgainRestartsIt) {
  ASSERT_TRUE(SetTimer(window_, 3, 600000));
  ASSERT_TRUE(SetTimer(window_, 3, 10));
  Message msg;
  ASSERT_EQ(WaitMessage(&msg, window_, kGenerousMs), 1);
  EXPECT_EQ(msg.message, kWmTimer);
  EXPECT_EQ(msg.wParam, 3u);
}

TEST_F(TimerTest, PostedMessagesComeBeforeDueTimers) {
  ASSERT_TRUE(SetTimer(window_, 2, 10));
  Sleep(30);
  PostMessage(window_, kPing, 0, 0);
  Message msg;
  ASSERT_EQ(GetMessage(&msg, window_), 1);
  EXPECT_EQ(msg.message, kPing);
  ASSERT_EQ(GetMessage(&msg, window_), 1);
  EXPECT_EQ(msg.message, kWmTimer);
}

TEST_F(TimerTest, OtherWindowsTimersStayWithThem) {
  RecordingProcedure other;
  const WindowHandle second = CreateHiddenWindow(&other);
  ASSERT_TRUE(SetTimer(second, 4, 10));
  Message msg;
  EXPECT_EQ(WaitMessage(&msg, window_, 100), 0);
  ASSERT_EQ(WaitMessage(&msg, second, kGenerousMs), 1);
  EXPECT_EQ(msg.wParam, 4u);
  DestroyWindow(second);
  EXPECT_FALSE(KillTimer(second, 4));  // destroyed with its window
}

TEST_F(TimerTest, RefusedForMissingWindowsAndOtherThreads) {
  EXPECT_FALSE(SetTimer(0, 1, 10));
  testing::WindowThread owner(&procedure_);
  EXPECT_FALSE(SetTimer(owner.window(), 1, 10));
}

}  // namespace
}  // namespace plx::os
