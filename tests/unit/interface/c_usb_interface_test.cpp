#include "interface/c_usb_interface.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <utility>
#include <vector>

#include "core/msg_dispatcher.h"
#include "core/registered_messages.h"
#include "core/supervisor.h"
#include "discovery/interface_classes.h"
#include "interface/held_requests.h"
#include "lab_phone_fixture.h"
#include "os/port.h"

namespace plx::test {
namespace {

constexpr char kDiagPart[] = "pid_61fe&mi_00";
constexpr char kModemPart[] = "pid_61fe&mi_01";
constexpr char kNoTextPart[] = "pid_61fe&mi_02";
constexpr char kSwitchPhonePart[] = "pid_6202";

bool AnyLineContains(const LogTail& log, const std::string& text) {
  for (const std::string& line : log.Lines()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

size_t AssertionLines(const LogTail& log) {
  size_t count = 0;
  for (const std::string& line : log.Lines()) count += line.find("|A]") != std::string::npos;
  return count;
}

// ---------------------------------------------------------------------------
// Attach

struct KeyCase {
  const char* name;
  const char* settings;
  uint32_t type;
};

const KeyCase kKeyCases[] = {
    {"CombinedKeyWins", "pid_61fe.Diag=21\npid_61fe=22\nDiag=23\n", 21},
    {"PidKeyBeforeInterfaceString", "pid_61fe=22\nDiag=23\n", 22},
    {"InterfaceStringAlone", "Diag=23\n", 23},
    {"ZeroEntriesFallThrough", "pid_61fe.Diag=0\npid_61fe=0\nDiag=23\n", 23},
    {"OtherPhoneIgnored", "pid_6302.Diag=21\npid_6302=22\n", 0},
    {"NoEntry", "", 0},
};

void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class AttachKeyTest : public LabPhoneTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(AttachKeyTest, TypeComesFromTheFirstNonZeroKey) {
  WriteSettings(std::string("[USB_INTERFACE]\n") + GetParam().settings);
  auto object = Attached<PlainUsbInterface>(kComPortInterfaceClass, kDiagPart);

  EXPECT_EQ(object->GetInterfaceString(), "Diag");
  EXPECT_TRUE(log_.Contains("Interface string = (Diag)"));
  EXPECT_TRUE(log_.Contains("m_eINTF = (" + std::to_string(GetParam().type) + ")"));
  std::vector<uint32_t> types;
  EXPECT_EQ(object->GetTypes(types), GetParam().type != 0);
  EXPECT_EQ(types.empty(), GetParam().type == 0);
}

INSTANTIATE_TEST_SUITE_P(Keys, AttachKeyTest, ::testing::ValuesIn(kKeyCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LabPhoneTest, AttachKeepsTheEventAndTheDescriptor) {
  PlainUsbInterface object;
  EXPECT_EQ(object.GetInterfaceNumber(), kNoInterfaceNumber);
  EXPECT_EQ(object.GetDeviceId(), kNoDeviceId);

  const std::string path = FindPath(kModemInterfaceClass, kModemPart);
  AttachTo(object, path, kModemInterfaceClass);
  EXPECT_EQ(object.GetDevicePath(), path);
  EXPECT_EQ(object.GetDeviceId(), kTestDeviceId);
  EXPECT_EQ(object.GetPidText(), "pid_61fe");
  EXPECT_EQ(object.GetInterfaceNumber(), 1u);
  EXPECT_EQ(object.GetInterfaceString(), "Modem");
  EXPECT_TRUE(ToGuid(object.GetClassGuid()) == kModemInterfaceClass);
}

TEST_F(LabPhoneTest, InterfaceWithoutStringNeverReadsTheSettings) {
  WriteSettings("[USB_INTERFACE]\npid_61fe=22\n");
  auto object = Attached<PlainUsbInterface>(kComPortInterfaceClass, kNoTextPart);

  EXPECT_TRUE(log_.Contains("No interface string"));
  EXPECT_FALSE(AnyLineContains(log_, "m_eINTF"));
  EXPECT_TRUE(object->GetInterfaceString().empty());
  EXPECT_EQ(object->GetInterfaceNumber(), 2u);
  std::vector<uint32_t> types;
  EXPECT_FALSE(object->GetTypes(types));
}

TEST_F(LabPhoneTest, StalledStringLeavesThePidKey) {
  WriteSettings("[USB_INTERFACE]\npid_61fe.Diag=21\npid_61fe=22\n");
  const std::string path = FindPath(kComPortInterfaceClass, kDiagPart);
  ASSERT_EQ(plx_lab_set_fault(PLX_LAB_FAULT_MISSING_STRING, kPhonePort, StringIndexOf(path), 0),
            PLX_LAB_OK);
  PlainUsbInterface object;
  AttachTo(object, path, kComPortInterfaceClass);

  EXPECT_TRUE(object.GetInterfaceString().empty());
  EXPECT_FALSE(AnyLineContains(log_, "Interface string ="));
  EXPECT_TRUE(log_.Contains("m_eINTF = (22)"));
}

TEST_F(LabPhoneTest, AttachAssertsItsPreconditions) {
  PlainUsbInterface object;
  DeviceEvent event;  // no device ID, no path
  uint8_t descriptor[9] = {9, 4};
  object.Attach(descriptor, &event, "", HubLocation{});
  EXPECT_EQ(AssertionLines(log_), 3u);
  object.Attach(nullptr, nullptr, "pid_61fe", HubLocation{});
  EXPECT_EQ(AssertionLines(log_), 5u);
}

// ---------------------------------------------------------------------------
// SwitchMode through the switch driver

TEST_F(LabPhoneTest, SwitchWithoutSwitchDriverIsNotAvailable) {
  auto object = Attached<PlainUsbInterface>(kComPortInterfaceClass, kDiagPart);
  log_.Mark();
  EXPECT_EQ(object->SwitchMode(3), kInterfaceNotAvailable);
  EXPECT_FALSE(AnyLineContains(log_, "HVXSWITCH"));
  EXPECT_FALSE(AnyLineContains(log_, "Failed to create"));
  ASSERT_EQ(plx_lab_wait_idle(5000), PLX_LAB_OK);
  EXPECT_TRUE(Present(kComPortInterfaceClass, kDiagPart));
}

struct SwitchCase {
  const char* name;
  uint32_t mode;
  uint32_t status;
  const char* presentAfter;  // the phone's PID once the lab is idle
};

const SwitchCase kSwitchCases[] = {
    {"Switches", 5, kInterfaceOk, "pid_6205"},
    {"SendsTheLowByteOnly", 0x105, kInterfaceOk, "pid_6205"},
    // The driver refuses a mode the phone lacks: a failure, not a success.
    {"RefusedModeIsAFailure", 9, kInterfaceNoCompletion, "pid_6202"},
};

void PrintTo(const SwitchCase& c, std::ostream* os) { *os << c.name; }

class SwitchDriverTest : public LabPhoneTest, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(SwitchDriverTest, PhoneReEnumeratesOnlyOnSuccess) {
  auto object = Attached<PlainUsbInterface>(kModemInterfaceClass, kSwitchPhonePart);
  log_.Mark();
  EXPECT_EQ(object->SwitchMode(GetParam().mode), GetParam().status);
  EXPECT_TRUE(log_.Contains("HVXSWITCH, error = (" + std::to_string(GetParam().status) + ")"));
  ASSERT_EQ(plx_lab_wait_idle(5000), PLX_LAB_OK);
  EXPECT_TRUE(Present(kModemInterfaceClass, GetParam().presentAfter));
}

INSTANTIATE_TEST_SUITE_P(Modes, SwitchDriverTest, ::testing::ValuesIn(kSwitchCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LabPhoneTest, SwitchDriverThatNeverCompletesIsCancelled) {
  auto object = Attached<PlainUsbInterface>(kModemInterfaceClass, kSwitchPhonePart);
  ASSERT_EQ(plx_lab_set_fault(PLX_LAB_FAULT_NEVER_COMPLETE, kSwitchPort, -1, 0), PLX_LAB_OK);
  log_.Mark();
  EXPECT_EQ(object->SwitchMode(5), kInterfaceNoCompletion);
  EXPECT_TRUE(log_.Contains("HVXSWITCH overlapped error, (258)"));
  EXPECT_TRUE(log_.Contains("HVXSWITCH, error = (7)"));

  // The cancelled request is gone: the driver takes the next one.
  ASSERT_EQ(plx_lab_clear_faults(kSwitchPort), PLX_LAB_OK);
  EXPECT_EQ(object->SwitchMode(5), kInterfaceOk);
  ASSERT_EQ(plx_lab_wait_idle(5000), PLX_LAB_OK);
  EXPECT_TRUE(Present(kModemInterfaceClass, "pid_6205"));
}

// The driver fails the request at once: no event comes, so waiting for one
// would only run out the 2500 ms under the session lock.
TEST_F(LabPhoneTest, SwitchDriverRefusalIsNotWaitedFor) {
  auto object = Attached<PlainUsbInterface>(kModemInterfaceClass, kSwitchPhonePart);
  log_.Mark();
  EXPECT_EQ(object->SwitchMode(9), kInterfaceNoCompletion);
  EXPECT_TRUE(AnyLineContains(log_, "HVXSWITCH request failed"));
  EXPECT_FALSE(AnyLineContains(log_, "HVXSWITCH overlapped error"));
  EXPECT_TRUE(log_.Contains("HVXSWITCH, error = (7)"));
}

// The driver holds the request past its cancellation and the handle's
// close: the record it writes into is kept until it lets the request go.
TEST_F(LabPhoneTest, SwitchDriverHoldingItsRequestKeepsItsMemory) {
  auto object = Attached<PlainUsbInterface>(kModemInterfaceClass, kSwitchPhonePart);
  ASSERT_EQ(plx_lab_set_fault(PLX_LAB_FAULT_NEVER_COMPLETE, kSwitchPort, -1, 0), PLX_LAB_OK);
  ASSERT_EQ(plx_lab_set_fault(PLX_LAB_FAULT_IGNORE_CANCEL, kSwitchPort, -1, 0), PLX_LAB_OK);
  const size_t kept = HeldRequests::Instance().Count();
  log_.Mark();
  EXPECT_EQ(object->SwitchMode(5), kInterfaceNoCompletion);
  EXPECT_TRUE(log_.Contains("HVXSWITCH overlapped error, (258)"));
  EXPECT_TRUE(log_.Contains("HVXSWITCH request still held by the driver"));
  EXPECT_EQ(HeldRequests::Instance().Count(), kept + 1);

  ASSERT_EQ(plx_lab_release(kSwitchPort, -1), PLX_LAB_OK);
  EXPECT_EQ(HeldRequests::Instance().Count(), kept);
  ASSERT_EQ(plx_lab_clear_faults(kSwitchPort), PLX_LAB_OK);
  EXPECT_EQ(object->SwitchMode(5), kInterfaceOk);
  ASSERT_EQ(plx_lab_wait_idle(5000), PLX_LAB_OK);
  EXPECT_TRUE(Present(kModemInterfaceClass, "pid_6205"));
}

// ---------------------------------------------------------------------------
// Delay timers

// Stands in for the "usb" window: collects the postponed events, which are
// posted to it alone.
class InternalWindow {
 public:
  InternalWindow() : window_(os::CreateHiddenWindow(&procedure_)) {
    MSGDispatcher& dispatcher = Supervisor::Instance().GetDispatcher();
    dispatcher.AddClient(window_, MSGDispatcher::kInternal);
    dispatcher.SetOwner(RegisteredMessages::Get().postpone, window_);
  }
  ~InternalWindow() { os::DestroyWindow(window_); }

  // The next postponed event posted, owned by the caller now; null if none.
  std::unique_ptr<PostponedEvent> NextPostponed() {
    os::Message message;
    while (os::WaitMessage(&message, window_, 1000) == 1) {
      if (message.message == RegisteredMessages::Get().postpone) {
        return std::unique_ptr<PostponedEvent>(reinterpret_cast<PostponedEvent*>(message.wParam));
      }
    }
    return nullptr;
  }

 private:
  class Procedure : public os::WindowProcedure {
   public:
    os::LResult OnMessage(os::WindowHandle window, uint32_t message, os::WParam wParam,
                          os::LParam lParam) override {
      return os::DefaultWindowProcedure(window, message, wParam, lParam);
    }
  };
  Procedure procedure_;
  os::WindowHandle window_;
};

class TimerRecorder : public PlainUsbInterface {
 public:
  void OnDelayTimer(uint32_t event, uint32_t value) override {
    calls.emplace_back(event, value);
    if (restartOnce) {
      restartOnce = false;
      StartDelayTimer(event + 1, value);
    }
  }
  std::vector<std::pair<uint32_t, uint32_t>> calls;
  bool restartOnce = false;
};

struct DelayCase {
  const char* name;
  const char* settings;
  uint32_t delay;
};

const DelayCase kDelayCases[] = {
    {"DefaultIs2000", "", 2000},
    {"EventKey", "1=500\n", 500},
    {"PhoneKeyWins", "pid_61fe.1=300\n1=500\n", 300},
    {"OtherEventsPhoneKeyIgnored", "pid_61fe.2=300\n1=500\n", 500},
    {"OtherPhoneIgnored", "pid_6302.1=300\n", 2000},
};

void PrintTo(const DelayCase& c, std::ostream* os) { *os << c.name; }

class DelayTimerTest : public LabPhoneTest, public ::testing::WithParamInterface<DelayCase> {};

TEST_P(DelayTimerTest, PostsTheEventWithItsDelay) {
  WriteSettings(std::string("[DELAY_TIMER]\n") + GetParam().settings);
  InternalWindow usbWindow;
  auto object = Attached<TimerRecorder>(kComPortInterfaceClass, kDiagPart);
  object->StartDelayTimer(1, 77);

  std::unique_ptr<PostponedEvent> posted = usbWindow.NextPostponed();
  ASSERT_NE(posted, nullptr);
  EXPECT_EQ(posted->delay, GetParam().delay);
  EXPECT_EQ(posted->deviceId, kTestDeviceId);
  EXPECT_EQ(posted->event, 1u);
  EXPECT_EQ(posted->value, 77u);
}

INSTANTIATE_TEST_SUITE_P(Settings, DelayTimerTest, ::testing::ValuesIn(kDelayCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LabPhoneTest, ExplicitZeroDelayIsAsserted) {
  WriteSettings("[DELAY_TIMER]\n1=0\n");
  InternalWindow usbWindow;
  auto object = Attached<TimerRecorder>(kComPortInterfaceClass, kDiagPart);
  log_.Mark();
  object->StartDelayTimer(1, 0);
  std::unique_ptr<PostponedEvent> posted = usbWindow.NextPostponed();
  ASSERT_NE(posted, nullptr);
  EXPECT_EQ(posted->delay, 0u);
  EXPECT_EQ(AssertionLines(log_), 1u);
}

TEST_F(LabPhoneTest, PostponedEventReachesOnlyItsInterfaceOnce) {
  InternalWindow usbWindow;
  auto owner = Attached<TimerRecorder>(kComPortInterfaceClass, kDiagPart);
  auto sibling = Attached<TimerRecorder>(kModemInterfaceClass, kModemPart);
  owner->StartDelayTimer(4, 99);
  std::unique_ptr<PostponedEvent> posted = usbWindow.NextPostponed();
  ASSERT_NE(posted, nullptr);

  for (int round = 0; round < 2; ++round) {
    sibling->DispatchDelayTimer(posted.get());
    owner->DispatchDelayTimer(posted.get());
  }
  EXPECT_TRUE(sibling->calls.empty());
  ASSERT_EQ(owner->calls.size(), 1u);
  EXPECT_EQ(owner->calls[0], std::make_pair(4u, 99u));
}

// Regression: two interfaces of a phone attached together start their timers
// within one millisecond tick; each event must still reach only its own.
TEST_F(LabPhoneTest, TimersStartedInOneTickStayApart) {
  InternalWindow usbWindow;
  auto first = Attached<TimerRecorder>(kComPortInterfaceClass, kDiagPart);
  auto second = Attached<TimerRecorder>(kModemInterfaceClass, kModemPart);
  first->StartDelayTimer(1, 10);
  second->StartDelayTimer(2, 20);
  std::unique_ptr<PostponedEvent> firstEvent = usbWindow.NextPostponed();
  std::unique_ptr<PostponedEvent> secondEvent = usbWindow.NextPostponed();
  ASSERT_NE(firstEvent, nullptr);
  ASSERT_NE(secondEvent, nullptr);
  EXPECT_NE(firstEvent->key, secondEvent->key);

  for (auto* object : {first.get(), second.get()}) {
    object->DispatchDelayTimer(firstEvent.get());
    object->DispatchDelayTimer(secondEvent.get());
  }
  EXPECT_EQ(first->calls, (std::vector<std::pair<uint32_t, uint32_t>>{{1, 10}}));
  EXPECT_EQ(second->calls, (std::vector<std::pair<uint32_t, uint32_t>>{{2, 20}}));
}

TEST_F(LabPhoneTest, OnDelayTimerMayStartTheNextTimer) {
  InternalWindow usbWindow;
  auto object = Attached<TimerRecorder>(kComPortInterfaceClass, kDiagPart);
  object->restartOnce = true;
  object->StartDelayTimer(1, 5);
  std::unique_ptr<PostponedEvent> first = usbWindow.NextPostponed();
  ASSERT_NE(first, nullptr);
  object->DispatchDelayTimer(first.get());
  std::unique_ptr<PostponedEvent> next = usbWindow.NextPostponed();
  ASSERT_NE(next, nullptr);
  object->DispatchDelayTimer(next.get());
  object->DispatchDelayTimer(first.get());

  EXPECT_EQ(object->calls, (std::vector<std::pair<uint32_t, uint32_t>>{{1, 5}, {2, 5}}));
}

// Regression: a postponed event that could not be posted (the "usb" window
// gone at a stop) was never freed; the leak checker of the sanitizer build
// sees it.
TEST_F(LabPhoneTest, PostponedEventThatCannotBePostedIsFreedBySender) {
  auto object = Attached<TimerRecorder>(kComPortInterfaceClass, kDiagPart);
  { InternalWindow usbWindow; }  // the window is gone before the post
  log_.Mark();
  object->StartDelayTimer(6, 1);
  EXPECT_TRUE(log_.Contains("Delay timer not started, event = (6)"));
}

}  // namespace
}  // namespace plx::test
