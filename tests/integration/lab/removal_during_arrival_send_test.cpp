// A phone pulled while the "usb" thread still sends its first interface's
// arrival: the send lets the system's removal report in before it returns,
// and the removal must not reach the callback ahead of the arrival it ends
// or inside it, or the host keeps an interface that is gone. Here the host's
// own callback pulls the phone when it hears the arrival, and writes down
// what it heard only as it returns, as a host that does its work first.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lab_test_fixture.h"

namespace plx::test {
namespace {

constexpr char kSettings[] =
    "[VENDOR]\nvid_f1a0=1\n"
    "[USB_INTERFACE]\npid_61fe.Diag=21\npid_61fe.Modem=3\n";
constexpr char kPort[] = "0.3";

std::mutex heardLock;
std::vector<NotifyRecord> heard;
std::atomic<int> depth{0};
std::atomic<bool> nested{false};
std::atomic<bool> pulled{false};
std::atomic<int> pullResult{-1};

void PLX_STDCALL PullOnFirstArrival(uintptr_t, const NotifyRecord* record) {
  if (depth++ != 0) nested = true;
  if (record->eventType == PLX_EVENT_ARRIVAL && !pulled.exchange(true)) {
    pullResult = plx_lab_unplug(kPort);
  }
  {
    std::lock_guard<std::mutex> lock(heardLock);
    heard.push_back(*record);
  }
  --depth;
}

class RemovalDuringArrivalSendTest : public LabTest {};

TEST_F(RemovalDuringArrivalSendTest, RemovalInsideTheArrivalSendReachesTheCallbackAfterIt) {
  LoadLab(kTwoModeLab);
  WriteSettings(kSettings);
  ASSERT_EQ(Start(true, 0x77, &PullOnFirstArrival), PLX_RESULT_OK);
  plx_lab_plug(kPort, "P1", 2, nullptr);
  ASSERT_EQ(plx_lab_wait_idle(3000), PLX_LAB_OK);
  for (int i = 0; i < 300 && !log_.Contains("Session deleted"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(pulled);
  EXPECT_EQ(pullResult.load(), PLX_LAB_OK);
  ASSERT_TRUE(log_.Contains("Session deleted"));
  EXPECT_FALSE(nested) << "a callback ran inside another";

  // Every path the callback heard arrive, it heard leave afterwards.
  std::map<std::string, int> live;
  bool heardArrival = false;
  std::lock_guard<std::mutex> lock(heardLock);
  for (const NotifyRecord& record : heard) {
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
