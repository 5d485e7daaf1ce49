// Mode switches: the AT modem, the modem filter driver, the switch driver
// and the lab's own switch, each re-enumerating the phone on its port.
#include "lab_fixture.h"
#include "os/port.h"

namespace plx::lab::testing {
namespace {

constexpr uint32_t kSwitchIoctl = 0x80002028;
constexpr uint32_t kModemFilterIoctl = 0x90000004;
constexpr uint32_t kIdleMs = 5000;
// The one-interface mode 5 exposes one COM port, on the device node itself.
constexpr const char* kMode5Port =
    "\\\\?\\usb#vid_f1a0&pid_6200#sn0001#{86e0d1e0-8089-11d0-9ce4-08003e301f73}";

// Each test starts with the phone on port 0.3 in mode 2, whose modem, switch driver and diagnostic
// port are the ways in. A successful switch ends in mode 5, which InMode5 recognises.
class ModeSwitchTest : public LabTest {
 protected:
  void SetUp() override {
    LabTest::SetUp();
    ASSERT_EQ(lab.Plug("0.3", "H100", 2, ""), LabError::kOk);
  }

  // What the AT modem answers to one command line.
  std::string AtCommand(const std::string& command) {
    // Opens the modem anew for each command and closes it before returning, so no handle is left
    // on a port that a mode switch is about to remove.
    os::DeviceHandle modem = Open(OnePath(kModemClass));
    EXPECT_NE(modem, nullptr);
    // In the Win32 order of fields, a read ends once 100 ms pass between bytes, or after 2000 + 80
    // * 1 = 2080 ms in total for the 80 bytes asked for below.
    EXPECT_TRUE(lab.SetCommTimeouts(modem, {100, 1, 2000, 2, 8000}));
    uint32_t count = 0;
    EXPECT_TRUE(lab.WriteFile(modem, command.data(), static_cast<uint32_t>(command.size()), &count,
                              nullptr));
    std::string answer(80, '\0');
    EXPECT_TRUE(lab.ReadFile(modem, answer.data(), 80, &count, nullptr));
    // Cuts the buffer to what arrived: "\r\nOK\r\n" fills 6 of the 80 bytes, and the zeros left
    // over would spoil the comparison.
    answer.resize(count);
    lab.CloseDevice(modem);
    return answer;
  }

