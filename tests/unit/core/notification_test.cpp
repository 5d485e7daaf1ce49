#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/notification_window.h"
#include "core/registered_messages.h"
#include "core/supervisor.h"
#include "library_fixture.h"
#include "os/port.h"
#include "session/device_event.h"

namespace plx::test {
namespace {

// Holds the record by value, so a test can look at it long after the callback has returned.
struct HeardCall {
  uintptr_t object;
  NotifyRecord record;
};

std::mutex heardLock;
// Guarded by heardLock and shared by all tests of the process; SetUp empties it.
std::vector<HeardCall> heard;

void PLX_STDCALL Record(uintptr_t object, const NotifyRecord* record) {
  std::lock_guard<std::mutex> lock(heardLock);
  heard.push_back({object, *record});
}

void PLX_STDCALL Throw(uintptr_t object, const NotifyRecord* record) {
  // Recorded before the throw, so that the test can see the callback was reached.
  Record(object, record);
  throw std::runtime_error("host callback failed");
}

std::string Hex(ClientCallback callback) {
  char text[16];
  std::snprintf(text, sizeof text, "%#010x",
                static_cast<unsigned>(reinterpret_cast<uintptr_t>(callback)));
  return text;
}

class NotificationTest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    std::lock_guard<std::mutex> lock(heardLock);
    heard.clear();
  }

  // Waits until `count` registrations have been logged.
  void WaitForRegistrations(size_t count) {
    // Polls for up to 500 * 10 ms = 5 seconds and counts from the last Mark, so each round starts
    // again from zero.
    for (int i = 0; i < 500; ++i) {
      size_t added = 0;
      for (const auto& line : log_.Lines()) added += LineText(line).rfind("Callback added", 0) == 0;
      if (added >= count) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Ends only this function; the calling test is marked as failed but goes on.
    FAIL() << "the callback registration never arrived";
  }

  uint32_t StartWith(uintptr_t object, ClientCallback callback) {
    log_.Mark();
    const uint32_t result = Start(true, object, callback);
    // Start can return before the notification thread has handled the registration. The second
    // Mark then hides the lines of the start, so tests count only what they cause themselves.
    WaitForRegistrations(1);
    log_.Mark();
    return result;
  }

  // An add of 1 registers the pair and 0 removes it. Post waits for the notification thread, so an
  // event sent afterwards already sees the change.
  void Register(uintptr_t object, ClientCallback callback, os::WParam add = 1) {
    auto* pair = new CallbackPair{object, callback};
    Supervisor::Instance().GetDispatcher().Post(RegisteredMessages::Get().regCallback, add,
                                                reinterpret_cast<os::LParam>(pair), true, true);
  }

  // Sends the event the way the USB session does: synchronously.
  void Notify(DeviceEvent& event) {
    // The event travels as an address, so it must live until Post returns; waiting for the
    // receiver makes a local variable enough.
    Supervisor::Instance().GetDispatcher().Post(RegisteredMessages::Get().notification,
                                                reinterpret_cast<os::WParam>(&event), 0, true,
                                                true);
  }

  static DeviceEvent Event(uint16_t deviceId, std::string path) {
    DeviceEvent event;
    event.deviceId = deviceId;
    event.devicePath = std::move(path);
    event.eventType = kEventArrival;
    event.interfaceClass = {
        0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};
    return event;
  }

  std::vector<HeardCall> Heard() {
    std::lock_guard<std::mutex> lock(heardLock);
    return heard;
  }
};

TEST_F(NotificationTest, RecordCarriesTheEventAndTheSessionTexts) {
  ASSERT_EQ(StartWith(0x11, &Record), PLX_RESULT_OK);
  TestSession* session = InsertSession(4, 50);
  session->SetTexts("Phone X", "pid_6001", "");
  // Longer than the record can hold: of the 300 characters 255 arrive, followed by the end mark.
  DeviceEvent event = Event(4, std::string(300, 'a'));
  Notify(event);
  const auto calls = Heard();
  ASSERT_EQ(calls.size(), 1u);
  const NotifyRecord& record = calls[0].record;
  EXPECT_EQ(calls[0].object, 0x11u);
  EXPECT_EQ(record.deviceId, 4);
  EXPECT_EQ(std::string(record.devicePath), std::string(255, 'a'));
  EXPECT_STREQ(record.productText, "Phone X");
  EXPECT_STREQ(record.pidText, "pid_6001");
  // Compares all 16 bytes of the class ID: 4 + 2 + 2 + 8.
  EXPECT_EQ(std::memcmp(&record.interfaceClass, &event.interfaceClass, 16), 0);
  EXPECT_EQ(record.eventType, PLX_EVENT_ARRIVAL);
  EXPECT_EQ(record.firstWord, 0u);
  EXPECT_EQ(record.reserved0, 0);
  EXPECT_EQ(record.reserved1, 0u);
  EXPECT_EQ(
      log_.Matching("Callback returned, obj = (0x00000011), f = (" + Hex(&Record) + ")").size(),
      1u);
}

TEST_F(NotificationTest, EventWithoutDeviceHasEmptyTexts) {
  ASSERT_EQ(StartWith(0x11, &Record), PLX_RESULT_OK);
  // A session is stored under 0xFFFF on purpose. That number means no device, so the texts of this
  // session must not get into the record.
  InsertSession(0xFFFF, 50)->SetTexts("hidden", "pid_0001", "");
  DeviceEvent event = Event(0xFFFF, "\\\\?\\usb#vid_1&pid_1#1#{x}");
  Notify(event);
  const auto calls = Heard();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].record.deviceId, 0xFFFF);
  EXPECT_STREQ(calls[0].record.productText, "");
  EXPECT_STREQ(calls[0].record.pidText, "");
}

