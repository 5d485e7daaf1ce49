// How requests end as Windows ends them: a request a driver fails at once
// sets no event, a driver may hold a request past its cancellation and the
// close of its handle, and a serial write may time out part-way.
#include <thread>

#include "lab_fixture.h"
#include "os/port.h"

namespace plx::lab::testing {
namespace {

constexpr uint32_t kSwitchIoctl = 0x80002028;
constexpr uint32_t kModemFilterIoctl = 0x90000004;
constexpr int kModemInterface = 0;
constexpr int kDiagInterface = 1;

class RequestLifetimeTest : public LabTest {
 protected:
  void SetUp() override {
    LabTest::SetUp();
    ASSERT_EQ(lab.Plug("0.3", "H100", 2, ""), LabError::kOk);
  }

  void HoldRequestsOf(int function) {
    lab.AddFault({FaultKind::kNeverComplete, "0.3", function, 0});
    lab.AddFault({FaultKind::kIgnoreCancel, "0.3", function, 0});
  }

  // Starts the switch driver's request for `mode` on an overlapped handle;
  // the event starts signalled so that a reset shows.
  bool StartSwitch(os::DeviceHandle driver, uint8_t mode) {
    request.mode = mode;
    overlapped.event = event.get();
    return lab.IoControl(driver, kSwitchIoctl, &request.mode, 1, &request.echo, 1,
                         &request.returned, &overlapped);
  }

  bool Signalled() { return os::WaitForEvent(event.get(), 0) == os::WaitResult::kSignaled; }

