// A request that its driver goes on holding after it was cancelled. Wine's
// drivers all honour a cancel, so the test plays the driver's part on the
// record the system would write: STATUS_PENDING while held, a final status
// and the event when it lets the request go.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "os/device_stack.h"
#include "os/port.h"
#include "os/win32/product/device_object.h"
#include "os/win32/product/orphan_requests.h"
#include "os/win32/unique_handle.h"
#include "os/win32/windows_api.h"

namespace plx::os::win32 {
namespace {

constexpr DWORD kPipeBufferSize = 64;
constexpr ULONG_PTR kStatusCancelled = 0xC0000120;  // STATUS_CANCELLED

std::string PipeName() {
  return "\\\\.\\pipe\\plx_held_request_test_" + std::to_string(::GetCurrentProcessId());
}

class HeldRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.reset(::CreateNamedPipeA(PipeName().c_str(), PIPE_ACCESS_DUPLEX,
                                     PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1,
                                     kPipeBufferSize, kPipeBufferSize, 0, nullptr));
    ASSERT_TRUE(server_) << ::GetLastError();
    UniqueHandle client(::CreateFileA(PipeName().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr));
    ASSERT_TRUE(client) << ::GetLastError();
    device_ = std::make_shared<DeviceObject>(std::move(client), true);
    ASSERT_TRUE(done_);
    overlapped_.event = done_.get();
  }

  // Starts a request that the "driver" keeps: the system's part of a call
  // that returns ERROR_IO_PENDING.
  void StartHeldRequest() {
    ASSERT_FALSE(device_->Issue(&overlapped_, nullptr, [this](OVERLAPPED* request, DWORD*) {
      request->Internal = STATUS_PENDING;
      held_ = request;
      ::SetLastError(ERROR_IO_PENDING);
      return FALSE;
    }));
    ASSERT_EQ(LastError(), kErrorIoPending);
  }

  // The driver lets the request go, as the system completes it.
  void DriverLetsGo() {
    held_->Internal = kStatusCancelled;
    ::SetEvent(held_->hEvent);
  }

  UniqueHandle server_;
  std::shared_ptr<DeviceObject> device_;
  UniqueEvent done_{CreateEvent(true, false)};
  Overlapped overlapped_;
  OVERLAPPED* held_ = nullptr;
};

TEST_F(HeldRequestTest, CancelReturnsWithTheRequestStillRunning) {
  StartHeldRequest();
  ASSERT_TRUE(device_->CancelOwn());
  uint32_t transferred = 0;
  EXPECT_FALSE(device_->Result(&overlapped_, &transferred, false));
  EXPECT_EQ(LastError(), kErrorIoIncomplete);
  EXPECT_EQ(WaitForEvent(done_.get(), 0), WaitResult::kTimeout);
  DriverLetsGo();
  EXPECT_FALSE(device_->Result(&overlapped_, &transferred, false));
  EXPECT_EQ(LastError(), kErrorOperationAborted);
}

TEST_F(HeldRequestTest, CloseHandsTheRecordToTheKeeperUntilTheRequestEnds) {
  const size_t before = OrphanRequests::Instance().Prune();
  StartHeldRequest();
  device_->CancelAll();
  device_.reset();  // the handle goes; the system would still write the record
  EXPECT_EQ(OrphanRequests::Instance().Prune(), before + 1);
  EXPECT_EQ(held_->Internal, STATUS_PENDING);
  DriverLetsGo();
  EXPECT_EQ(OrphanRequests::Instance().Prune(), before);
}

}  // namespace
}  // namespace plx::os::win32
