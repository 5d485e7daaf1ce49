// Serial functions of a phone: COMMTIMEOUTS, line settings, scripts, faults.
#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "lab_fixture.h"
#include "os/port.h"

namespace plx::lab::testing {
namespace {

constexpr int kDiagInterface = 1;
constexpr uint32_t kMax = os::kMaxDword;

class SerialPortTest : public LabTest {
 protected:
  void SetUp() override {
    LabTest::SetUp();
    ASSERT_EQ(lab.Plug("0.3", "H100", 2, ""), LabError::kOk);
    port = Open(OnePath(kComPortClass));
    ASSERT_NE(port, nullptr);
  }
  void TearDown() override { lab.CloseDevice(port); }

  void PhoneSends(const std::string& text) {
    ASSERT_EQ(lab.Respond("0.3", kDiagInterface, 0, Bytes(text.begin(), text.end())),
              LabError::kOk);
  }

  std::string Read(uint32_t size) {
    std::string buffer(size, '\0');
    uint32_t read = 0;
    EXPECT_TRUE(lab.ReadFile(port, buffer.data(), size, &read, nullptr));
    buffer.resize(read);
    return buffer;
  }

  bool Write(const std::string& text, uint32_t* written) {
    return lab.WriteFile(port, text.data(), static_cast<uint32_t>(text.size()), written, nullptr);
  }