  struct {
    uint8_t mode = 0;
    uint8_t echo = 0;
    uint32_t returned = 0;
  } request;
  os::UniqueEvent event{os::CreateEvent(true, true)};
  os::Overlapped overlapped;
};

TEST_F(RequestLifetimeTest, RequestFailedAtOnceSetsNoEvent) {
  struct Case {
    const char* name;
    uint32_t code;
    uint8_t mode;
    uint32_t error;
  };
  const Case cases[] = {
      {"mode the phone lacks", kSwitchIoctl, 9, os::kErrorGenFailure},
      {"control the driver does not know", 0x80002000, 5, os::kErrorInvalidFunction},
  };
  os::DeviceHandle driver = Open(OnePath(kSwitchClass), os::kFileFlagOverlapped);
  ASSERT_NE(driver, nullptr);
  for (const Case& c : cases) {
    ASSERT_TRUE(os::SetEvent(event.get()));
    request.mode = c.mode;
    overlapped.event = event.get();
    EXPECT_FALSE(lab.IoControl(driver, c.code, &request.mode, 1, &request.echo, 1,
                               &request.returned, &overlapped))
        << c.name;
    EXPECT_EQ(os::LastError(), c.error) << c.name;
    EXPECT_FALSE(Signalled()) << c.name;
    // The Overlapped tells nothing of it: it reads as running.
    EXPECT_FALSE(lab.GetOverlappedResult(driver, &overlapped, &request.returned, false)) << c.name;
    EXPECT_EQ(os::LastError(), os::kErrorIoIncomplete) << c.name;
  }
  lab.CloseDevice(driver);
}

TEST_F(RequestLifetimeTest, HeldRequestOutlivesCancelAndCloseUntilReleased) {
  HoldRequestsOf(kDeviceFunction);
  os::DeviceHandle driver = Open(OnePath(kSwitchClass), os::kFileFlagOverlapped);
  ASSERT_FALSE(StartSwitch(driver, 5));
  ASSERT_EQ(os::LastError(), os::kErrorIoPending);

  ASSERT_TRUE(lab.CancelIo(driver));
  EXPECT_FALSE(Signalled());
  EXPECT_FALSE(lab.GetOverlappedResult(driver, &overlapped, &request.returned, false));
  EXPECT_EQ(os::LastError(), os::kErrorIoIncomplete);
  ASSERT_TRUE(lab.CloseDevice(driver));
  EXPECT_FALSE(Signalled());

  EXPECT_TRUE(lab.Release("0.3", kDeviceFunction));
  EXPECT_TRUE(Signalled());
  EXPECT_FALSE(lab.GetOverlappedResult(driver, &overlapped, &request.returned, false));
  EXPECT_EQ(os::LastError(), os::kErrorOperationAborted);
  EXPECT_FALSE(lab.Release("0.3", kDeviceFunction));  // nothing held any more
}

TEST_F(RequestLifetimeTest, ReleaseDuringTheCancelEndsItThere) {
  HoldRequestsOf(kDeviceFunction);
  os::DeviceHandle driver = Open(OnePath(kSwitchClass), os::kFileFlagOverlapped);
  ASSERT_FALSE(StartSwitch(driver, 5));
  std::thread releaser([&] {
    while (!lab.Release("0.3", kDeviceFunction)) std::this_thread::yield();
  });
  ASSERT_TRUE(lab.CloseDevice(driver));
  releaser.join();
  EXPECT_TRUE(Signalled());
}

// The file stays open while its driver holds a request on it: a serial port,
// which has one opener, cannot be opened again until the phone goes.
TEST_F(RequestLifetimeTest, HeldSerialRequestKeepsThePortOpenUntilThePhoneLeaves) {
  HoldRequestsOf(kModemInterface);
  os::DeviceHandle modem = Open(OnePath(kModemClass), os::kFileFlagOverlapped);
  ASSERT_NE(modem, nullptr);
  uint8_t setup[9] = {0x40, 0x01, 0, 0, 5};
  uint8_t answer[5] = {};
  uint32_t returned = 0;
  overlapped.event = event.get();
  ASSERT_FALSE(lab.IoControl(modem, kModemFilterIoctl, setup, sizeof setup, answer, sizeof answer,
                             &returned, &overlapped));
  ASSERT_TRUE(lab.CloseDevice(modem));
  const std::string path = OnePath(kModemClass);
  EXPECT_EQ(Open(path), nullptr);
  EXPECT_EQ(os::LastError(), os::kErrorAccessDenied);

  ASSERT_EQ(lab.Unplug("0.3"), LabError::kOk);
  EXPECT_TRUE(Signalled());
  EXPECT_FALSE(lab.GetOverlappedResult(modem, &overlapped, &returned, false));
  EXPECT_EQ(os::LastError(), os::kErrorDeviceNotConnected);
  ASSERT_EQ(lab.Plug("0.3", "H100", 2, ""), LabError::kOk);
  os::DeviceHandle again = Open(path);
  EXPECT_NE(again, nullptr);
  lab.CloseDevice(again);
}

TEST_F(RequestLifetimeTest, TimedOutWriteMovesOnlyWhatWentOut) {
  struct Case {
    uint32_t sent;
    std::string arrived;
  };
  const Case cases[] = {{0, ""}, {4, "AT+M"}, {64, "AT+MODE=5\r\n"}};
  const std::string command = "AT+MODE=5\r\n";
  for (const Case& c : cases) {
    lab.ClearFaults("0.3");
    lab.AddFault({FaultKind::kWriteTimeout, "0.3", kDiagInterface, c.sent});
    os::DeviceHandle port = Open(OnePath(kComPortClass));
    ASSERT_NE(port, nullptr);
    ASSERT_TRUE(lab.SetCommTimeouts(port, {0, 0, 0, 0, 20}));
    uint32_t written = 99;
    EXPECT_TRUE(lab.WriteFile(port, command.data(), static_cast<uint32_t>(command.size()), &written,
                              nullptr));
    EXPECT_EQ(written, c.arrived.size()) << c.sent;
    Bytes received;
    size_t needed = 0;
    ASSERT_EQ(lab.Received("0.3", kDiagInterface, 0, 64, &received, &needed), LabError::kOk);
    EXPECT_EQ(std::string(received.begin(), received.end()), c.arrived);
    lab.CloseDevice(port);
  }
}

}  // namespace
}  // namespace plx::lab::testing
