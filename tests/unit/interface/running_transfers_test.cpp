// The running transfers of an interface object as a stop ends them, on a
// lab phone's serial port: no transfer starts once retired, a synchronous
// request that reached its driver only after the first cancel is caught by
// a later one, and the wait for a request its driver holds is bounded.
#include "interface/running_transfers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "discovery/interface_classes.h"
#include "interface/unique_device_handle.h"
#include "lab_phone_fixture.h"
#include "os/port.h"

namespace plx::test {
namespace {

constexpr char kDiagPart[] = "pid_61fe&mi_00";
constexpr uint32_t kLongMs = 600000;  // longer than any test may run

struct Ended {
  bool result = true;
  uint32_t error = 0;
};

class RunningTransfersTest : public LabPhoneTest {
 protected:
  void SetUp() override {
    LabPhoneTest::SetUp();
    port_.reset(os::Devices().OpenDevice(FindPath(kComPortInterfaceClass, kDiagPart).c_str(),
                                         os::kGenericRead | os::kGenericWrite, 0, os::kOpenExisting,
                                         0));
    ASSERT_TRUE(port_);
    // All time-outs 0: a read waits until all its bytes have come.
    ASSERT_TRUE(os::Devices().SetCommTimeouts(port_.get(), {}));
  }

  // A transfer on its own thread: it enters, tells so, waits for `go`,
  // then makes `request` and leaves.
  template <typename Request>
  std::future<Ended> StartTransfer(std::promise<void>& entered, std::shared_future<void> go,
                                   Request request) {
    return std::async(std::launch::async, [&, go, request] {
      const RunningTransfers::Entry entry(transfers_, port_.get());
      entered.set_value();
      if (!entry) return Ended{false, 0};
      go.wait();
      const bool result = request();
      return Ended{result, result ? 0 : os::LastError()};
    });
  }

  bool ReadAll() {
    uint8_t buffer[8];
    uint32_t read = 0;
    return os::Devices().ReadFile(port_.get(), buffer, sizeof buffer, &read, nullptr);
  }

  RunningTransfers transfers_;
  UniqueDeviceHandle port_;
};

TEST_F(RunningTransfersTest, NoTransferStartsOnceRetired) {
  EXPECT_FALSE(transfers_.Retired());
  {
    const RunningTransfers::Entry before(transfers_, port_.get());
    EXPECT_TRUE(before);
  }
  transfers_.Retire();
  EXPECT_TRUE(transfers_.Retired());
  const RunningTransfers::Entry after(transfers_, port_.get());
  EXPECT_FALSE(after);
}

// The retirement's own cancel comes before the read is in the driver and
// finds nothing: only the wait's later cancels can end the read.
TEST_F(RunningTransfersTest, ReadThatReachesItsDriverAfterTheRetirementIsCancelled) {
  std::promise<void> entered;
  std::promise<void> go;
  std::future<Ended> read =
      StartTransfer(entered, go.get_future().share(), [&] { return ReadAll(); });
  entered.get_future().wait();
  transfers_.Retire();
  go.set_value();
  transfers_.AwaitLeft(os::TickCount() + kLongMs);
  const Ended ended = read.get();
  EXPECT_FALSE(ended.result);
  EXPECT_EQ(ended.error, os::kErrorOperationAborted);
}

TEST_F(RunningTransfersTest, WaitForARequestItsDriverHoldsEndsAtItsDeadline) {
  ASSERT_EQ(plx_lab_set_fault(PLX_LAB_FAULT_NEVER_COMPLETE, kPhonePort, 0, 0), PLX_LAB_OK);
  ASSERT_EQ(plx_lab_set_fault(PLX_LAB_FAULT_IGNORE_CANCEL, kPhonePort, 0, 0), PLX_LAB_OK);
  std::promise<void> entered;
  std::promise<void> go;
  go.set_value();
  std::future<Ended> held = StartTransfer(entered, go.get_future().share(), [&] {
    uint8_t answer[4];
    uint32_t returned = 0;
    return os::Devices().IoControl(port_.get(), 0x90000004, nullptr, 0, answer, sizeof answer,
                                   &returned, nullptr);
  });
  entered.get_future().wait();
  transfers_.Retire();
  transfers_.AwaitLeft(os::TickCount() + 50);
  EXPECT_NE(held.wait_for(std::chrono::seconds(0)), std::future_status::ready)
      << "the driver let the request go by itself";
  while (plx_lab_release(kPhonePort, 0) != PLX_LAB_OK) std::this_thread::yield();
  EXPECT_EQ(held.get().error, os::kErrorOperationAborted);
}

}  // namespace
}  // namespace plx::test
