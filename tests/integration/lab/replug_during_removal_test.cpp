// A phone plugged into the port of a phone that has just left, while the
// old phone's session is still held: by the "usb" thread, still handling
// the last removal when a host callback plugs the new phone (its arrival
// runs inside the send to the "notification" window), or by a host call
// that pins the session across the removal and the new arrival (as a mode
// switch does, whose phone comes back at the same port).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "lab_test_fixture.h"
#include "session/session_iterator.h"
#include "two_mode_lab.h"

namespace plx::test {
namespace {

constexpr char kSettings[] =
    "[VENDOR]\nvid_f1a0=1\n"
    "[USB_INTERFACE]\npid_61fe.Diag=21\npid_61fe.Modem=3\npid_6205.Modem=3\n";

std::mutex recordsLock;
std::vector<NotifyRecord> records;
std::atomic<int> removals{0};
std::atomic<int> plugResult{-1};

// The first phone is there at the start: a phone plugged while the start
// still walks the present interfaces would be announced twice.
const std::string kFirstPhonePresent =
    TwoModeLab("", R"({ "port": "0.3", "model": "P1", "mode": 2, "serial": "FIRST" })");

// The first phone has two interfaces: its second removal is its last one.
void PLX_STDCALL ReplugOnLastRemoval(uintptr_t, const NotifyRecord* record) {
  {
    std::lock_guard<std::mutex> lock(recordsLock);
    records.push_back(*record);
  }
  if (record->eventType != PLX_EVENT_REMOVAL || ++removals != 2) return;
  plugResult = plx_lab_plug("0.3", "P1", 5, "SECOND");
}

size_t RecordCount() {
  std::lock_guard<std::mutex> lock(recordsLock);
  return records.size();
}

void WaitForRecords(size_t count) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (RecordCount() < count && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

class ReplugDuringRemovalTest : public LabTest {
 protected:
  void SetUp() override {
    LabTest::SetUp();
    WriteSettings(kSettings);
    std::lock_guard<std::mutex> lock(recordsLock);
    records.clear();
    removals = 0;
    plugResult = -1;
  }
};

TEST_F(ReplugDuringRemovalTest, PhonePluggedDuringTheLastRemovalGetsASessionOfItsOwn) {
  LoadLab(kFirstPhonePresent);
  ASSERT_EQ(Start(true, 0x79, &ReplugOnLastRemoval), PLX_RESULT_OK);
  WaitForRecords(2);
  ASSERT_EQ(plx_lab_unplug("0.3"), PLX_LAB_OK);
  WaitForRecords(5);
  ASSERT_EQ(plugResult.load(), PLX_LAB_OK);
  ASSERT_EQ(RecordCount(), 5u);

  // The new phone is classified against its own descriptors and texts: its
  // one modem is announced as a modem, under a product ID of its own.
  const std::vector<HostMessage> messages = HostMessages(5);
  ASSERT_EQ(messages.size(), 5u);
  EXPECT_EQ(messages[4].message, arrival_);
  EXPECT_EQ(messages[4].type, 3u);
  // The port's new phone takes the ID that the old one has given up.
  const uint16_t id = messages[4].deviceId;
  EXPECT_EQ(id, 0);
  DeviceRequest request = {id};
  DeviceStrings strings = {};
  ASSERT_EQ(Call(OP_GET_DEVICE_STRINGS, &request, &strings), PLX_RESULT_OK);
  EXPECT_STREQ(strings.pidText, "pid_6205");

  // Its removal reaches it and releases it.
  ASSERT_EQ(plx_lab_unplug("0.3"), PLX_LAB_OK);
  const std::vector<HostMessage> after = HostMessages(6);
  ASSERT_EQ(after.size(), 6u);
  EXPECT_EQ(after[5].message, removal_);
  EXPECT_EQ(after[5].deviceId, id);
}

TEST_F(ReplugDuringRemovalTest, PhonePluggedWhileAHostCallPinsTheOldSessionGetsASessionOfItsOwn) {
  LoadLab(kFirstPhonePresent);
  StartLibrary();
  ASSERT_EQ(HostMessages(2).size(), 2u);
  SessionIterator pinned;
  ASSERT_TRUE(pinned.FindById(0));
  ASSERT_EQ(plx_lab_unplug("0.3"), PLX_LAB_OK);
  ASSERT_EQ(plx_lab_plug("0.3", "P1", 5, "SECOND"), PLX_LAB_OK);
  const std::vector<HostMessage> messages = HostMessages(5);
  ASSERT_EQ(messages.size(), 5u);
  pinned.Release();

  EXPECT_EQ(messages[4].message, arrival_);
  // The port's new phone takes the ID that the old one has given up.
  const uint16_t id = messages[4].deviceId;
  EXPECT_EQ(id, 0);
  DeviceRequest request = {id};
  DeviceStrings strings = {};
  ASSERT_EQ(Call(OP_GET_DEVICE_STRINGS, &request, &strings), PLX_RESULT_OK);
  EXPECT_STREQ(strings.pidText, "pid_6205");
  ASSERT_EQ(plx_lab_unplug("0.3"), PLX_LAB_OK);
  const std::vector<HostMessage> after = HostMessages(6);
  ASSERT_EQ(after.size(), 6u);
  EXPECT_EQ(after[5].message, removal_);
  EXPECT_EQ(after[5].deviceId, id);
}

}  // namespace
}  // namespace plx::test
