#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/registered_messages.h"
#include "core/supervisor.h"
#include "lab_test_fixture.h"
#include "os/device_stack.h"
#include "os/port.h"
#include "plx/plx_lab.h"
#include "session/device_event.h"
#include "two_mode_lab.h"

namespace plx::test {
namespace {

constexpr char kSettings[] =
    "[VENDOR]\nvid_f1a0=1\n"
    "[USB_INTERFACE]\npid_61fe.Diag=21\npid_61fe.Modem=3\npid_6205.Modem=3\n";

// The settings are written in SetUp, before a test body calls StartLibrary, so the library starts
// with them in place.
class MonitorTest : public LabTest {
 protected:
  void SetUp() override {
    LabTest::SetUp();
    WriteSettings(kSettings);
  }

  // Valid only after StartLibrary: the result of Find is dereferenced unchecked.
  os::WindowHandle UsbWindow() {
    return Supervisor::Instance().GetThreadMgr().Find("usb")->GetWindow();
  }

  // Polls every 10 ms and counts only the sleeps, so the real wait can run somewhat past ms. With
  // ms = 0 it returns false without looking at the log.
  bool WaitForLine(const std::string& text, uint32_t ms = 3000) {
    for (uint32_t waited = 0; waited < ms; waited += 10) {
      if (log_.Contains(text)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Sends the system's device-interface report to the "usb" window.
  void Report(uint32_t eventType, uint32_t deviceType, const os::Guid& guid,
              const std::string& path) {
    // The terminator copied below fits because the fixed part of the record already holds the
    // first byte of name.
    std::vector<uint8_t> bytes(sizeof(os::DeviceBroadcastInterface) + path.size(), 0);
    auto* record = reinterpret_cast<os::DeviceBroadcastInterface*>(bytes.data());
    record->size = static_cast<uint32_t>(bytes.size());
    record->deviceType = deviceType;
    record->classGuid = guid;
    std::memcpy(record->name, path.c_str(), path.size() + 1);
    // The record lives in a local buffer, so this must be a send, which returns after the window
    // has handled it, and not a post.
    os::SendMessage(UsbWindow(), os::kWmDeviceChange, eventType,
                    reinterpret_cast<os::LParam>(record));
  }

  // The lab's path of the phone's modem interface, as the log names it.
  std::string ModemPath() {
    for (const auto& line : log_.Lines()) {
      const std::string text = LineText(line);
      // The prefix "(8000) - " is 9 characters long, hence substr(9) leaves the bare path. The
      // first match wins, and an empty string means no such line.
      if (text.rfind("(8000) - ", 0) == 0 && text.find("{2c7089aa") != std::string::npos) {
        return text.substr(9);
      }
    }
    return {};
  }
};

// The same GUID as the text in braces at the end of the test paths, so class and path agree.
const os::Guid kModemClass = {
    0x2C7089AA, 0x2E0E, 0x11D1, {0xB1, 0x14, 0x00, 0xC0, 0x4F, 0xC2, 0xAA, 0xE4}};

TEST_F(MonitorTest, ReportsOfOtherKindsAreIgnored) {
  LoadLab(kTwoModeLab);
  StartLibrary();
  log_.Mark();
  const std::string path =
      "\\\\?\\usb#vid_f1a0&pid_61fe&mi_01#6&1&0&0001#{2c7089aa-2e0e-11d1-b114-00c04fc2aae4}";
  Report(0x8000, 2, kModemClass, path);  // a volume
  Report(0x8003, 5, kModemClass, path);  // query remove
  // An arrival without a record: the null pointer must be ignored without a log line.
  os::SendMessage(UsbWindow(), os::kWmDeviceChange, 0x8000, 0);
  os::SendMessage(UsbWindow(), os::kWmDeviceChange, os::kDbtDevNodesChanged, 0);
  const auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 1u) << lines[0];
  EXPECT_EQ(LineText(lines[0]), "DBT_DEVNODES_CHANGED");
}

// A device-interface record whose size ends before its class and path is not
// read past that size: the receiver's copy of it holds no more.
TEST_F(MonitorTest, RecordShorterThanItsFixedPartIsIgnored) {
  LoadLab(kTwoModeLab);
  StartLibrary();
  log_.Mark();
  const std::string path =
      "\\\\?\\usb#vid_f1a0&pid_61fe&mi_01#6&1&0&0001#{2c7089aa-2e0e-11d1-b114-00c04fc2aae4}";
  // In the Win32 layout the class starts at byte 12 and the path at byte 28, so 12 cuts off both
  // and 27 falls one byte short of the path. The buffer itself stays full length, which leaves the
  // size field as the only reason to ignore the record.
  for (uint32_t size : {12u, 27u}) {
    std::vector<uint8_t> bytes(sizeof(os::DeviceBroadcastInterface) + path.size(), 0);
    auto* record = reinterpret_cast<os::DeviceBroadcastInterface*>(bytes.data());
    record->size = size;
    record->deviceType = os::kDbtDevtypDeviceInterface;
    record->classGuid = kModemClass;
    std::memcpy(record->name, path.c_str(), path.size() + 1);
    os::SendMessage(UsbWindow(), os::kWmDeviceChange, 0x8000, reinterpret_cast<os::LParam>(record));
  }
  EXPECT_TRUE(log_.Lines().empty()) << log_.Lines()[0];
}

TEST_F(MonitorTest, InvalidAndUnknownPathsAreDroppedWithALine) {
  LoadLab(kTwoModeLab);
  StartLibrary();
  log_.Mark();
  Report(0x8000, 5, kModemClass, "\\\\?\\short");
  EXPECT_TRUE(log_.Contains("Invalid dbcc_name = (\\\\?\\short)"));
  Report(0x8000, 5, kModemClass, std::string(513, 'p'));
  // Matching up to the closing bracket shows that the long path is logged uncut.
  EXPECT_EQ(log_.Matching("Invalid dbcc_name = (" + std::string(513, 'p') + ")").size(), 1u);
  // A removal that no session holds changes nothing.
  Report(0x8004, 5, kModemClass,
         "\\\\?\\usb#vid_9999&pid_0001#x#{2c7089aa-2e0e-11d1-b114-00c04fc2aae4}");
  EXPECT_TRUE(HostMessages(1, 200).empty());
}

TEST_F(MonitorTest, UpperCaseReportsReachTheSessionsLowerCased) {
  LoadLab(kTwoModeLab);
  StartLibrary();
  ASSERT_EQ(plx_lab_plug("0.3", "P1", 2, nullptr), PLX_LAB_OK);
  HostMessages(2);
  // Read before the log is marked again, since the arrival lines it searches come from the plug.
  const std::string path = ModemPath();
  ASSERT_FALSE(path.empty());
  std::string upper = path;
  // toupper is undefined for negative values, which a plain char may hold.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The same interface reported again in upper case is known to its session.
  log_.Mark();
  Report(0x8000, 5, kModemClass, upper);
  // Taken after the plug's own arrival has been told, which may still run.
  EXPECT_TRUE(WaitForLine("(8000) - " + path));
  // The phone's two interfaces are already held, so taking the upper-case path for a new one would
  // log size 3.
  EXPECT_FALSE(log_.Contains("Interface added, array size = (3)"));
  EXPECT_EQ(HostMessages(3, 200).size(), 2u);  // no new arrival message
}

TEST_F(MonitorTest, PostponedEventsFireOnceAndAreFreed) {
  LoadLab(kTwoModeLab);
  StartLibrary();
  log_.Mark();
  auto* record = new PostponedEvent{12, 7, 1234, 3, 30};
  // Ownership of the record passes with the post; the test must not touch or delete it afterwards.
  Supervisor::Instance().GetDispatcher().Post(RegisteredMessages::Get().postpone,
                                              reinterpret_cast<os::WParam>(record), 0, false, true);
  ASSERT_TRUE(WaitForLine("OnTimer, event = (3)"));
  const auto set = log_.Matching("Set timer, Delayed = (3), interface = (7)");
  ASSERT_EQ(set.size(), 1u);
  EXPECT_NE(set[0].find("[usb|12|I]"), std::string::npos) << set[0];
  // Leaves time for a timer that wrongly repeats to log a second line.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(log_.Matching("OnTimer, event = (3)").size(), 1u);

  // A record with no delay is asserted and still runs; one still pending at
  // stop is freed with the window.
  Supervisor::Instance().GetDispatcher().Post(
      RegisteredMessages::Get().postpone,
      reinterpret_cast<os::WParam>(new PostponedEvent{1, 0, 1, 4, 0}), 0, false, true);
  ASSERT_TRUE(WaitForLine("OnTimer, event = (4)"));
  EXPECT_GE(log_.Matching("Assertion failed!!!").size(), 1u);
  Supervisor::Instance().GetDispatcher().Post(
      RegisteredMessages::Get().postpone,
      reinterpret_cast<os::WParam>(new PostponedEvent{1, 0, 1, 5, 60000}), 0, false, true);
  // Waiting for this line ensures the record has reached its timer before the test ends; the long
  // delay keeps it pending until then.
  ASSERT_TRUE(WaitForLine("Set timer, Delayed = (5), interface = (0)"));
}

TEST_F(MonitorTest, MalformedDescriptorsGiveNoSessionAndNoCrash) {
  LoadLab(ReadExample("broken_phone.json"));
  StartLibrary();
  EXPECT_TRUE(HostMessages(1, 500).empty());
  DeviceRequest request = {0};
  EXPECT_EQ(Call(OP_GET_DEVICE_STRINGS, &request, nullptr), PLX_RESULT_NO_DEVICE);
}

}  // namespace
}  // namespace plx::test

namespace plx::test {
namespace {

// Seven phones on a root hub and an external hub that answer every request
// late: announcing them at the start takes seconds, well past the stop's
// wait for the "usb" thread.
std::string SlowStation() {
  std::string plugged;
  for (const char* port : {"0.1", "0.3", "0.4", "0.2.1", "0.2.2", "0.2.3", "0.2.4"}) {
    if (!plugged.empty()) plugged += ", ";
    plugged += std::string(R"({ "port": ")") + port +
               R"(", "model": "P1", "mode": 2, "serial": "S)" + port + "\" }";
  }
  return TwoModeLab("", plugged);
}

TEST_F(MonitorTest, StopDuringTheStartsAnnouncementsEndsTheUsbThreadInTime) {
  LoadLab(SlowStation());
  for (const char* hub : {"0", "0.2"}) {
    ASSERT_EQ(plx_lab_set_fault(PLX_LAB_FAULT_HUB_SLOW, hub, 25, 0), PLX_LAB_OK);
  }
  StartLibrary(false);
  ASSERT_FALSE(HostMessages(1, 10000).empty()) << "the first phone is announced";
  ASSERT_EQ(Call(OP_STOP, nullptr), PLX_RESULT_OK);
  EXPECT_TRUE(log_.Contains("The stop came while present interfaces were announced"));
  EXPECT_TRUE(log_.Contains("(usb) exited normally"));
  for (const std::string& line : log_.Lines()) {
    EXPECT_EQ(LineText(line).find("Force thread termination"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace plx::test
