// Device-interface notifications for a hidden window of the port.
#include <gtest/gtest.h>

#include "os/device_stack.h"
#include "os/port.h"
#include "os/win32/product/win32_device_stack.h"

namespace plx::os::win32 {
namespace {

class DefaultProcedure : public WindowProcedure {
 public:
  LResult OnMessage(WindowHandle window, uint32_t message, WParam wParam, LParam lParam) override {
    return DefaultWindowProcedure(window, message, wParam, lParam);
  }
};

class DeviceNotificationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    window_ = CreateHiddenWindow(&procedure_);
    ASSERT_NE(window_, 0u);
    filter_.size = sizeof filter_;
    filter_.deviceType = kDbtDevtypDeviceInterface;
    filter_.classGuid = kUsbHubInterfaceClass;
  }
  void TearDown() override { DestroyWindow(window_); }

  DefaultProcedure procedure_;
  WindowHandle window_ = 0;
  DeviceBroadcastInterface filter_;
  Win32DeviceStack stack_;
};

TEST_F(DeviceNotificationTest, RegistersAndUnregistersForAClass) {
  NotificationHandle handle =
      stack_.RegisterNotification(window_, &filter_, kDeviceNotifyWindowHandle);
  ASSERT_NE(handle, nullptr) << LastError();
  EXPECT_TRUE(stack_.UnregisterNotification(handle));
}

TEST_F(DeviceNotificationTest, RegistersForAllClasses) {
  NotificationHandle handle = stack_.RegisterNotification(
      window_, &filter_, kDeviceNotifyWindowHandle | kDeviceNotifyAllInterfaceClasses);
  ASSERT_NE(handle, nullptr) << LastError();
  EXPECT_TRUE(stack_.UnregisterNotification(handle));
}

TEST_F(DeviceNotificationTest, SecondUnregisterIsRefused) {
  NotificationHandle handle =
      stack_.RegisterNotification(window_, &filter_, kDeviceNotifyWindowHandle);
  ASSERT_NE(handle, nullptr);
  ASSERT_TRUE(stack_.UnregisterNotification(handle));
  EXPECT_FALSE(stack_.UnregisterNotification(handle));
  EXPECT_EQ(LastError(), kErrorInvalidHandle);
}

}  // namespace
}  // namespace plx::os::win32
