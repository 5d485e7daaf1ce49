// A phone pulled while the "usb" thread still sends its first interface's
// arrival to the worker windows: the send lets the removal in before it
// returns, and the removal must not reach the callback ahead of the arrival
// it ends, or the host keeps an interface that is gone. A window of a slow
// worker, first in the dispatcher's internal set, pulls the phone when the
// arrival reaches it, as the "gc" window answers late while it reaps.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/registered_messages.h"
#include "core/supervisor.h"
#include "lab_test_fixture.h"
#include "os/port.h"
#include "session/device_event.h"

namespace plx::test {
namespace {

constexpr char kSettings[] =
    "[VENDOR]\nvid_f1a0=1\n"
    "[USB_INTERFACE]\npid_61fe.Diag=21\npid_61fe.Modem=3\n";
constexpr char kPort[] = "0.3";

// Pulls the phone on kPort when the first arrival is sent to it.
class PullingOnArrival : public os::WindowProcedure {
 public:
  os::LResult OnMessage(os::WindowHandle window, uint32_t message, os::WParam wParam,
                        os::LParam lParam) override {
    if (message == RegisteredMessages::Get().notification) {
      const auto* event = reinterpret_cast<const DeviceEvent*>(wParam);
      if (event->eventType == PLX_EVENT_ARRIVAL && !pulled.exchange(true)) {
        pullResult = plx_lab_unplug(kPort);
      }
      return 0;
    }
    return os::DefaultWindowProcedure(window, message, wParam, lParam);
  }

  std::atomic<bool> pulled{false};
  std::atomic<int> pullResult{-1};
};

class RemovalDuringArrivalSendTest : public LabTest {
 protected:
  void SetUp() override {
    LabTest::SetUp();
    WriteSettings(kSettings);
    // Made before the start, so that its handle sorts before the workers'.
    worker_ = std::thread([this] {
      window_ = os::CreateHiddenWindow(&procedure_);
      ready_ = true;
      os::Message message;
      while (!quit_) os::WaitMessage(&message, window_, 10);
      os::DestroyWindow(window_);
    });
    while (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  void TearDown() override {
    LabTest::TearDown();
    quit_ = true;
    worker_.join();
  }

  PullingOnArrival procedure_;
  std::thread worker_;
  std::atomic<os::WindowHandle> window_{0};
  std::atomic<bool> ready_{false};
  std::atomic<bool> quit_{false};
};

TEST_F(RemovalDuringArrivalSendTest, RemovalInsideTheArrivalSendReachesTheCallbackAfterIt) {
  LoadLab(kTwoModeLab);
  StartLibrary();
  ASSERT_EQ(Supervisor::Instance().GetDispatcher().AddClient(window_, MSGDispatcher::kInternal),
            kOk);
  plx_lab_plug(kPort, "P1", 2, nullptr);
  ASSERT_EQ(plx_lab_wait_idle(3000), PLX_LAB_OK);
  ASSERT_TRUE(procedure_.pulled);
  EXPECT_EQ(procedure_.pullResult.load(), PLX_LAB_OK);

  // The callbacks of the removal come before the session's reaping.
  for (int i = 0; i < 300 && !log_.Contains("Session deleted"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(log_.Contains("Session deleted"));

  // Every path the callback heard arrive, it heard leave afterwards.
  std::map<std::string, int> live;
  bool heardArrival = false;
  const std::vector<NotifyRecord> records = Callbacks(0);
  for (const NotifyRecord& record : records) {
    int& count = live[record.devicePath];
    if (record.eventType == PLX_EVENT_ARRIVAL) {
      heardArrival = true;
      EXPECT_EQ(count, 0) << "an arrival out of turn: " << record.devicePath;
      ++count;
    } else {
      EXPECT_EQ(count, 1) << "a removal before its arrival: " << record.devicePath;
      --count;
    }
  }
  EXPECT_TRUE(heardArrival);
  for (const auto& [path, count] : live) EXPECT_EQ(count, 0) << path << " is left live";
}

}  // namespace
}  // namespace plx::test
