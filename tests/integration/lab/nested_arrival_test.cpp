// A host callback that plugs a second phone while the library handles the
// first one's arrival: the second phone's interfaces arrive on the "usb"
// thread while it still waits in its send to the "notification" window, and
// both phones get sessions, device IDs, host messages and callbacks.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lab_test_fixture.h"

namespace plx::test {
namespace {

constexpr char kSettings[] =
    "[VENDOR]\nvid_f1a0=1\n"
    "[USB_INTERFACE]\npid_61fe.Diag=21\npid_61fe.Modem=3\n";

std::mutex recordsLock;
std::vector<NotifyRecord> records;
std::atomic<bool> secondPlugged{false};
std::atomic<int> plugResult{-1};

void PLX_STDCALL PlugSecondPhoneOnFirstArrival(uintptr_t, const NotifyRecord* record) {
  {
    std::lock_guard<std::mutex> lock(recordsLock);
    records.push_back(*record);
  }
  if (record->eventType != PLX_EVENT_ARRIVAL || secondPlugged.exchange(true)) return;
  plugResult = plx_lab_plug("0.4", "P1", 2, "SECOND");
}

// The records heard once `count` distinct interfaces have been told (or
// after 5 s): an interface may be told twice, so a count of calls would stop
// early.
std::vector<NotifyRecord> RecordsOfInterfaces(size_t count) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(recordsLock);
      std::set<std::pair<uint16_t, std::string>> told;
      for (const NotifyRecord& record : records) told.emplace(record.deviceId, record.devicePath);
      if (told.size() >= count || std::chrono::steady_clock::now() >= end) return records;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

class NestedArrivalTest : public LabTest {
 protected:
  void SetUp() override {
    LabTest::SetUp();
    WriteSettings(kSettings);
    std::lock_guard<std::mutex> lock(recordsLock);
    records.clear();
    secondPlugged = false;
    plugResult = -1;
  }

  void StartWithPluggingCallback() {
    log_.Mark();
    ASSERT_EQ(Start(true, 0x78, &PlugSecondPhoneOnFirstArrival), PLX_RESULT_OK);
    char added[96];
    std::snprintf(
        added, sizeof added, "Callback added, obj = (0x00000078), f = (%#010x)",
        static_cast<unsigned>(reinterpret_cast<uintptr_t>(&PlugSecondPhoneOnFirstArrival)));
    for (int i = 0; i < 300 && log_.Find(added) < 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GE(log_.Find(added), 0);
  }
};

TEST_F(NestedArrivalTest, CallbackThatPlugsAPhoneDuringAnArrivalGetsBothPhones) {
  LoadLab(kTwoModeLab);
  StartWithPluggingCallback();
  ASSERT_EQ(plx_lab_plug("0.3", "P1", 2, "FIRST"), PLX_LAB_OK);
  // The callback runs before the plug returns, unless the start-up
  // enumeration saw the phone first: then it runs beside the plug.
  for (int i = 0; i < 500 && plugResult.load() == -1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(plugResult.load(), PLX_LAB_OK);

  // A phone plugged while the start-up enumeration still runs may be seen
  // twice, and each arrival is told again: count interfaces, not calls.
  const auto seen = RecordsOfInterfaces(4);
  std::set<std::pair<uint16_t, std::string>> interfaces;
  for (const NotifyRecord& record : seen) {
    EXPECT_EQ(record.eventType, PLX_EVENT_ARRIVAL);
    ASSERT_LT(record.deviceId, 2);
    interfaces.emplace(record.deviceId, record.devicePath);
  }
  EXPECT_EQ(interfaces.size(), 4u);
  EXPECT_EQ(std::count_if(interfaces.begin(), interfaces.end(),
                          [](const auto& entry) { return entry.first == 0; }),
            2);

  HostMessages(4);
  EXPECT_EQ(ArrivedTypes(0).size(), 2u);
  EXPECT_EQ(ArrivedTypes(1).size(), 2u);
  for (uint16_t id : {uint16_t{0}, uint16_t{1}}) {
    DeviceRequest request = {id};
    DeviceStrings strings = {};
    EXPECT_EQ(Call(OP_GET_DEVICE_STRINGS, &request, &strings), PLX_RESULT_OK) << id;
    EXPECT_STREQ(strings.productText, "P1 Phone");
  }
}

}  // namespace
}  // namespace plx::test
