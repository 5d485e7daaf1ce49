#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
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

// Interfaces 10 and 11 are mi_0a and mi_0b in their paths.
TEST_F(UsbSessionTest, TwelveInterfacesEachBindTheirOwnDescriptor) {
  constexpr int kCount = 12;
  constexpr uint32_t kFirstType = 60;
  std::string settings = "[VENDOR]\nvid_f1a0=1\n[USB_INTERFACE]\n";
  std::vector<uint32_t> expected;
  for (int i = 0; i < kCount; ++i) {
    settings += "pid_6400.Port " + std::to_string(i) + "=" + std::to_string(kFirstType + i) + "\n";
    expected.push_back(kFirstType + i);
  }
  WriteSettings(settings);
  LoadLab(ManyInterfaces(kCount, false));
  StartLibrary();
  HostMessages(kCount);
  std::vector<uint32_t> types = ArrivedTypes(0);
  std::sort(types.begin(), types.end());
  EXPECT_EQ(types, expected);

  DeviceRequest request = {0};
  DeviceInfo info = {};
  uint32_t capacity = 0xFFFF;
  info.capacity = &capacity;
  ASSERT_EQ(Call(OP_GET_DEVICE_INFO, &request, &info), PLX_RESULT_OK);
  for (const InterfaceEntry& entry : info.interfaces) {
    EXPECT_EQ(entry.interfaceString, "Port " + std::to_string(entry.interfaceNumber));
  }
  for (int i = 10; i < kCount; ++i) {
    std::string text = "to " + std::to_string(i);
    InterfaceIORequest write = {0,
                                {},
                                reinterpret_cast<uint8_t*>(text.data()),
                                static_cast<uint32_t>(text.size()),
                                1000,
                                kFirstType + i};
    ASSERT_EQ(Call(OP_WRITE_INTERFACE, &write), PLX_RESULT_OK) << i;
    char got[16] = {};
    uint32_t size = sizeof got;
    ASSERT_EQ(plx_lab_received("0.1", i, reinterpret_cast<uint8_t*>(got), &size), PLX_LAB_OK);
    EXPECT_EQ(std::string(got, size), text);
  }
}

// A single-interface phone's path has no interface part; "mi" inside its
// serial text names no interface.
TEST_F(UsbSessionTest, SerialTextIsNoInterfaceNumber) {
  std::string lab = ManyInterfaces(1, false);
  lab.replace(lab.find("\"M1\""), 4, "\"ADMIN123\"");
  LoadLab(lab);
  StartLibrary();
  HostMessages(1);
  EXPECT_EQ(ArrivedTypes(0), (std::vector<uint32_t>{21}));
}

// Descriptor index 0 names no string: the texts stay empty, and so does the
// product's part of the settings keys.
TEST_F(UsbSessionTest, StringIndexZeroGivesEmptyTexts) {
  WriteSettings(
      "[VENDOR]\nvid_f1a0=1\n[USB_INTERFACE]\npid_6400=21\n[AUTO_SWITCH]\npid_6400.?=1,5\n");
  std::string lab = ManyInterfaces(1, false, "");
  lab.replace(lab.find("\"M1\""), 4, "\"\"");
  LoadLab(lab);
  StartLibrary();
  HostMessages(1);
  DeviceRequest request = {0};
  DeviceStrings strings = {};
  ASSERT_EQ(Call(OP_GET_DEVICE_STRINGS, &request, &strings), PLX_RESULT_OK);
  EXPECT_STREQ(strings.productText, "");
  DeviceInfo info = {};
  uint32_t capacity = 0xFFFF;
  info.capacity = &capacity;
  ASSERT_EQ(Call(OP_GET_DEVICE_INFO, &request, &info), PLX_RESULT_OK);
  EXPECT_STREQ(info.serialNumber, "");
  EXPECT_STREQ(info.manufacturer, "");
  EXPECT_STREQ(info.product, "");
  EXPECT_STREQ(info.configuration, "");
  EXPECT_EQ(info.autoSwitch, 0u);
}

TEST_F(UsbSessionTest, DeviceStringsAlwaysClearTheLastByte) {
  LoadLab(ManyInterfaces(1, false));
  StartLibrary();
  HostMessages(1);
  DeviceRequest request = {0};
  DeviceStrings strings;
  std::memset(&strings, 0x5A, sizeof strings);  // a record the host used before
  ASSERT_EQ(Call(OP_GET_DEVICE_STRINGS, &request, &strings), PLX_RESULT_OK);
  EXPECT_LT(std::strlen(strings.pathText), 255u);
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(&strings)[0x303], 0);
}

TEST_F(UsbSessionTest, AdbClassArrivalLowerCasesTheProductText) {
  LoadLab(ManyInterfaces(2, true, "Mixed Case Phone"));
  StartLibrary();
  HostMessages(2);
  const std::vector<uint32_t> types = ArrivedTypes(0);
  ASSERT_NE(std::find(types.begin(), types.end(), 23u), types.end());
  DeviceRequest request = {0};
  DeviceStrings strings = {};
  ASSERT_EQ(Call(OP_GET_DEVICE_STRINGS, &request, &strings), PLX_RESULT_OK);
  EXPECT_STREQ(strings.productText, "mixed case phone");
}

// The H100's disk arrives first (the start enumerates the disk class before
// the modem's), so its interface is the first asked, and it switches the
// phone through the switch driver: the modem is never asked.
TEST_F(UsbSessionTest, SwitchReenumeratesUnderTheSameId) {
  LoadLab(ReadExample("h100_phone.json"));
  StartLibrary();
  HostMessages(4);
  SwitchRequest request = {0, {}, 5};
  ASSERT_EQ(Call(OP_SWITCH, &request), PLX_RESULT_OK);
  EXPECT_TRUE(log_.Contains("HVXSWITCH, error = (0)"));
  EXPECT_FALSE(log_.Contains("HALVMODEM switch, error = (0)"));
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
