// CancelIoEx as Windows has it: it marks the requests of every thread on a
// handle, synchronous ones included, or the one on an Overlapped, returns
// without waiting, and finds nothing to mark once they have ended. The
// transports of a phone: a serial port, the R3X driver's I/O controls, the
// ADB driver's pipes and WinUSB pipe transfers.
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "lab/drivers/adb_driver.h"
#include "lab_fixture.h"
#include "os/port.h"

namespace plx::lab::testing {
namespace {

constexpr char kPort[] = "0.3";
constexpr int kR3xInterface = 1;
constexpr uint8_t kWinUsbIn = 0x84;
constexpr uint32_t kR3xBulkRead = 0x8000201C;
constexpr uint32_t kAdbBulkRead = 0x22003A;

// A phone whose functions all stay silent: a diagnostic port, an R3X
// interface whose firmware has no reply waiting, an ADB and a WinUSB
// interface with nothing behind their pipes.
constexpr char kSilentLab[] = R"({ "models": [ { "name": "S1", "vendorId": "f1a0", "modes": [
    { "mode": 2, "productId": "6701", "interfaces": [
      { "number": 0, "class": "ff", "driver": "diag", "classes": ["comport"] },
      { "number": 1, "class": "ff", "driver": "r3x", "classes": ["r3x"],
        "endpoints": [ { "address": "81" }, { "address": "01" } ], "testCommands": [] },
      { "number": 2, "class": "ff", "subclass": "42", "protocol": "01", "driver": "adb",
        "firmware": "none", "classes": ["adb"],
        "endpoints": [ { "address": "82" }, { "address": "02" } ] },
      { "number": 3, "class": "ff", "subclass": "42", "protocol": "03", "driver": "winusb",
        "firmware": "none", "classes": ["adb"],
        "endpoints": [ { "address": "84" }, { "address": "03" } ] } ] } ] } ] })";

// The bulk read of the R3X driver: pipe 2, 16 bytes wanted.
constexpr uint8_t kBulkReadRequest[5] = {0x02, 16, 0, 0, 0};

struct Ended {
  bool result = true;
  uint32_t error = 0;
};

class CancelIoExTest : public LabTest {
 protected:
  void SetUp() override {
    LabTest::SetUp();
    std::string error;
    auto spec = LabFileParser::ParseText(kSilentLab, &error);
    ASSERT_TRUE(spec) << error;
    lab.Load(*spec);
    ASSERT_EQ(lab.Plug(kPort, "S1", 2, ""), LabError::kOk);
  }

  std::string PathOf(const char* className, int number) {
    const std::string part = "mi_0" + std::to_string(number);
    for (const std::string& path : Paths(*InterfaceClassByName(className)))
      if (ToLower(path).find(part) != std::string::npos) return path;
    return {};
  }

  // Starts the R3X driver's bulk read on `overlapped`: no reply waits, so
  // the driver keeps it.
  bool StartBulkRead(os::DeviceHandle handle, os::Overlapped* overlapped, uint8_t* out) {
    uint32_t returned = 0;
    return lab.IoControl(handle, kR3xBulkRead, kBulkReadRequest, sizeof kBulkReadRequest, out, 64,
                         &returned, overlapped);
  }

  // Runs `call` on a thread of its own, cancels it from this one once it is
  // in its driver (until then there is nothing to mark), and gives how it
  // ended.
  Ended CancelFromAnotherThread(os::DeviceHandle handle, const std::function<bool()>& call) {
    std::future<Ended> running = std::async(std::launch::async, [&] {
      const bool result = call();
      return Ended{result, result ? 0 : os::LastError()};
    });
    while (running.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
           !lab.CancelIoEx(handle, nullptr)) {
      EXPECT_EQ(os::LastError(), os::kErrorNotFound);
      std::this_thread::yield();
    }
    return running.get();
  }

  static bool Signalled(const os::UniqueEvent& event) {
    return os::WaitForEvent(event.get(), 0) == os::WaitResult::kSignaled;
  }
};

