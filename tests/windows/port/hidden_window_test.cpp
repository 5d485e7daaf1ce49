// What the Windows build of the hidden windows adds to the portable tests:
// the window's creation and destruction stay with the system whatever the
// procedure answers, and the default procedure is the system's.
#include <gtest/gtest.h>

#include <cstdint>

#include "os/port.h"

namespace plx::os {
namespace {

constexpr uint32_t kWmSetText = 0x000C;
constexpr uint32_t kWmGetTextLength = 0x000E;
// Answers 0 to everything: to WM_NCCREATE that would refuse the window.
class ZeroProcedure : public WindowProcedure {
 public:
  LResult OnMessage(WindowHandle, uint32_t, WParam, LParam) override {
    ++calls;
    return 0;
  }
  int calls = 0;
};

class DefaultProcedure : public WindowProcedure {
 public:
  LResult OnMessage(WindowHandle window, uint32_t message, WParam wParam, LParam lParam) override {
    return DefaultWindowProcedure(window, message, wParam, lParam);
  }
};

TEST(HiddenWindowTest, LifeCycleMessagesStayWithTheSystem) {
  ZeroProcedure procedure;
  const WindowHandle window = CreateHiddenWindow(&procedure);
  ASSERT_NE(window, 0u);
  EXPECT_TRUE(DestroyWindow(window));
  EXPECT_FALSE(IsWindow(window));
  EXPECT_EQ(procedure.calls, 0);
}

TEST(HiddenWindowTest, DefaultProcedureIsTheSystemDefault) {
  DefaultProcedure procedure;
  const WindowHandle window = CreateHiddenWindow(&procedure);
  ASSERT_NE(window, 0u);
  static const char kTitle[] = "abc";
  EXPECT_NE(SendMessage(window, kWmSetText, 0, reinterpret_cast<LParam>(kTitle)), 0);
  EXPECT_EQ(SendMessage(window, kWmGetTextLength, 0, 0), LResult{sizeof(kTitle) - 1});
  DestroyWindow(window);
}

TEST(HiddenWindowTest, WindowWithoutProcedureTakesTheDefaults) {
  const WindowHandle window = CreateHiddenWindow(nullptr);
  ASSERT_NE(window, 0u);
  EXPECT_TRUE(PostMessage(window, kWmUser, 1, 2));
  Message msg;
  ASSERT_EQ(GetMessage(&msg, window), 1);
  EXPECT_EQ(DispatchMessage(msg), 0);
  DestroyWindow(window);
}

}  // namespace
}  // namespace plx::os