  // Compares the whole list, so neither an empty list in the middle of a switch nor the diagnostic
  // port of mode 2 passes for mode 5.
  bool InMode5() { return Paths(kComPortClass) == std::vector<std::string>{kMode5Port}; }
};

TEST_F(ModeSwitchTest, AtModeAnswersOkAndReEnumerates) {
  EXPECT_EQ(AtCommand("AT+MODE=5\r\n"), "\r\nOK\r\n");
  // The modem answers first and the phone re-enumerates afterwards on the lab's thread, so the
  // paths may be read only once the lab is idle.
  ASSERT_TRUE(lab.WaitIdle(kIdleMs));
  EXPECT_TRUE(Paths(kModemClass).empty());
  EXPECT_TRUE(InMode5());
}

TEST_F(ModeSwitchTest, AtAnswersForOtherCommands) {
  struct Case {
    std::string command;
    std::string answer;
  };
  // The model has modes 2 and 5 only, so mode 9 is an error just like the non-number x. The last
  // case sends two command lines in one write and gets both answers, joined in order.
  const Case cases[] = {{"AT\r", "\r\nOK\r\n"},
                        {"AT+MODE=9\r\n", "\r\nERROR\r\n"},
                        {"AT+MODE=x\r", "\r\nERROR\r\n"},
                        {"hello\r", "\r\nERROR\r\n"},
                        {"ATE0\rAT\r", "\r\nOK\r\n\r\nOK\r\n"}};
  for (const auto& c : cases) EXPECT_EQ(AtCommand(c.command), c.answer) << c.command;
  // Lets any switch started by mistake finish, so that it would show in the next check.
  ASSERT_TRUE(lab.WaitIdle(kIdleMs));
  EXPECT_EQ(Paths(kModemClass).size(), 1u);  // still in mode 2
}

TEST_F(ModeSwitchTest, SwitchDriverCompletesOverlappedAndReEnumerates) {
  // The switch driver's interface carries the device's own instance ID.
  ASSERT_EQ(OnePath(kSwitchClass),
            "\\\\?\\usb#vid_f1a0&pid_61fe#sn0001#{8da8ae77-d0ed-4673-8778-0c9da9f967ed}");
  os::DeviceHandle driver = Open(OnePath(kSwitchClass), os::kFileFlagOverlapped);
  ASSERT_NE(driver, nullptr);
  os::UniqueEvent event(os::CreateEvent(true, false));
  os::Overlapped overlapped;
  overlapped.event = event.get();
  uint8_t mode = 5, out = 0;
  uint32_t returned = 0;
  // The return value is ignored because an overlapped request may finish at once or stay pending,
  // and the event covers both. The buffers and the Overlapped are locals and must outlive the
  // request.
  lab.IoControl(driver, kSwitchIoctl, &mode, 1, &out, 1, &returned, &overlapped);
  ASSERT_EQ(os::WaitForEvent(event.get(), 2500), os::WaitResult::kSignaled);
  // The event is already signaled, so there is no need to wait here. The driver gives the
  // requested mode back as its one byte of output.
  ASSERT_TRUE(lab.GetOverlappedResult(driver, &overlapped, &returned, false));
  EXPECT_EQ(returned, 1u);
  EXPECT_EQ(out, 5);
  lab.CloseDevice(driver);
  ASSERT_TRUE(lab.WaitIdle(kIdleMs));
  EXPECT_TRUE(InMode5());
}

TEST_F(ModeSwitchTest, SwitchDriverThatNeverCompletesIsCancelled) {
  // Aimed at the device function and not at an interface number, since kTestLab puts the switch
  // driver on the device itself.
  lab.AddFault({FaultKind::kNeverComplete, "0.3", kDeviceFunction, 0});
  os::DeviceHandle driver = Open(OnePath(kSwitchClass), os::kFileFlagOverlapped);
  // Starts signaled on purpose: the timeout seen below can then only come from the request having
  // reset it.
  os::UniqueEvent event(os::CreateEvent(true, true));
  os::Overlapped overlapped;
  overlapped.event = event.get();
  uint8_t mode = 5, out = 0;
  uint32_t returned = 0;
  EXPECT_FALSE(lab.IoControl(driver, kSwitchIoctl, &mode, 1, &out, 1, &returned, &overlapped));
  EXPECT_EQ(os::LastError(), os::kErrorIoPending);
  EXPECT_EQ(os::WaitForEvent(event.get(), 0), os::WaitResult::kTimeout);  // reset at the start
  EXPECT_FALSE(lab.GetOverlappedResult(driver, &overlapped, &returned, false));
  EXPECT_EQ(os::LastError(), os::kErrorIoIncomplete);
  // Cancelling completes the request: the event is signaled, and the result turns from incomplete
  // to aborted. The waiting call below therefore returns instead of hanging.
  ASSERT_TRUE(lab.CancelIo(driver));
  EXPECT_EQ(os::WaitForEvent(event.get(), 0), os::WaitResult::kSignaled);
  EXPECT_FALSE(lab.GetOverlappedResult(driver, &overlapped, &returned, true));
  EXPECT_EQ(os::LastError(), os::kErrorOperationAborted);
  lab.CloseDevice(driver);
  // A request that was cancelled must not switch the phone later, so the modem of mode 2 has to be
  // there still.
  ASSERT_TRUE(lab.WaitIdle(kIdleMs));
  EXPECT_EQ(Paths(kModemClass).size(), 1u);
}

TEST_F(ModeSwitchTest, ModemFilterSwitchOnTheModemPort) {
  os::DeviceHandle modem = Open(OnePath(kModemClass));
  os::UniqueEvent event(os::CreateEvent(true, false));
  os::Overlapped overlapped;
  overlapped.event = event.get();
  // Byte 4 carries the mode to switch to, here 5.
  uint8_t request[9] = {0x40, 0x01, 0, 0, 5, 0, 0, 0, 0};
  uint8_t out[5] = {};
  uint32_t returned = 0;
  lab.IoControl(modem, kModemFilterIoctl, request, sizeof(request), out, sizeof(out), &returned,
                &overlapped);
  // Not fatal, so that the modem is closed even when the event never comes.
  EXPECT_EQ(os::WaitForEvent(event.get(), 2000), os::WaitResult::kSignaled);
  lab.CloseDevice(modem);
  ASSERT_TRUE(lab.WaitIdle(kIdleMs));
  EXPECT_TRUE(InMode5());
}

TEST_F(ModeSwitchTest, DiagPortWithoutTheFilterRefusesTheFilterRequest) {
  // Sends the same bytes as the test before, but to the diagnostic port, for which kTestLab lists
  // no lower filters. Without an Overlapped the refusal comes straight from the call.
  os::DeviceHandle diag = Open(OnePath(kComPortClass));
  uint8_t request[9] = {0x40, 0x01, 0, 0, 5, 0, 0, 0, 0};
  uint8_t out[5] = {};
  uint32_t returned = 0;
  EXPECT_FALSE(lab.IoControl(diag, kModemFilterIoctl, request, sizeof(request), out, sizeof(out),
                             &returned, nullptr));
  EXPECT_EQ(os::LastError(), os::kErrorInvalidFunction);
  lab.CloseDevice(diag);
}

TEST_F(ModeSwitchTest, HandlesOfTheOldModeFailAfterTheSwitch) {
  os::DeviceHandle diag = Open(OnePath(kComPortClass));
  // The write below follows without a wait, so the old interfaces must be gone when SwitchMode
  // returns. The new ones may come later, hence the WaitIdle before InMode5. Both modes have a COM
  // port, but the old handle doesn't pass over to the new one.
  ASSERT_EQ(lab.SwitchMode("0.3", 5), LabError::kOk);
  uint32_t written = 0;
  EXPECT_FALSE(lab.WriteFile(diag, "x", 1, &written, nullptr));
  EXPECT_EQ(os::LastError(), os::kErrorDeviceNotConnected);
  lab.CloseDevice(diag);
  ASSERT_TRUE(lab.WaitIdle(kIdleMs));
  EXPECT_TRUE(InMode5());
  // Mode 7 isn't in the model, while port 0.4 exists on the 4-port root hub but holds no phone.
  // The two refusals have different errors.
  EXPECT_EQ(lab.SwitchMode("0.3", 7), LabError::kNoMode);
  EXPECT_EQ(lab.SwitchMode("0.4", 2), LabError::kPortEmpty);
}

// Keeps the device-change events a window receives.
class EventLog : public os::WindowProcedure {
 public:
  os::LResult OnMessage(os::WindowHandle, uint32_t message, os::WParam wParam,
                        os::LParam lParam) override {
    if (message == os::kWmDeviceChange && lParam != 0) {
      const auto* record = reinterpret_cast<const os::DeviceBroadcastInterface*>(lParam);
      // Copies the name, as the record is gone after the call, and lowers its case to match the
      // paths that SetupAPI gives. Messages without a record, such as a change of the tree, aren't
      // kept.
      events.emplace_back(wParam, ToLower(record->name));
    }
    return 1;
  }
  std::vector<std::pair<os::WParam, std::string>> events;
};

TEST_F(ModeSwitchTest, WindowSeesTheOldPortLeaveThenTheNewArrive) {
  EventLog log;
  os::WindowHandle window = os::CreateHiddenWindow(&log);
  os::DeviceBroadcastInterface filter;
  filter.size = sizeof(filter);
  filter.deviceType = os::kDbtDevtypDeviceInterface;
  filter.classGuid = kComPortClass;
  ASSERT_NE(lab.RegisterNotification(window, &filter, 0), nullptr);
  // Must be read before the switch, after which the old port can no longer be enumerated.
  std::string old = OnePath(kComPortClass);
  // The lab's thread sends the messages; this thread handles them while it waits.
  ASSERT_EQ(AtCommand("AT+MODE=5\r"), "\r\nOK\r\n");
  os::Message msg;
  // Waits at most 100 times 50 ms, about 5 seconds, and stops as soon as both events are in.
  // Without these waits the messages from the lab's thread would not be handled.
  for (int i = 0; i < 100 && log.events.size() < 2; ++i) os::WaitMessage(&msg, window, 50);
  ASSERT_EQ(log.events.size(), 2u);
  EXPECT_EQ(log.events[0], std::make_pair(os::WParam{os::kDbtDeviceRemoveComplete}, old));
  EXPECT_EQ(log.events[1],
            std::make_pair(os::WParam{os::kDbtDeviceArrival}, std::string(kMode5Port)));
  os::DestroyWindow(window);
}

}  // namespace
}  // namespace plx::lab::testing