TEST_F(NotificationTest, CallbacksRunInRegistrationOrderAndTwiceWhenAddedTwice) {
  ASSERT_EQ(StartWith(1, &Record), PLX_RESULT_OK);
  Register(2, &Record);
  Register(1, &Record);
  DeviceEvent event = Event(0xFFFF, "path-1234567890123");
  Notify(event);
  auto calls = Heard();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].object, 1u);
  EXPECT_EQ(calls[1].object, 2u);
  EXPECT_EQ(calls[2].object, 1u);

  // The list goes from 1, 2, 1 to 2, 1. Had the last entry been removed instead, the calls at
  // index 3 and 4 would be for 1 and then 2.
  Register(1, &Record, 0);  // removes the first of the two
  Register(9, &Record, 0);  // not registered: nothing happens
  Notify(event);
  calls = Heard();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[3].object, 2u);
  EXPECT_EQ(calls[4].object, 1u);
  EXPECT_EQ(
      log_.Matching("Callback removed, obj = (0x00000001), f = (" + Hex(&Record) + ")").size(), 1u);
}

TEST_F(NotificationTest, ThrowingCallbackIsLoggedAndTheNextStillRuns) {
  ASSERT_EQ(StartWith(1, &Throw), PLX_RESULT_OK);
  Register(2, &Record);
  DeviceEvent event = Event(3, "path-1234567890123");
  Notify(event);
  const auto calls = Heard();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].object, 2u);
  const auto errors = log_.Matching("host callback failed");
  ASSERT_EQ(errors.size(), 1u);
  // The error carries the device of the event, 3, in the middle of the bracket.
  EXPECT_NE(errors[0].find("|3|E]"), std::string::npos) << errors[0];
  int returned = 0;
  for (const auto& line : log_.Lines())
    returned += LineText(line).rfind("Callback returned", 0) == 0;
  // Only the second callback came back normally; the one that threw has an error line in place of
  // "Callback returned".
  EXPECT_EQ(returned, 1);
}

TEST_F(NotificationTest, ZeroPartsOfAPairAreAssertedButRegistered) {
  ASSERT_EQ(Start(), PLX_RESULT_OK);
  Register(0, &Record);
  EXPECT_EQ(log_.Matching("Assertion failed!!!").size(), 1u);
  DeviceEvent event = Event(0xFFFF, "path-1234567890123");
  Notify(event);
  EXPECT_EQ(Heard().size(), 1u);
}

// Only the POSIX port releases the senders of a thread that the stop gave up
// on and reads its exit code at once (Windows leaves the thread to run to its
// end), so this one is for the POSIX build; ThreadMgrTest covers both.
#ifndef _WIN32
std::atomic<int> blockMs{0};
void PLX_STDCALL Block(uintptr_t object, const NotifyRecord* record) {
  std::this_thread::sleep_for(std::chrono::milliseconds(blockMs.load()));
  Record(object, record);
}

TEST_F(NotificationTest, ThreadBlockedInCallbackAtStopIsEndedByForceAndTheLibraryWorksOn) {
  blockMs = 1800;
  ASSERT_EQ(StartWith(1, &Block), PLX_RESULT_OK);
  std::shared_ptr<WorkerThread> notification =
      Supervisor::Instance().GetThreadMgr().Find("notification");
  ASSERT_TRUE(notification);
  const uint32_t id = notification->GetThreadId();

  DeviceEvent event = Event(0xFFFF, "path-1234567890123");
  std::thread usb([&] { Notify(event); });  // stands in for the "usb" thread
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(Call(OP_STOP, nullptr), PLX_RESULT_OK);
  usb.join();  // its send was released when the thread was ended

  char expected[64];
  std::snprintf(expected, sizeof expected, "Force thread termination, id = (%#010x)", id);
  const auto forced = log_.Matching(expected);
  ASSERT_EQ(forced.size(), 1u);
  EXPECT_NE(forced[0].find("|E] thread_mgr+"), std::string::npos);
  uint32_t exitCode = 0;
  ASSERT_TRUE(os::GetThreadExitCode(notification->GetThreadHandle(), &exitCode));
  EXPECT_EQ(exitCode, 3u);
  EXPECT_GE(log_.Find("(usb) exited normally"), 0);

  // A new start works while the old thread is still inside the callback.
  blockMs = 0;
  ASSERT_EQ(StartWith(5, &Record), PLX_RESULT_OK);
  DeviceEvent again = Event(0xFFFF, "path-1234567890123");
  Notify(again);
  bool heardNew = false;
  for (const auto& call : Heard()) heardNew |= call.object == 5;
  EXPECT_TRUE(heardNew) << [&] {
    std::string text;
    for (const auto& call : Heard()) text += std::to_string(call.object) + " ";
    for (const auto& line : log_.Lines()) text += "\n" + line;
    return text;
  }();
  ASSERT_EQ(Call(OP_STOP, nullptr), PLX_RESULT_OK);
  // The abandoned thread returns from the callback and ends by itself.
  bool blockedReturned = false;
  for (int i = 0; i < 100 && !blockedReturned; ++i) {
    for (const auto& call : Heard()) blockedReturned |= call.object == 1;
    if (!blockedReturned) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(blockedReturned);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

#endif
}  // namespace
}  // namespace plx::test
