// A phone with a serial number moved to another port while the "usb"
// thread still tells its first interface: the arrivals of its other
// interfaces, reported at the first port, are handled once the phone sits at
// the second one, where its serial gives them the same paths. They belong to
// the phone's session, whose removals come next; the phone never holds two
// device IDs at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lab_test_fixture.h"
#include "plx/plx_lab.h"
#include "two_mode_lab.h"

namespace plx::test {
namespace {

constexpr char kSettings[] =
    "[VENDOR]\nvid_f1a0=1\n"
    "[USB_INTERFACE]\npid_61fe.Diag=21\npid_61fe.Modem=3\n";
constexpr char kFirstPort[] = "0.3";
constexpr char kSecondPort[] = "0.1";

std::mutex heardLock;
std::vector<NotifyRecord> heard;
std::atomic<bool> moved{false};
std::atomic<int> moveResult{-1};

// The host's callback moves the phone when it hears the first arrival, as
// an operator does while a slow host is still busy with it.
void PLX_STDCALL MoveOnFirstArrival(uintptr_t, const NotifyRecord* record) {
  if (record->eventType == PLX_EVENT_ARRIVAL && !moved.exchange(true)) {
    int result = plx_lab_unplug(kFirstPort);
    if (result == PLX_LAB_OK) result = plx_lab_plug(kSecondPort, "P1", 2, nullptr);
    moveResult = result;
  }
  std::lock_guard<std::mutex> lock(heardLock);
  heard.push_back(*record);
}

class PhoneMovedDuringArrivalTest : public LabTest {};

TEST_F(PhoneMovedDuringArrivalTest, ArrivalsHandledAfterTheMoveJoinThePhonesSession) {
  LoadLab(kTwoModeLab);
  WriteSettings(kSettings);
  ASSERT_EQ(Start(true, 0x77, &MoveOnFirstArrival), PLX_RESULT_OK);
  // The phone comes once the start has looked at what is present: found by
  // that look as well, it would be told twice.
  DeviceList list = {};
  for (int i = 0; i < 500 && (list.flags & PLX_DEVICES_STARTUP_TOLD) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(Call(OPX_GET_DEVICES, nullptr, &list), PLX_RESULT_OK);
  }
  ASSERT_NE(list.flags & PLX_DEVICES_STARTUP_TOLD, 0u);
  ASSERT_EQ(plx_lab_plug(kFirstPort, "P1", 2, nullptr), PLX_LAB_OK);
  // Two interfaces at each port: two arrivals, two removals, two arrivals.
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard<std::mutex> lock(heardLock);
      if (heard.size() >= 6) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(plx_lab_wait_idle(3000), PLX_LAB_OK);
  ASSERT_EQ(moveResult.load(), PLX_LAB_OK);

  std::lock_guard<std::mutex> lock(heardLock);
  std::string told;
  for (const NotifyRecord& record : heard) {
    told += std::string(record.eventType == PLX_EVENT_ARRIVAL ? "\n  arrival " : "\n  removal ") +
            std::to_string(record.deviceId) + " " + record.devicePath;
  }
  ASSERT_EQ(heard.size(), 6u) << told;
  std::map<std::string, uint16_t> live;  // path -> the ID it arrived with
  for (const NotifyRecord& record : heard) {
    if (record.eventType != PLX_EVENT_ARRIVAL) {
      EXPECT_EQ(live.count(record.devicePath), 1u) << "a removal of no arrival";
      EXPECT_EQ(live[record.devicePath], record.deviceId) << record.devicePath;
      live.erase(record.devicePath);
      continue;
    }
    EXPECT_NE(record.deviceId, PLX_NO_DEVICE_ID);
    for (const auto& [path, id] : live) {
      EXPECT_EQ(id, record.deviceId) << "the phone holds two IDs: " << path << " and "
                                     << record.devicePath;
    }
    live[record.devicePath] = record.deviceId;
  }
  EXPECT_EQ(live.size(), 2u) << "the phone is announced at its second port";
}

}  // namespace
}  // namespace plx::test
