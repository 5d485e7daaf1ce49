// Device-change messages to windows registered for interface classes.
#include <cstring>

#include "lab_fixture.h"
#include "os/port.h"

namespace plx::lab::testing {
namespace {

struct Received {
  os::WParam event = 0;
  bool hasRecord = false;
  uint32_t size = 0;
  uint32_t deviceType = 0;
  os::Guid interfaceClass{};
  std::string path;
};

// Keeps a copy of every WM_DEVICECHANGE, since the record lives only
// during the call.
class Recorder : public os::WindowProcedure {
 public:
  os::LResult OnMessage(os::WindowHandle, uint32_t message, os::WParam wParam,
                        os::LParam lParam) override {
    if (message != os::kWmDeviceChange) return 0;
    Received r;
    r.event = wParam;
    if (lParam != 0) {
      const auto* record = reinterpret_cast<const os::DeviceBroadcastInterface*>(lParam);
      r.hasRecord = true;
      r.size = record->size;
      r.deviceType = record->deviceType;
      r.interfaceClass = record->classGuid;
      r.path = record->name;
    }
    messages.push_back(r);
    return 1;
  }
  std::vector<Received> Of(os::WParam event) const {
    std::vector<Received> out;
    for (const auto& m : messages)
      if (m.event == event) out.push_back(m);
    return out;
  }
  std::vector<Received> messages;
};

class NotificationTest : public LabTest {
 protected:
  void SetUp() override {
    LabTest::SetUp();
    window = os::CreateHiddenWindow(&recorder);
    ASSERT_NE(window, 0u);
  }
  void TearDown() override { os::DestroyWindow(window); }

  os::NotificationHandle Register(const os::Guid& interfaceClass, uint32_t flags = 0) {
    os::DeviceBroadcastInterface filter;
    filter.size = sizeof(filter);
    filter.deviceType = os::kDbtDevtypDeviceInterface;
    filter.classGuid = interfaceClass;
    return lab.RegisterNotification(window, &filter, flags);
  }

  Recorder recorder;
  os::WindowHandle window = 0;
};

TEST_F(NotificationTest, ArrivalAndRemovalOfTheRegisteredClassOnly) {
  ASSERT_NE(Register(kModemClass), nullptr);
  ASSERT_EQ(lab.Plug("0.3", "H100", 2, ""), LabError::kOk);
  auto arrivals = recorder.Of(os::kDbtDeviceArrival);
  ASSERT_EQ(arrivals.size(), 1u);
  const Received& a = arrivals[0];
  EXPECT_TRUE(a.hasRecord);
  EXPECT_EQ(a.deviceType, os::kDbtDevtypDeviceInterface);
  EXPECT_EQ(a.interfaceClass, kModemClass);
  // The message spells the device ID in upper case; SetupAPI in lower case.
  EXPECT_EQ(ToLower(a.path), OnePath(kModemClass));
  EXPECT_EQ(a.path.rfind("\\\\?\\USB#VID_F1A0&PID_61FE&MI_00#", 0), 0u) << a.path;
  EXPECT_EQ(a.size, 28 + a.path.size() + 1);

  ASSERT_EQ(lab.Unplug("0.3"), LabError::kOk);
  auto removals = recorder.Of(os::kDbtDeviceRemoveComplete);
  ASSERT_EQ(removals.size(), 1u);
  EXPECT_EQ(removals[0].path, a.path);
  // The tree changed twice, each time after the interfaces were up to date.
  auto changed = recorder.Of(os::kDbtDevNodesChanged);
  ASSERT_EQ(changed.size(), 2u);
  EXPECT_FALSE(changed[0].hasRecord);
  EXPECT_EQ(recorder.messages.back().event, os::kDbtDevNodesChanged);
  EXPECT_EQ(recorder.messages.front().event, os::kDbtDevNodesChanged);
}

TEST_F(NotificationTest, AllClassesAndUnregister) {
  os::NotificationHandle all = Register(kModemClass, os::kDeviceNotifyAllInterfaceClasses);
  ASSERT_NE(all, nullptr);
  ASSERT_EQ(lab.Plug("0.3", "H100", 2, ""), LabError::kOk);
  // Modem, COM port, switch and disk.
  EXPECT_EQ(recorder.Of(os::kDbtDeviceArrival).size(), 4u);
  ASSERT_TRUE(lab.UnregisterNotification(all));
  EXPECT_FALSE(lab.UnregisterNotification(all));
  recorder.messages.clear();
  ASSERT_EQ(lab.Unplug("0.3"), LabError::kOk);
  EXPECT_TRUE(recorder.messages.empty());
}

TEST_F(NotificationTest, LoadingALabRemovesTheOldHubsAndBringsTheNew) {
  ASSERT_NE(Register(os::kUsbHubInterfaceClass), nullptr);
  lab.Load(DefaultLabSpec());
  EXPECT_EQ(recorder.Of(os::kDbtDeviceRemoveComplete).size(), 2u);
  auto arrivals = recorder.Of(os::kDbtDeviceArrival);
  ASSERT_EQ(arrivals.size(), 1u);
  EXPECT_EQ(arrivals[0].path.rfind("\\\\?\\USB#ROOT_HUB20#4&", 0), 0u) << arrivals[0].path;
}

TEST_F(NotificationTest, RefusedRegistrations) {
  os::DeviceBroadcastInterface filter;
  filter.size = sizeof(filter);
  filter.deviceType = 3;  // a port, not an interface
  EXPECT_EQ(lab.RegisterNotification(window, &filter, 0), nullptr);
  EXPECT_EQ(os::LastError(), os::kErrorInvalidData);
  filter.deviceType = os::kDbtDevtypDeviceInterface;
  filter.size = 20;
  EXPECT_EQ(lab.RegisterNotification(window, &filter, 0), nullptr);
  filter.size = sizeof(filter);
  EXPECT_EQ(lab.RegisterNotification(0x7777, &filter, 0), nullptr);
  EXPECT_EQ(os::LastError(), os::kErrorInvalidWindowHandle);
}

}  // namespace
}  // namespace plx::lab::testing
