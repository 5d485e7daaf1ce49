#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "lab_test_fixture.h"

namespace plx::test {
namespace {

// A phone of `count` serial functions; function 0 is an ADB interface when
// `withAdb`.
std::string ManyInterfaces(int count, bool withAdb, const std::string& product = "Mixed Case") {
  std::string interfaces;
  for (int i = 0; i < count; ++i) {
    const bool adb = withAdb && i == 0;
    interfaces += std::string(i ? "," : "") + "{ \"number\": " + std::to_string(i) +
                  ", \"class\": \"ff\", \"text\": \"Port " + std::to_string(i) +
                  "\", \"driver\": \"" + (adb ? "generic" : "diag") + "\", \"classes\": [\"" +
                  (adb ? "adb" : "comport") + "\"] }";
  }
  return R"({ "models": [ { "name": "M", "vendorId": "f1a0", "product": ")" + product +
         R"(", "serial": "M1", "modes": [ { "mode": 1, "productId": "6400", "interfaces": [ )" +
         interfaces + R"( ] } ] } ], "plugged": [ { "port": "0.1", "model": "M", "mode": 1 } ] })";
}

class UsbSessionTest : public LabTest {
 protected:
  void SetUp() override {
    LabTest::SetUp();
    WriteSettings(
        "[VENDOR]\nvid_f1a0=1\n[USB_INTERFACE]\npid_6400=21\n"
        "pid_61fe.Halvex USB Modem=3\npid_61fe.Halvex Diag Port=21\npid_6200.Halvex Flash "
        "Port=1000\n");
  }

  bool WaitForLine(const std::string& text, uint32_t ms = 5000) {
    for (uint32_t waited = 0; waited < ms; waited += 10) {
      if (log_.Contains(text)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

TEST_F(UsbSessionTest, TwelveInterfacesReportTheFirstTen) {
  LoadLab(ManyInterfaces(12, false));
  StartLibrary();
  HostMessages(12);
  DeviceRequest request = {0};
  DeviceInfo info = {};
  uint32_t capacity = 0xFFFF;
  info.capacity = &capacity;
  ASSERT_EQ(Call(OP_GET_DEVICE_INFO, &request, &info), PLX_RESULT_OK);
  for (int i = 0; i < PLX_DEVICE_INFO_INTERFACES; ++i) {
    EXPECT_NE(info.interfaces[i].interfaceNumber, 0xFFFFFFFFu) << i;
    EXPECT_EQ(std::string(info.interfaces[i].interfaceString).rfind("Port ", 0), 0u) << i;
  }
}

TEST_F(UsbSessionTest, AdbClassArrivalLowerCasesTheProductText) {
  LoadLab(ManyInterfaces(2, true, "Mixed Case Phone"));
  StartLibrary();
  HostMessages(1);
  ASSERT_TRUE(WaitForLine("No ADB interface object in this build"));
  DeviceRequest request = {0};
  DeviceStrings strings = {};
  ASSERT_EQ(Call(OP_GET_DEVICE_STRINGS, &request, &strings), PLX_RESULT_OK);
  EXPECT_STREQ(strings.productText, "mixed case phone");
}

TEST_F(UsbSessionTest, ModemDriverSwitchReenumeratesUnderTheSameId) {
  LoadLab(ReadExample("h100_phone.json"));
  StartLibrary();
  HostMessages(3);
  SwitchRequest request = {0, {}, 5};
  ASSERT_EQ(Call(OP_SWITCH, &request), PLX_RESULT_OK);
  EXPECT_TRUE(log_.Contains("HALVMODEM switch, error = (0)"));
  ASSERT_EQ(plx_lab_wait_idle(5000), PLX_LAB_OK);
  ASSERT_TRUE(WaitForLine("Allocated DeviceID = (0), TID = (0.3)"));
  for (int i = 0; i < 300; ++i) {
    DeviceStrings strings = {};
    DeviceRequest device = {0};
    if (Call(OP_GET_DEVICE_STRINGS, &device, &strings) == PLX_RESULT_OK &&
        std::string(strings.pidText) == "pid_6200") {
      SUCCEED();
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "the phone did not come back in mode 5 as device 0";
}

TEST_F(UsbSessionTest, LastRemovalReleasesTheSession) {
  LoadLab(ManyInterfaces(2, false));
  StartLibrary();
  HostMessages(2);
  ASSERT_EQ(plx_lab_unplug("0.1"), PLX_LAB_OK);
  ASSERT_TRUE(WaitForLine("Session deleted"));
  const auto lines = log_.Lines();
  int rc = -1, last = -1;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (LineText(lines[i]) == "rc = 0") rc = static_cast<int>(i);
    if (LineText(lines[i]).rfind("WM_HVXPLX_INTERFACE_REMOVAL", 0) == 0) last = static_cast<int>(i);
  }
  EXPECT_GT(rc, last);  // released after the last removal message
  // The arrivals of a phone present at the start may come before the
  // callback's registration; the removals come after it.
  auto records = Callbacks(4);
  std::erase_if(records,
                [](const NotifyRecord& record) { return record.eventType != PLX_EVENT_REMOVAL; });
  EXPECT_EQ(records.size(), 2u);
}

}  // namespace
}  // namespace plx::test
