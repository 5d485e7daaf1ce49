// CancelIoEx through the Win32 stack on a system without it (XP, Server
// 2003), played by hiding the system's entry: another thread's overlapped
// request is cancelled by its issuer in the wait it makes for it, and a
// request without an Overlapped on an overlapped handle (a serial port's
// read) is found as well. The client end of a named pipe reads until the
// test's server end writes.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "os/device_stack.h"
#include "os/port.h"
#include "os/win32/product/win32_device_stack.h"
#include "os/win32/system_entries.h"
#include "os/win32/unique_handle.h"
#include "os/win32/windows_api.h"

namespace plx::os::win32 {
namespace {

constexpr DWORD kPipeBufferSize = 4096;
constexpr uint32_t kReadSize = 5;
constexpr auto kEndDeadline = std::chrono::seconds(30);
constexpr auto kRecancel = std::chrono::milliseconds(10);
constexpr uint32_t kLongWaitMs = 60000;

std::string PipeName() {
  return "\\\\.\\pipe\\plx_cancel_without_cancel_io_ex_" + std::to_string(::GetCurrentProcessId());
}

struct Ended {
  bool result = true;
  uint32_t error = 0;
};

Ended EndedNow(bool result) { return {result, result ? 0 : LastError()}; }

class CancelWithoutCancelIoExTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SystemEntries::PlayWithoutCancelIoEx(true);
    server_.reset(::CreateNamedPipeA(PipeName().c_str(), PIPE_ACCESS_DUPLEX,
                                     PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1,
                                     kPipeBufferSize, kPipeBufferSize, 0, nullptr));
    ASSERT_TRUE(server_) << ::GetLastError();
    client_ = stack_.OpenDevice(PipeName().c_str(), kGenericRead | kGenericWrite, 0, kOpenExisting,
                                kFileFlagOverlapped);
    ASSERT_NE(client_, nullptr) << LastError();
  }

  void TearDown() override {
    if (client_ != nullptr) stack_.CloseDevice(client_);
    SystemEntries::PlayWithoutCancelIoEx(false);
  }

  // Runs `transfer` on a thread of its own and cancels from here until it
  // ends (a cancel that comes before its request has started finds
  // nothing); gives its end.
  Ended CancelledFromHere(const std::function<Ended()>& transfer) {
    std::future<Ended> ended = std::async(std::launch::async, transfer);
    const auto deadline = std::chrono::steady_clock::now() + kEndDeadline;
    do {
      stack_.CancelIoEx(client_, nullptr);
    } while (ended.wait_for(kRecancel) != std::future_status::ready &&
             std::chrono::steady_clock::now() < deadline);
    if (ended.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      DWORD written = 0;
      ::WriteFile(server_.get(), "xxxxx", kReadSize, &written, nullptr);  // lets it go
      ADD_FAILURE() << "the transfer did not end";
    }
    return ended.get();
  }

  Win32DeviceStack stack_;
  UniqueHandle server_;
  DeviceHandle client_ = nullptr;
};

// The two waits the library's transfers make for their own requests.
TEST_F(CancelWithoutCancelIoExTest, IssuerEndsItsOverlappedReadInItsWait) {
  struct Case {
    const char* name;
    bool waitsForTheEvent;  // else in the overlapped result
  };
  for (const Case& c : {Case{"the result's wait", false}, Case{"the event's wait", true}}) {
    const Ended ended = CancelledFromHere([&] {
      UniqueEvent done(CreateEvent(true, false));
      Overlapped overlapped{done.get()};
      char buffer[16] = {};
      if (stack_.ReadFile(client_, buffer, kReadSize, nullptr, &overlapped) ||
          LastError() != kErrorIoPending) {
        return Ended{true, 0};
      }
      if (c.waitsForTheEvent && WaitForEvent(done.get(), kLongWaitMs) != WaitResult::kSignaled) {
        return Ended{true, 0};
      }
      uint32_t transferred = 0;
      return EndedNow(stack_.GetOverlappedResult(client_, &overlapped, &transferred, true));
    });
    EXPECT_FALSE(ended.result) << c.name;
    EXPECT_EQ(ended.error, kErrorOperationAborted) << c.name;
  }
}

// A read without an Overlapped on an overlapped handle waits on a request
// of the stack's own, which a cancel finds as well.
TEST_F(CancelWithoutCancelIoExTest, ReadWithoutOverlappedEndsAborted) {
  const Ended ended = CancelledFromHere([&] {
    char buffer[16] = {};
    uint32_t read = 0;
    return EndedNow(stack_.ReadFile(client_, buffer, kReadSize, &read, nullptr));
  });
  EXPECT_FALSE(ended.result);
  EXPECT_EQ(ended.error, kErrorOperationAborted);
}

TEST_F(CancelWithoutCancelIoExTest, NothingRunningHasNothingToCancel) {
  EXPECT_FALSE(stack_.CancelIoEx(client_, nullptr));
  EXPECT_EQ(LastError(), kErrorNotFound);
  Overlapped never;
  EXPECT_FALSE(stack_.CancelIoEx(client_, &never));
  EXPECT_EQ(LastError(), kErrorNotFound);
}

// A read that the server answers before any cancel ends with its bytes; a
// cancel asked afterwards finds nothing and leaves the next read alone.
TEST_F(CancelWithoutCancelIoExTest, ReadThatEndedIsNotCancelledLater) {
  UniqueEvent done(CreateEvent(true, false));
  Overlapped overlapped{done.get()};
  char buffer[16] = {};
  ASSERT_FALSE(stack_.ReadFile(client_, buffer, kReadSize, nullptr, &overlapped));
  ASSERT_EQ(LastError(), kErrorIoPending);
  DWORD written = 0;
  ASSERT_TRUE(::WriteFile(server_.get(), "hello", kReadSize, &written, nullptr));
  uint32_t transferred = 0;
  ASSERT_TRUE(stack_.GetOverlappedResult(client_, &overlapped, &transferred, true));
  EXPECT_EQ(std::string(buffer, transferred), "hello");
  EXPECT_FALSE(stack_.CancelIoEx(client_, nullptr));
  ASSERT_TRUE(::WriteFile(server_.get(), "again", kReadSize, &written, nullptr));
  uint32_t read = 0;
  ASSERT_TRUE(stack_.ReadFile(client_, buffer, kReadSize, &read, nullptr)) << LastError();
  EXPECT_EQ(std::string(buffer, read), "again");
}

}  // namespace
}  // namespace plx::os::win32