  os::DeviceHandle port = nullptr;
};

struct TimeoutCase {
  const char* name;
  os::CommTimeouts timeouts;
  std::string queued;
  uint32_t asked;
  std::string read;
};

void PrintTo(const TimeoutCase& c, std::ostream* os) { *os << c.name; }

class ReadTimeoutTest : public SerialPortTest, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(ReadTimeoutTest, ReadsWhatTheTimeoutsAllow) {
  const TimeoutCase& c = GetParam();
  ASSERT_TRUE(lab.SetCommTimeouts(port, c.timeouts));
  if (!c.queued.empty()) PhoneSends(c.queued);
  EXPECT_EQ(Read(c.asked), c.read);
}

const TimeoutCase kTimeoutCases[] = {
    {"AtOnceWithNothing", {kMax, 0, 0, 0, 0}, "", 10, ""},
    {"AtOnceWithWhatIsThere", {kMax, 0, 0, 0, 0}, "abc", 10, "abc"},
    {"TotalRunsOutEmpty", {0, 0, 20, 0, 0}, "", 10, ""},
    {"TotalRunsOutWithPart", {0, 1, 20, 0, 0}, "abc", 10, "abc"},
    {"NoTimeoutsWaitForTheWhole", {0, 0, 0, 0, 0}, "0123456789", 4, "0123"},
    {"IntervalEndsAfterSilence", {10, 1, 5000, 0, 0}, "\r\nOK\r\n", 80, "\r\nOK\r\n"},
    {"FirstBytesWithNothing", {kMax, kMax, 20, 0, 0}, "", 10, ""},
    {"FirstBytesWithSome", {kMax, kMax, 5000, 0, 0}, "xy", 10, "xy"},
};

INSTANTIATE_TEST_SUITE_P(CommTimeouts, ReadTimeoutTest, ::testing::ValuesIn(kTimeoutCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SerialPortTest, BytesLeftOverStayQueued) {
  ASSERT_TRUE(lab.SetCommTimeouts(port, {0, 0, 0, 0, 0}));
  PhoneSends("0123456789");
  EXPECT_EQ(Read(4), "0123");
  uint32_t errors = 9;
  os::ComStat stat;
  ASSERT_TRUE(lab.ClearCommError(port, &errors, &stat));
  EXPECT_EQ(errors, 0u);
  EXPECT_EQ(stat.inQueue, 6u);
  ASSERT_TRUE(lab.PurgeComm(port, os::kPurgeRxClear));
  ASSERT_TRUE(lab.ClearCommError(port, nullptr, &stat));
  EXPECT_EQ(stat.inQueue, 0u);
  EXPECT_FALSE(lab.PurgeComm(port, 0x10));
}

TEST_F(SerialPortTest, AWaitingReadGetsBytesSentLater) {
  ASSERT_TRUE(lab.SetCommTimeouts(port, {0, 0, 0, 0, 0}));
  std::string got;
  std::thread reader([&] { got = Read(5); });
  PhoneSends("hel");
  PhoneSends("lo");
  reader.join();
  EXPECT_EQ(got, "hello");
}

TEST_F(SerialPortTest, UnplugEndsAWaitingRead) {
  ASSERT_TRUE(lab.SetCommTimeouts(port, {0, 0, 0, 0, 0}));
  bool ok = true;
  uint32_t error = 0;
  std::thread reader([&] {
    char buffer[4];
    uint32_t read = 0;
    ok = lab.ReadFile(port, buffer, sizeof(buffer), &read, nullptr);
    error = os::LastError();
  });
  ASSERT_EQ(lab.Unplug("0.3"), LabError::kOk);
  reader.join();
  EXPECT_FALSE(ok);
  EXPECT_EQ(error, os::kErrorDeviceNotConnected);
  uint32_t written = 0;
  EXPECT_FALSE(Write("x", &written));
  os::Dcb dcb;
  EXPECT_FALSE(lab.GetCommState(port, &dcb));
}

TEST_F(SerialPortTest, ScriptAnswersAndEverythingIsRecorded) {
  ASSERT_TRUE(lab.SetCommTimeouts(port, {kMax, 0, 0, 0, 0}));
  ASSERT_EQ(lab.Script("0.3", kDiagInterface, 0, {0x7E, 0x01}, {0x7E, 0x81, 0x7E}), LabError::kOk);
  ASSERT_EQ(lab.Script("0.3", kDiagInterface, 0, {}, {0x55}), LabError::kOk);
  uint32_t written = 0;
  ASSERT_TRUE(Write("\x7E\x02", &written));  // not what the first entry expects
  EXPECT_EQ(Read(8), "");
  ASSERT_TRUE(Write("\x7E\x01\x10", &written));
  EXPECT_EQ(written, 3u);
  EXPECT_EQ(Read(8), "\x7E\x81\x7E");
  ASSERT_TRUE(Write("z", &written));
  EXPECT_EQ(Read(8), "\x55");
  Bytes received;
  size_t needed = 0;
  EXPECT_EQ(lab.Received("0.3", kDiagInterface, 0, 2, &received, &needed),
            LabError::kBufferTooSmall);
  EXPECT_EQ(needed, 6u);
  ASSERT_EQ(lab.Received("0.3", kDiagInterface, 0, 64, &received, &needed), LabError::kOk);
  EXPECT_EQ(received, (Bytes{0x7E, 0x02, 0x7E, 0x01, 0x10, 'z'}));
  EXPECT_EQ(lab.Received("0.3", 2, 0, 64, &received, &needed), LabError::kNoInterface);
}

TEST_F(SerialPortTest, LineSettingsAreKeptAndChecked) {
  os::Dcb dcb;
  ASSERT_TRUE(lab.GetCommState(port, &dcb));
  dcb.baudRate = 115200;
  dcb.dtrControl = os::kDtrControlDisable;
  ASSERT_TRUE(lab.SetCommState(port, dcb));
  os::Dcb back;
  ASSERT_TRUE(lab.GetCommState(port, &back));
  EXPECT_EQ(back.baudRate, 115200u);
  EXPECT_EQ(back.dtrControl, os::kDtrControlDisable);
  struct Case {
    uint8_t byteSize;
    uint32_t baud;
    char xoff;
  };
  for (const Case& c :
       {Case{4, 9600, 0x13}, Case{9, 9600, 0x13}, Case{8, 0, 0x13}, Case{8, 9600, 0x11}}) {
    os::Dcb bad = back;
    bad.byteSize = c.byteSize;
    bad.baudRate = c.baud;
    bad.xoffChar = c.xoff;
    EXPECT_FALSE(lab.SetCommState(port, bad));
    EXPECT_EQ(os::LastError(), os::kErrorInvalidParameter);
  }
  EXPECT_FALSE(lab.SetCommTimeouts(port, {kMax, kMax, kMax, 0, 0}));
  os::DeviceHandle hub = Open(RootHubPath());
  EXPECT_FALSE(lab.GetCommState(hub, &back));
  EXPECT_EQ(os::LastError(), os::kErrorInvalidFunction);
  lab.CloseDevice(hub);
}

TEST_F(SerialPortTest, OneOpenerAtATime) {
  EXPECT_EQ(Open(OnePath(kComPortClass)), nullptr);
  EXPECT_EQ(os::LastError(), os::kErrorAccessDenied);
}

TEST_F(SerialPortTest, IoErrorFault) {
  lab.AddFault({FaultKind::kIoError, "0.3", kDiagInterface, os::kErrorGenFailure});
  char buffer[4];
  uint32_t read = 0;
  EXPECT_FALSE(lab.ReadFile(port, buffer, sizeof(buffer), &read, nullptr));
  EXPECT_EQ(os::LastError(), os::kErrorGenFailure);
  uint32_t written = 0;
  EXPECT_FALSE(Write("x", &written));
  lab.ClearFaults("0.3");
  EXPECT_TRUE(Write("x", &written));
}

TEST_F(SerialPortTest, StalledWriteEndsWithItsTimeout) {
  lab.AddFault({FaultKind::kNeverComplete, "0.3", kDiagInterface, 0});
  ASSERT_TRUE(lab.SetCommTimeouts(port, {0, 0, 0, 1, 20}));
  uint32_t written = 7;
  EXPECT_TRUE(Write("abcd", &written));
  EXPECT_EQ(written, 0u);
}

TEST_F(SerialPortTest, PullOnTransferFailsTheTransferAndRemovesThePhone) {
  lab.AddFault({FaultKind::kPullOnTransfer, "0.3", kDiagInterface, 0});
  ASSERT_TRUE(lab.SetCommTimeouts(port, {0, 0, 0, 0, 0}));
  uint32_t written = 0;
  EXPECT_FALSE(Write("x", &written));
  EXPECT_EQ(os::LastError(), os::kErrorDeviceNotConnected);
  ASSERT_TRUE(lab.WaitIdle(5000));
  EXPECT_TRUE(Paths(kComPortClass).empty());
}

// A window that takes device-change messages and answers none until it is
// let go: the lab's own thread, sending it a removal, waits on it meanwhile.
class SilentWindow : public os::WindowProcedure {
 public:
  explicit SilentWindow(LabDeviceStack& lab) {
    std::promise<void> ready;
    thread_ = std::thread([this, &lab, &ready] {
      window_ = os::CreateHiddenWindow(this);
      os::DeviceBroadcastInterface filter;
      filter.size = sizeof filter;
      filter.deviceType = os::kDbtDevtypDeviceInterface;
      filter.classGuid = kComPortClass;
      registration_ = lab.RegisterNotification(window_, &filter, 0);
      ready.set_value();
      letGo_.get_future().wait();
      os::Message message;
      while (os::WaitMessage(&message, window_, 50) == 1) {
      }
      lab.UnregisterNotification(registration_);
      os::DestroyWindow(window_);
    });
    ready.get_future().wait();
  }
  ~SilentWindow() {
    letGo_.set_value();
    thread_.join();
  }
  os::LResult OnMessage(os::WindowHandle, uint32_t, os::WParam, os::LParam) override { return 1; }

 private:
  std::promise<void> letGo_;
  os::WindowHandle window_ = 0;
  os::NotificationHandle registration_ = nullptr;
  std::thread thread_;
};

// The phone leaves the bus when the transfer starts, as one pulled out does:
// the transfer fails then, even while the lab's thread that sends the
// removals is held up by a window that does not answer (on Windows the
// device's requests end with it, whatever the notification queue does).
TEST_F(SerialPortTest, PullOnTransferFailsAtOnceWhileTheRemovalsWaitOnAWindow) {
  const std::vector<std::string> before = Paths(kComPortClass);
  ASSERT_EQ(lab.Plug("0.4", "H100", 5, "SN0002"), LabError::kOk);
  std::vector<std::string> after = Paths(kComPortClass);
  std::erase_if(after, [&before](const std::string& path) {
    return std::find(before.begin(), before.end(), path) != before.end();
  });
  ASSERT_EQ(after.size(), 1u);
  os::DeviceHandle other = Open(after[0]);
  ASSERT_NE(other, nullptr);
  SilentWindow window(lab);
  uint32_t written = 0;
  // The first pull's removals hold the lab's thread in its send to the window.
  lab.AddFault({FaultKind::kPullOnTransfer, "0.4", 0, 0});
  EXPECT_FALSE(lab.WriteFile(other, "x", 1, &written, nullptr));
  lab.AddFault({FaultKind::kPullOnTransfer, "0.3", kDiagInterface, 0});
  auto write = std::async(std::launch::async, [&] {
    uint32_t count = 0;
    const bool done = lab.WriteFile(port, "y", 1, &count, nullptr);
    return done ? 0u : os::LastError();
  });
  // A bound for a hang only: the write ends at once or never.
  ASSERT_EQ(write.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "the transfer waits for the removals to be delivered";
  EXPECT_EQ(write.get(), os::kErrorDeviceNotConnected);
  lab.CloseDevice(other);
}

}  // namespace
}  // namespace plx::lab::testing
