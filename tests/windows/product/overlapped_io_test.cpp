// Overlapped requests through the Win32 stack, on the client end of a named
// pipe: a device whose reads stay pending until the other end writes. The
// server end is the test's own, made with the system's call.
#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <string>

#include "os/device_stack.h"
#include "os/port.h"
#include "os/win32/product/win32_device_stack.h"
#include "os/win32/unique_handle.h"
#include "os/win32/windows_api.h"

namespace plx::os::win32 {
namespace {

constexpr DWORD kPipeBufferSize = 4096;
constexpr char kGreeting[] = "hello";
constexpr uint32_t kGreetingSize = sizeof kGreeting - 1;
// No usbioctl request means anything to a pipe.
constexpr uint32_t kForeignControl = kIoctlUsbGetNodeInformation;

std::string PipeName() {
  return "\\\\.\\pipe\\plx_overlapped_io_test_" + std::to_string(::GetCurrentProcessId());
}

class OverlappedIoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.reset(::CreateNamedPipeA(PipeName().c_str(), PIPE_ACCESS_DUPLEX,
                                     PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1,
                                     kPipeBufferSize, kPipeBufferSize, 0, nullptr));
    ASSERT_TRUE(server_) << ::GetLastError();
    client_ = Open(kFileFlagOverlapped);
    ASSERT_NE(client_, nullptr) << LastError();
    ASSERT_TRUE(done_);
    overlapped_.event = done_.get();
  }

  void TearDown() override {
    if (client_ != nullptr) stack_.CloseDevice(client_);
  }

  DeviceHandle Open(uint32_t flags) {
    return stack_.OpenDevice(PipeName().c_str(), kGenericRead | kGenericWrite, 0, kOpenExisting,
                             flags);
  }

  void ServerWrites(const char* text, DWORD size) {
    DWORD written = 0;
    ASSERT_TRUE(::WriteFile(server_.get(), text, size, &written, nullptr));
    ASSERT_EQ(written, size);
  }

  // A read of the client that waits for the server.
  void StartPendingRead() {
    ASSERT_FALSE(stack_.ReadFile(client_, buffer_, sizeof buffer_, nullptr, &overlapped_));
    ASSERT_EQ(LastError(), kErrorIoPending);
  }

  Win32DeviceStack stack_;
  UniqueHandle server_;
  DeviceHandle client_ = nullptr;
  UniqueEvent done_{CreateEvent(true, false)};
  Overlapped overlapped_;
  char buffer_[16] = {};
};

TEST_F(OverlappedIoTest, PendingReadCompletesWhenDataComes) {
  StartPendingRead();
  uint32_t transferred = 0;
  EXPECT_FALSE(stack_.GetOverlappedResult(client_, &overlapped_, &transferred, false));
  EXPECT_EQ(LastError(), kErrorIoIncomplete);

  ServerWrites(kGreeting, kGreetingSize);
  ASSERT_TRUE(stack_.GetOverlappedResult(client_, &overlapped_, &transferred, true));
  EXPECT_EQ(transferred, kGreetingSize);
  EXPECT_EQ(std::string(buffer_, transferred), kGreeting);
  EXPECT_EQ(WaitForEvent(done_.get(), 0), WaitResult::kSignaled);
}

TEST_F(OverlappedIoTest, WriteCompletesThroughItsOverlapped) {
  uint32_t written = 0;
  if (!stack_.WriteFile(client_, kGreeting, kGreetingSize, &written, &overlapped_)) {
    ASSERT_EQ(LastError(), kErrorIoPending);
  }
  ASSERT_TRUE(stack_.GetOverlappedResult(client_, &overlapped_, &written, true));
  EXPECT_EQ(written, kGreetingSize);
  char received[sizeof kGreeting] = {};
  DWORD read = 0;
  ASSERT_TRUE(::ReadFile(server_.get(), received, kGreetingSize, &read, nullptr));
  EXPECT_EQ(std::string(received, read), kGreeting);
}

TEST_F(OverlappedIoTest, CancelIoCompletesTheRequestBeforeItReturns) {
  StartPendingRead();
  ASSERT_TRUE(stack_.CancelIo(client_));
  EXPECT_EQ(WaitForEvent(done_.get(), 0), WaitResult::kSignaled);
  uint32_t transferred = 0;
  EXPECT_FALSE(stack_.GetOverlappedResult(client_, &overlapped_, &transferred, false));
  EXPECT_EQ(LastError(), kErrorOperationAborted);
}

// The other thread stays alive meanwhile: a thread's requests end with it.
TEST_F(OverlappedIoTest, CancelIoLeavesRequestsOfOtherThreads) {
  std::promise<void> started;
  std::promise<void> release;
  auto other = std::async(std::launch::async, [&] {
    StartPendingRead();
    started.set_value();
    release.get_future().wait();
  });
  started.get_future().wait();
  EXPECT_TRUE(stack_.CancelIo(client_));
  ServerWrites(kGreeting, kGreetingSize);
  uint32_t transferred = 0;
  EXPECT_TRUE(stack_.GetOverlappedResult(client_, &overlapped_, &transferred, true));
  EXPECT_EQ(transferred, kGreetingSize);
  release.set_value();
  other.get();
}

TEST_F(OverlappedIoTest, CloseDeviceCompletesTheRequestBeforeItReturns) {
  StartPendingRead();
  ASSERT_TRUE(stack_.CloseDevice(client_));
  client_ = nullptr;
  EXPECT_EQ(WaitForEvent(done_.get(), 0), WaitResult::kSignaled);
}

TEST_F(OverlappedIoTest, ClosedHandleIsRefused) {
  ASSERT_TRUE(stack_.CloseDevice(client_));
  DeviceHandle closed = client_;
  client_ = nullptr;
  uint32_t read = 0;
  EXPECT_FALSE(stack_.ReadFile(closed, buffer_, sizeof buffer_, &read, nullptr));
  EXPECT_EQ(LastError(), kErrorInvalidHandle);
  EXPECT_FALSE(stack_.CloseDevice(closed));
  EXPECT_EQ(LastError(), kErrorInvalidHandle);
}

TEST_F(OverlappedIoTest, RefusedRequestReportsItsErrorLater) {
  uint32_t returned = 0;
  ASSERT_FALSE(stack_.IoControl(client_, kForeignControl, nullptr, 0, buffer_, sizeof buffer_,
                                &returned, &overlapped_));
  const uint32_t error = LastError();
  ASSERT_NE(error, kErrorIoPending);
  EXPECT_FALSE(stack_.GetOverlappedResult(client_, &overlapped_, &returned, true));
  EXPECT_EQ(LastError(), error);
  EXPECT_TRUE(stack_.CancelIo(client_));
}

TEST_F(OverlappedIoTest, RequestWithoutOverlappedWaitsOnAnAsynchronousHandle) {
  auto reader = std::async(std::launch::async, [this] {
    uint32_t read = 0;
    const bool ok = stack_.ReadFile(client_, buffer_, sizeof buffer_, &read, nullptr);
    return ok ? read : 0u;
  });
  ServerWrites(kGreeting, kGreetingSize);
  EXPECT_EQ(reader.get(), kGreetingSize);
  EXPECT_EQ(std::string(buffer_, kGreetingSize), kGreeting);
}

TEST_F(OverlappedIoTest, PipeIsNoSerialPort) {
  Dcb dcb;
  EXPECT_FALSE(stack_.GetCommState(client_, &dcb));
}

}  // namespace
}  // namespace plx::os::win32