TEST_F(CancelIoExTest, SynchronousCallsOfAnotherThreadEndAborted) {
  struct Case {
    const char* name;
    std::string path;
    uint32_t flags;
    std::function<bool(os::DeviceHandle)> call;
  };
  uint8_t out[64] = {};
  const Case cases[] = {
      {"a serial read that waits for all its bytes", PathOf("comport", 0), 0,
       [&](os::DeviceHandle port) {
         uint32_t read = 0;
         return lab.SetCommTimeouts(port, {}) &&
                lab.ReadFile(port, out, sizeof out, &read, nullptr);
       }},
      {"an R3X read the driver keeps, on a synchronous handle", PathOf("r3x", kR3xInterface), 0,
       [&](os::DeviceHandle r3x) { return StartBulkRead(r3x, nullptr, out); }},
      {"an ADB bulk read without a time-out", PathOf("adb", 2) + "\\BulkRead", 0,
       [&](os::DeviceHandle pipe) {
         const AdbBulkBlock block;  // no time-out
         uint32_t returned = 0;
         return lab.IoControl(pipe, kAdbBulkRead, &block, sizeof block, out, sizeof out, &returned,
                              nullptr);
       }},
      {"a WinUSB read without an Overlapped", PathOf("adb", 3), os::kFileFlagOverlapped,
       [&](os::DeviceHandle file) {
         os::WinUsbHandle winUsb = nullptr;
         if (!lab.WinUsbInitialize(file, &winUsb)) return false;
         uint32_t read = 0;
         const bool result = lab.WinUsbReadPipe(winUsb, kWinUsbIn, out, sizeof out, &read, nullptr);
         const uint32_t error = os::LastError();
         lab.WinUsbFree(winUsb);
         os::SetLastError(error);
         return result;
       }},
  };
  for (const Case& c : cases) {
    os::DeviceHandle handle = Open(c.path, c.flags);
    ASSERT_NE(handle, nullptr) << c.name;
    const Ended ended = CancelFromAnotherThread(handle, [&] { return c.call(handle); });
    EXPECT_FALSE(ended.result) << c.name;
    EXPECT_EQ(ended.error, os::kErrorOperationAborted) << c.name;
    EXPECT_FALSE(lab.CancelIoEx(handle, nullptr)) << c.name << ": nothing is left to mark";
    EXPECT_EQ(os::LastError(), os::kErrorNotFound) << c.name;
    lab.CloseDevice(handle);
  }
}

// CancelIo would leave them: they are another thread's, and that thread
// lives on.
TEST_F(CancelIoExTest, OverlappedRequestsOfAnotherThreadEndIntoTheirOverlapped) {
  os::DeviceHandle r3x = Open(PathOf("r3x", kR3xInterface), os::kFileFlagOverlapped);
  ASSERT_NE(r3x, nullptr);
  os::UniqueEvent first(os::CreateEvent(true, false));
  os::UniqueEvent second(os::CreateEvent(true, false));
  os::Overlapped firstRead{first.get()};
  os::Overlapped secondRead{second.get()};
  uint8_t out[2][64] = {};
  std::promise<void> started;
  std::promise<void> done;
  std::thread starter([&] {
    EXPECT_FALSE(StartBulkRead(r3x, &firstRead, out[0]));
    EXPECT_EQ(os::LastError(), os::kErrorIoPending);
    EXPECT_FALSE(StartBulkRead(r3x, &secondRead, out[1]));
    started.set_value();
    done.get_future().wait();
  });
  started.get_future().wait();
  ASSERT_TRUE(lab.CancelIo(r3x));
  EXPECT_FALSE(Signalled(first)) << "CancelIo ended another thread's request";

  ASSERT_TRUE(lab.CancelIoEx(r3x, &firstRead));
  EXPECT_TRUE(Signalled(first));
  uint32_t transferred = 0;
  EXPECT_FALSE(lab.GetOverlappedResult(r3x, &firstRead, &transferred, false));
  EXPECT_EQ(os::LastError(), os::kErrorOperationAborted);
  EXPECT_FALSE(Signalled(second)) << "only the named request ends";
  EXPECT_FALSE(lab.CancelIoEx(r3x, &firstRead));
  EXPECT_EQ(os::LastError(), os::kErrorNotFound);

  ASSERT_TRUE(lab.CancelIoEx(r3x, nullptr));
  EXPECT_TRUE(Signalled(second));
  EXPECT_FALSE(lab.GetOverlappedResult(r3x, &secondRead, &transferred, false));
  EXPECT_EQ(os::LastError(), os::kErrorOperationAborted);
  done.set_value();
  starter.join();
  lab.CloseDevice(r3x);
}

