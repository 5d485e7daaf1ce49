#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>

#include "lab_test_fixture.h"

namespace plx::test {
namespace {

constexpr uint32_t kDiagType = 21;
constexpr uint32_t kModemType = 3;
constexpr char kSettings[] =
    "[VENDOR]\nvid_f1a0=1\n"
    "[USB_INTERFACE]\npid_61fe.Diag=21\npid_61fe.Modem=3\npid_6205.Modem=3\n";

std::string Plugged(const std::string& port, int mode = 2) {
  std::string lab = kTwoModeLab;
  lab.insert(lab.rfind('}'), ", \"plugged\": [ { \"port\": \"" + port +
                                 "\", \"model\": \"P1\", \"mode\": " + std::to_string(mode) +
                                 " } ]");
  return lab;
}

class DiscoveryTest : public LabTest {
 protected:
  void SetUp() override {
    LabTest::SetUp();
    WriteSettings(kSettings);
  }

  uint32_t Strings(uint16_t deviceId, DeviceStrings& strings) {
    DeviceRequest request = {deviceId};
    return Call(OP_GET_DEVICE_STRINGS, &request, &strings);
  }
};

TEST_F(DiscoveryTest, PhonePresentAtStartIsAnnouncedClassByClass) {
  LoadLab(Plugged("0.3"));
  StartLibrary();
  const auto messages = HostMessages(2);
  ASSERT_EQ(messages.size(), 2u);
  // Modems are enumerated before COM ports.
  EXPECT_EQ(ArrivedTypes(0), (std::vector<uint32_t>{kModemType, kDiagType}));
  // The start registers the callback with a posted message, so events of
  // phones found by the start may come before it and reach no callback.
  const auto records = Callbacks(2);
  EXPECT_LE(records.size(), 2u);
  for (const NotifyRecord& record : records) {
    EXPECT_EQ(record.deviceId, 0);
    EXPECT_EQ(record.eventType, PLX_EVENT_ARRIVAL);
    EXPECT_STREQ(record.productText, "P1 Phone");
    EXPECT_STREQ(record.pidText, "pid_61fe");
    const std::string path = record.devicePath;
    EXPECT_EQ(path, [&] {
      std::string lower = path;
      std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
      return lower;
    }());
  }
  DeviceStrings strings = {};
  ASSERT_EQ(Strings(0, strings), PLX_RESULT_OK);
  EXPECT_STREQ(strings.productText, "P1 Phone");
  EXPECT_STREQ(strings.pidText, "pid_61fe");
  EXPECT_NE(std::string(strings.pathText).find("vid_f1a0&pid_61fe"), std::string::npos);
}

TEST_F(DiscoveryTest, PhonesPluggedLaterGetTheLowestFreeIds) {
  LoadLab(kTwoModeLab);
  StartLibrary();
  ASSERT_EQ(plx_lab_plug("0.2.1", "P1", 2, "A"), PLX_LAB_OK);  // behind the external hub
  ASSERT_EQ(plx_lab_plug("0.4", "P1", 2, "B"), PLX_LAB_OK);
  HostMessages(4);
  EXPECT_EQ(ArrivedTypes(0).size(), 2u);
  EXPECT_EQ(ArrivedTypes(1).size(), 2u);
  // Registered before these phones came, so every interface is told. A
  // phone plugged while the start-up enumeration runs is told twice (the
  // second arrival of a path only notifies): count interfaces.
  std::vector<NotifyRecord> records;
  std::set<std::pair<uint16_t, std::string>> told;
  for (int i = 0; i < 300 && told.size() < 4; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    records = Callbacks(0, 0);
    for (const NotifyRecord& record : records) told.emplace(record.deviceId, record.devicePath);
  }
  ASSERT_EQ(told.size(), 4u);
  EXPECT_EQ(std::count_if(told.begin(), told.end(), [](const auto& t) { return t.first == 0; }), 2);
  EXPECT_EQ(records[0].deviceId, 0);
  EXPECT_STREQ(records[0].productText, "P1 Phone");
  EXPECT_STREQ(records[0].pidText, "pid_61fe");
  EXPECT_EQ(records[0].eventType, PLX_EVENT_ARRIVAL);

  ASSERT_EQ(plx_lab_unplug("0.2.1"), PLX_LAB_OK);
  const auto messages = HostMessages(6);
  int removals = 0;
  for (const auto& message : messages)
    removals += message.message == removal_ && message.deviceId == 0;
  EXPECT_EQ(removals, 2);
  // The host message of the last interface comes before the session lets
  // go of its device.
  for (int i = 0; i < 300 && !log_.Contains("rc = 0"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  DeviceStrings strings = {};
  EXPECT_EQ(Strings(0, strings), PLX_RESULT_NO_DEVICE);

  ASSERT_EQ(plx_lab_plug("0.1", "P1", 2, "C"), PLX_LAB_OK);  // 0 is free again
  HostMessages(8);
  EXPECT_EQ(ArrivedTypes(0).size(), 4u);
}

// The hub on 0.2 got no TID at the start: the root hub failed the driver-key
// request about its port. The phones plugged behind it after the fault had
// passed were never announced ("Failed to get TID") until the hub was
// replugged; now the hub is asked again at each arrival behind it.
TEST_F(DiscoveryTest, HubWhoseTidFailedOnceIsAskedAgainAtTheNextArrivalBehindIt) {
  constexpr uint32_t kDriverKeyRequest = 0x220420;  // IOCTL_USB_GET_NODE_CONNECTION_DRIVERKEY_NAME
  constexpr uint32_t kGenFailure = 31;
  LoadLab(kTwoModeLab);
  ASSERT_EQ(plx_lab_set_fault(PLX_LAB_FAULT_HUB_REQUEST, "0.2", kDriverKeyRequest, kGenFailure),
            PLX_LAB_OK);
  StartLibrary();
  for (const std::string& line : log_.Lines()) EXPECT_FALSE(LineText(line).starts_with("0.2 <=> "));

  // The fault lasts: the arrival asks again and is refused again.
  ASSERT_EQ(plx_lab_plug("0.2.1", "P1", 2, "A"), PLX_LAB_OK);
  ASSERT_EQ(plx_lab_wait_idle(5000), PLX_LAB_OK);
  EXPECT_TRUE(log_.Contains("Failed to get TID"));
  EXPECT_TRUE(HostMessages(1, 0).empty());

  ASSERT_EQ(plx_lab_clear_faults("0.2"), PLX_LAB_OK);
  ASSERT_EQ(plx_lab_plug("0.2.3", "P1", 2, "B"), PLX_LAB_OK);
  HostMessages(2);
  EXPECT_EQ(ArrivedTypes(0), (std::vector<uint32_t>{kDiagType, kModemType}));
  EXPECT_TRUE(log_.Contains("Allocated DeviceID = (0), TID = (0.2.3)"));
}

TEST_F(DiscoveryTest, VendorWithoutSettingGetsNoSession) {
  WriteSettings("[USB_INTERFACE]\npid_61fe.Diag=21\n");
  LoadLab(kTwoModeLab);
  StartLibrary();
  ASSERT_EQ(plx_lab_plug("0.3", "P1", 2, nullptr), PLX_LAB_OK);
  EXPECT_TRUE(HostMessages(1, 300).empty());
  EXPECT_TRUE(Callbacks(1, 100).empty());
  DeviceStrings strings = {};
  EXPECT_EQ(Strings(0, strings), PLX_RESULT_NO_DEVICE);
}

TEST_F(DiscoveryTest, SerialPortIsWrittenAndReadThroughTheEntry) {
  LoadLab(Plugged("0.1"));
  StartLibrary();
  HostMessages(2);
  uint8_t ping[] = {'p', 'i', 'n', 'g'};
  InterfaceIORequest write = {0, {}, ping, sizeof ping, 1000, kDiagType};
  ASSERT_EQ(Call(OP_WRITE_INTERFACE, &write), PLX_RESULT_OK);
  EXPECT_EQ(write.length, 4u);
  uint8_t got[16] = {};
  uint32_t size = sizeof got;
  ASSERT_EQ(plx_lab_received("0.1", 0, got, &size), PLX_LAB_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(got), size), "ping");

  const uint8_t pong[] = {'p', 'o', 'n', 'g'};
  ASSERT_EQ(plx_lab_respond("0.1", 0, pong, sizeof pong), PLX_LAB_OK);
  uint8_t buffer[32] = {};
  InterfaceIORequest read = {0, {}, buffer, sizeof buffer, 1000, kDiagType};
  ASSERT_EQ(Call(OP_READ_INTERFACE, &read), PLX_RESULT_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), read.length), "pong");
}

TEST_F(DiscoveryTest, AtSwitchReenumeratesTheSamePortUnderTheSameId) {
  LoadLab(Plugged("0.3"));
  StartLibrary();
  HostMessages(2);
  SwitchRequest request = {0, {}, 5};
  ASSERT_EQ(Call(OP_SWITCH, &request), PLX_RESULT_OK);
  ASSERT_EQ(plx_lab_wait_idle(5000), PLX_LAB_OK);
  const auto messages = HostMessages(5);
  int removals = 0;
  for (const auto& message : messages) removals += message.message == removal_;
  EXPECT_EQ(removals, 2);
  EXPECT_EQ(ArrivedTypes(0), (std::vector<uint32_t>{kModemType, kDiagType, kModemType})) << [&] {
    std::string text;
    for (const auto& line : log_.Lines()) text += line + "\n";
    return text;
  }();
  DeviceStrings strings = {};
  ASSERT_EQ(Strings(0, strings), PLX_RESULT_OK);
  EXPECT_STREQ(strings.pidText, "pid_6205");
}

TEST_F(DiscoveryTest, PhonePulledOutDuringAReadEndsTheReadWithAFailure) {
  LoadLab(Plugged("0.3"));
  StartLibrary();
  HostMessages(2);
  ASSERT_EQ(plx_lab_set_fault(PLX_LAB_FAULT_PULL_ON_TRANSFER, "0.3", 0, 0), PLX_LAB_OK);
  uint8_t buffer[32] = {};
  InterfaceIORequest read = {0, {}, buffer, sizeof buffer, 1000, kDiagType};
  const uint32_t result = Call(OP_READ_INTERFACE, &read);
  EXPECT_NE(result, PLX_RESULT_OK);
  DeviceStrings strings = {};
  for (int i = 0; i < 200 && Strings(0, strings) == PLX_RESULT_OK; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(Strings(0, strings), PLX_RESULT_NO_DEVICE);
  // The interface is gone: a new read finds no device.
  EXPECT_EQ(Call(OP_READ_INTERFACE, &read), PLX_RESULT_NO_DEVICE);
}

TEST_F(DiscoveryTest, DeviceInfoFollowsTheCapacityRuleAndListsTheInterfaces) {
  LoadLab(Plugged("0.3"));
  StartLibrary();
  HostMessages(2);
  DeviceRequest request = {0};
  DeviceInfo info;
  std::memset(&info, 0x5A, sizeof info);
  uint32_t capacity = 0;
  info.capacity = &capacity;
  ASSERT_EQ(Call(OP_GET_DEVICE_INFO, &request, &info), PLX_RESULT_CAPACITY);
  EXPECT_EQ(static_cast<unsigned char>(info.serialNumber[0]), 0x5A);  // untouched

  capacity = 0xFFFF;
  ASSERT_EQ(Call(OP_GET_DEVICE_INFO, &request, &info), PLX_RESULT_OK);
  const uint32_t total = capacity;
  EXPECT_GT(total, 9u);
  capacity = total;
  ASSERT_EQ(Call(OP_GET_DEVICE_INFO, &request, &info), PLX_RESULT_OK);
  EXPECT_EQ(capacity, total);
  capacity = total - 1;
  EXPECT_EQ(Call(OP_GET_DEVICE_INFO, &request, &info), PLX_RESULT_CAPACITY);

  capacity = total;
  ASSERT_EQ(Call(OP_GET_DEVICE_INFO, &request, &info), PLX_RESULT_OK);
  EXPECT_STREQ(info.serialNumber, "P1SERIAL");
  EXPECT_STREQ(info.manufacturer, "Halvex");
  EXPECT_STREQ(info.product, "P1 Phone");
  EXPECT_STREQ(info.networkAddress, "");
  // In arrival order: the modem (interface 1), then the diagnostic port.
  EXPECT_EQ(info.interfaces[0].interfaceNumber, 1u);
  EXPECT_STREQ(info.interfaces[0].interfaceString, "Modem");
  EXPECT_EQ(info.interfaces[1].interfaceNumber, 0u);
  EXPECT_STREQ(info.interfaces[1].interfaceString, "Diag");
  for (int i = 2; i < PLX_DEVICE_INFO_INTERFACES; ++i) {
    EXPECT_EQ(info.interfaces[i].interfaceNumber, 0xFFFFFFFFu);
    EXPECT_EQ(info.interfaces[i].interfaceString[0], 0);
  }
}

TEST_F(DiscoveryTest, AutoSwitchAndMsdSettingsFeedTheDeviceInfo) {
  const struct {
    const char* autoSwitch;
    uint32_t expected;
  } cases[] = {{"1,5", 5}, {"2", 0x8FFF}, {"2,5", 0x8FFF}, {"1", 255}, {"3,5", 0}, {nullptr, 0}};
  LoadLab(Plugged("0.3"));
  StartLibrary();
  HostMessages(2);
  for (const auto& c : cases) {
    std::string settings = kSettings;
    if (c.autoSwitch != nullptr)
      settings += std::string("[AUTO_SWITCH]\npid_61fe=") + c.autoSwitch + "\n";
    settings += "[VZWMSD]\npid_61fe=1,7\n";  // the second key; the first is missing
    WriteSettings(settings);
    DeviceRequest request = {0};
    DeviceInfo info = {};
    uint32_t capacity = 0xFFFF;
    info.capacity = &capacity;
    ASSERT_EQ(Call(OP_GET_DEVICE_INFO, &request, &info), PLX_RESULT_OK);
    EXPECT_EQ(info.autoSwitch, c.expected) << (c.autoSwitch ? c.autoSwitch : "missing");
    EXPECT_EQ(info.msdConfiguration, 7u);
  }
}

TEST_F(DiscoveryTest, IdsFrom1000AreRefusedForInfoWithoutSearching) {
  LoadLab(kTwoModeLab);
  StartLibrary();
  DeviceRequest request = {1000};
  EXPECT_EQ(Call(OP_GET_DEVICE_INFO, &request, nullptr), PLX_RESULT_NO_DEVICE);
  SwitchRequest big = {1000, {}, 5};
  EXPECT_EQ(Call(OP_SWITCH, &big), PLX_RESULT_NO_DEVICE);
}

}  // namespace
}  // namespace plx::test
