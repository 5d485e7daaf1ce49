// CancelIoEx through the Win32 stack, on the client end of a named pipe
// whose reads wait until the test's server end writes: requests of another
// thread end aborted, synchronous ones included, one request may be named by
// its Overlapped, and an Overlapped without a request has nothing to cancel.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "os/device_stack.h"
#include "os/port.h"
#include "os/win32/product/win32_device_stack.h"
#include "os/win32/unique_handle.h"
#include "os/win32/windows_api.h"

namespace plx::os::win32 {
namespace {

constexpr DWORD kPipeBufferSize = 4096;
constexpr char kGreeting[] = "hello";
constexpr DWORD kGreetingSize = sizeof kGreeting - 1;

std::string PipeName() {
  return "\\\\.\\pipe\\plx_cancel_io_ex_test_" + std::to_string(::GetCurrentProcessId());
}

struct Ended {
  bool result = true;
  uint32_t error = 0;
};

class CancelIoExTest : public ::testing::Test {
 protected:
  void Connect(uint32_t flags) {
    server_.reset(::CreateNamedPipeA(PipeName().c_str(), PIPE_ACCESS_DUPLEX,
                                     PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1,
                                     kPipeBufferSize, kPipeBufferSize, 0, nullptr));
    ASSERT_TRUE(server_) << ::GetLastError();
    client_ = stack_.OpenDevice(PipeName().c_str(), kGenericRead | kGenericWrite, 0, kOpenExisting,
                                flags);
    ASSERT_NE(client_, nullptr) << LastError();
  }

  void TearDown() override {
    if (client_ != nullptr) stack_.CloseDevice(client_);
  }

  void ServerWrites() {
    DWORD written = 0;
    ASSERT_TRUE(::WriteFile(server_.get(), kGreeting, kGreetingSize, &written, nullptr));
  }

  bool StartRead(Overlapped* overlapped, char* buffer) {
    return stack_.ReadFile(client_, buffer, kGreetingSize, nullptr, overlapped);
  }

  Ended Outcome(Overlapped* overlapped) {
    uint32_t transferred = 0;
    const bool result = stack_.GetOverlappedResult(client_, overlapped, &transferred, true);
    return {result, result ? 0 : LastError()};
  }

  Win32DeviceStack stack_;
  UniqueHandle server_;
  DeviceHandle client_ = nullptr;
};

// The thread that started the read lives on: CancelIo from here would
// leave it running.
TEST_F(CancelIoExTest, OverlappedReadOfAnotherThreadEndsAborted) {
  Connect(kFileFlagOverlapped);
  UniqueEvent done(CreateEvent(true, false));
  Overlapped overlapped{done.get()};
  char buffer[16] = {};
  std::promise<void> started;
  std::promise<void> finish;
  std::thread starter([&] {
    EXPECT_FALSE(StartRead(&overlapped, buffer));
    EXPECT_EQ(LastError(), kErrorIoPending);
    started.set_value();
    finish.get_future().wait();
  });
  started.get_future().wait();
  EXPECT_TRUE(stack_.CancelIoEx(client_, nullptr));
  const Ended ended = Outcome(&overlapped);
  EXPECT_FALSE(ended.result);
  EXPECT_EQ(ended.error, kErrorOperationAborted);
  finish.set_value();
  starter.join();
}

TEST_F(CancelIoExTest, NamedRequestEndsAndTheOtherRunsOn) {
  Connect(kFileFlagOverlapped);
  UniqueEvent firstDone(CreateEvent(true, false));
  UniqueEvent secondDone(CreateEvent(true, false));
  Overlapped first{firstDone.get()};
  Overlapped second{secondDone.get()};
  char buffers[2][16] = {};
  ASSERT_FALSE(StartRead(&first, buffers[0]));
  ASSERT_FALSE(StartRead(&second, buffers[1]));
  ASSERT_EQ(LastError(), kErrorIoPending);

  EXPECT_TRUE(stack_.CancelIoEx(client_, &first));
  const Ended named = Outcome(&first);
  EXPECT_FALSE(named.result);
  EXPECT_EQ(named.error, kErrorOperationAborted);
  ServerWrites();
  EXPECT_TRUE(Outcome(&second).result);
  EXPECT_EQ(std::string(buffers[1], kGreetingSize), kGreeting);
}

// The read waits in the system on the other thread; a cancel that comes
// before it is there finds nothing to mark, so the cancel is repeated until
// the read has ended.
TEST_F(CancelIoExTest, SynchronousReadOfAnotherThreadEndsAborted) {
  Connect(0);
  std::future<Ended> reader = std::async(std::launch::async, [&] {
    char buffer[16] = {};
    uint32_t read = 0;
    const bool result = stack_.ReadFile(client_, buffer, sizeof buffer, &read, nullptr);
    return Ended{result, result ? 0 : LastError()};
  });
  do {
    stack_.CancelIoEx(client_, nullptr);
  } while (reader.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready);
  const Ended ended = reader.get();
  EXPECT_FALSE(ended.result);
  EXPECT_EQ(ended.error, kErrorOperationAborted);
}

// Windows also finds nothing on an idle handle without an Overlapped named;
// Wine reports success there, so that case is left to the system.
TEST_F(CancelIoExTest, UnusedOverlappedOrClosedHandleHasNothingToCancel) {
  Connect(kFileFlagOverlapped);
  Overlapped never;
  EXPECT_FALSE(stack_.CancelIoEx(client_, &never));
  EXPECT_EQ(LastError(), kErrorNotFound);
  ASSERT_TRUE(stack_.CloseDevice(client_));
  const DeviceHandle closed = client_;
  client_ = nullptr;
  EXPECT_FALSE(stack_.CancelIoEx(closed, nullptr));
  EXPECT_EQ(LastError(), kErrorInvalidHandle);
}

}  // namespace
}  // namespace plx::os::win32