TEST_F(CancelIoExTest, WinUsbTransfersOfTheFileEndAborted) {
  os::DeviceHandle file = Open(PathOf("adb", 3), os::kFileFlagOverlapped);
  ASSERT_NE(file, nullptr);
  os::WinUsbHandle winUsb = nullptr;
  ASSERT_TRUE(lab.WinUsbInitialize(file, &winUsb));
  os::UniqueEvent done(os::CreateEvent(true, false));
  os::Overlapped overlapped{done.get()};
  uint8_t out[64] = {};
  uint32_t read = 0;
  ASSERT_FALSE(lab.WinUsbReadPipe(winUsb, kWinUsbIn, out, sizeof out, &read, &overlapped));
  ASSERT_EQ(os::LastError(), os::kErrorIoPending);
  ASSERT_TRUE(lab.CancelIoEx(file, &overlapped));
  EXPECT_TRUE(Signalled(done));
  EXPECT_FALSE(lab.WinUsbGetOverlappedResult(winUsb, &overlapped, &read, false));
  EXPECT_EQ(os::LastError(), os::kErrorOperationAborted);
  lab.WinUsbFree(winUsb);
  lab.CloseDevice(file);
}

// The request is marked, so the call succeeds, but it runs on until the
// driver lets it go.
TEST_F(CancelIoExTest, RequestTheDriverHoldsRunsOnUntilLetGo) {
  lab.AddFault({FaultKind::kIgnoreCancel, kPort, kR3xInterface, 0});
  os::DeviceHandle r3x = Open(PathOf("r3x", kR3xInterface), os::kFileFlagOverlapped);
  ASSERT_NE(r3x, nullptr);
  os::UniqueEvent done(os::CreateEvent(true, false));
  os::Overlapped overlapped{done.get()};
  uint8_t out[64] = {};
  ASSERT_FALSE(StartBulkRead(r3x, &overlapped, out));
  ASSERT_TRUE(lab.CancelIoEx(r3x, nullptr));
  uint32_t transferred = 0;
  EXPECT_FALSE(lab.GetOverlappedResult(r3x, &overlapped, &transferred, false));
  EXPECT_EQ(os::LastError(), os::kErrorIoIncomplete);
  EXPECT_TRUE(lab.Release(kPort, kR3xInterface));
  EXPECT_FALSE(lab.GetOverlappedResult(r3x, &overlapped, &transferred, false));
  EXPECT_EQ(os::LastError(), os::kErrorOperationAborted);
  lab.CloseDevice(r3x);
}

TEST_F(CancelIoExTest, FindsNothingOnAnIdleOrUnknownHandle) {
  os::DeviceHandle port = Open(PathOf("comport", 0));
  ASSERT_NE(port, nullptr);
  EXPECT_FALSE(lab.CancelIoEx(port, nullptr));
  EXPECT_EQ(os::LastError(), os::kErrorNotFound);
  ASSERT_TRUE(lab.CloseDevice(port));
  EXPECT_FALSE(lab.CancelIoEx(port, nullptr));
  EXPECT_EQ(os::LastError(), os::kErrorInvalidHandle);
}

}  // namespace
}  // namespace plx::lab::testing
