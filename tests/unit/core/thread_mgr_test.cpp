// A stop whose worker does not end in time gives up on it: the stop returns,
// a later start works, and the worker, when it gets control back, acts on
// the library no more (no line, no callback, no session, no device ID).
#include "core/thread_mgr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/notification_window.h"
#include "core/registered_messages.h"
#include "core/supervisor.h"
#include "library_fixture.h"
#include "os/port.h"
#include "plx/plx_lab.h"
#include "session/device_event.h"
#include "session/session_iterator.h"
#include "session/session_mgr.h"
#include "two_mode_lab.h"

namespace plx::test {
namespace {

constexpr uint32_t kInfinite = 0xFFFFFFFF;
constexpr uint32_t kWaitMs = 10000;

std::mutex heardLock;
std::vector<uintptr_t> heard;  // the client objects of the callbacks made

void Heard(uintptr_t object) {
  std::lock_guard<std::mutex> lock(heardLock);
  heard.push_back(object);
}

std::vector<uintptr_t> HeardSoFar() {
  std::lock_guard<std::mutex> lock(heardLock);
  return heard;
}

void PLX_STDCALL Record(uintptr_t object, const NotifyRecord*) { Heard(object); }

// A host callback that does not return until the test lets it.
os::UniqueEvent holdEntered;
os::UniqueEvent holdRelease;
void PLX_STDCALL Hold(uintptr_t object, const NotifyRecord*) {
  os::SetEvent(holdEntered.get());
  os::WaitForEvent(holdRelease.get(), kInfinite);
  Heard(object);
}

template <typename Condition>
bool Eventually(Condition condition) {
  for (uint32_t waited = 0; waited < kWaitMs; waited += 10) {
    if (condition()) return true;
    os::Sleep(10);
  }
  return condition();
}

std::string ForcedLine(uint32_t threadId) {
  char text[64];
  std::snprintf(text, sizeof text, "Force thread termination, id = (%#010x)", threadId);
  return text;
}

class ThreadMgrTest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    holdEntered.reset(os::CreateEvent(true, false));
    holdRelease.reset(os::CreateEvent(true, false));
    std::lock_guard<std::mutex> lock(heardLock);
    heard.clear();
  }

  void TearDown() override {
    os::SetEvent(holdRelease.get());
    LibraryTest::TearDown();
    plx_lab_load_default();
  }

  static std::shared_ptr<WorkerThread> Thread(const char* name) {
    return Supervisor::Instance().GetThreadMgr().Find(name);
  }

  // Starts with one callback and waits until the "notification" thread has it.
  void StartWith(uintptr_t object, ClientCallback callback) {
    ASSERT_EQ(Start(true, object, callback), PLX_RESULT_OK);
    ASSERT_TRUE(Eventually([&] {
      for (const auto& line : log_.Lines()) {
        if (LineText(line).rfind("Callback added", 0) == 0 &&
            line.find("obj = (0x0000000" + std::to_string(object)) != std::string::npos) {
          return true;
        }
      }
      return false;
    }));
  }

  // Sends an arrival the way the USB session does: synchronously.
  static void Notify(DeviceEvent& event) {
    Supervisor::Instance().GetDispatcher().Post(RegisteredMessages::Get().notification,
                                                reinterpret_cast<os::WParam>(&event), 0, true,
                                                true);
  }

  static void Register(uintptr_t object, ClientCallback callback) {
    auto* pair = new CallbackPair{object, callback};
    Supervisor::Instance().GetDispatcher().Post(RegisteredMessages::Get().regCallback, 1,
                                                reinterpret_cast<os::LParam>(pair), true, true);
  }

  // Lines named after `thread` among lines [from, to) since the mark.
  std::vector<std::string> LinesOf(const std::string& thread, size_t from,
                                   size_t to = SIZE_MAX) const {
    const std::vector<std::string> lines = log_.Lines();
    std::vector<std::string> found;
    for (size_t i = from; i < lines.size() && i < to; ++i) {
      if (lines[i].find("[" + thread + "|") != std::string::npos) found.push_back(lines[i]);
    }
    return found;
  }
};

TEST_F(ThreadMgrTest, CallbackThatDoesNotReturnAtStopIsLeftBehindAndCallsNothingWhenItReturns) {
  StartWith(1, &Hold);
  Register(2, &Record);
  std::weak_ptr<WorkerThread> stuck = Thread("notification");
  const uint32_t stuckId = stuck.lock()->GetThreadId();
  DeviceEvent event;
  event.deviceId = kNoDeviceId;
  event.devicePath = "path-1234567890123";
  event.eventType = kEventArrival;
  std::thread usb([&] { Notify(event); });  // stands in for the "usb" thread
  ASSERT_EQ(os::WaitForEvent(holdEntered.get(), kWaitMs), os::WaitResult::kSignaled);

  ASSERT_EQ(Call(OP_STOP, nullptr), PLX_RESULT_OK);
  EXPECT_EQ(log_.Matching(ForcedLine(stuckId)).size(), 1u);

  // A later start works while the old thread is still in the callback: its
  // window no longer receives what the new start sends.
  StartWith(5, &Record);
  DeviceEvent again = event;
  Notify(again);
  EXPECT_EQ(HeardSoFar(), std::vector<uintptr_t>{5});
  ASSERT_EQ(Call(OP_STOP, nullptr), PLX_RESULT_OK);

  log_.Mark();
  os::SetEvent(holdRelease.get());
  usb.join();
  ASSERT_TRUE(Eventually([&] { return stuck.expired(); }));  // it ended and was freed
  EXPECT_EQ(HeardSoFar(), (std::vector<uintptr_t>{5, 1}));   // not the second callback
  EXPECT_TRUE(log_.Lines().empty()) << log_.Lines().front();
}

// Windows does not release the system's sender to a window whose thread
// runs on (the lab's delivery waits for it as Windows' does), so a plug
// after the restart would wait for the held thread there.
#ifndef _WIN32
TEST_F(ThreadMgrTest, UsbThreadHeldInAHubRequestAtStopLeavesTheNextStartOneIdPerPhone) {
  WriteSettings("[VENDOR]\nvid_f1a0=1\n");
  ASSERT_EQ(plx_lab_load_text(TwoModeLab().c_str()), PLX_LAB_OK);
  ASSERT_EQ(Start(), PLX_RESULT_OK);
  std::weak_ptr<WorkerThread> stuck = Thread("usb");
  const uint32_t stuckId = stuck.lock()->GetThreadId();
  // The external hub keeps every request: the arrival's hub location waits.
  ASSERT_EQ(plx_lab_set_fault(PLX_LAB_FAULT_NEVER_COMPLETE, "0.2", -1, 0), PLX_LAB_OK);
  std::thread plug([] { plx_lab_plug("0.2.1", "P1", 2, nullptr); });
  ASSERT_TRUE(Eventually([&] {
    for (const auto& line : LinesOf("usb", 0)) {
      if (LineText(line).rfind("(8000) - ", 0) == 0) return true;
    }
    return false;
  }));

  ASSERT_EQ(Call(OP_STOP, nullptr), PLX_RESULT_OK);
  EXPECT_EQ(log_.Matching(ForcedLine(stuckId)).size(), 1u);
  const int stopped = log_.Find("SessionMgr cleaned up");
  ASSERT_GE(stopped, 0);
  plug.join();
  ASSERT_EQ(plx_lab_clear_faults(""), PLX_LAB_OK);  // for new requests; the held one stays

  const size_t restart = log_.Lines().size();
  ASSERT_EQ(Start(), PLX_RESULT_OK);
  ASSERT_EQ(plx_lab_plug("0.2.2", "P1", 2, nullptr), PLX_LAB_OK);
  uint16_t first = kNoDeviceId, second = kNoDeviceId;
  ASSERT_TRUE(Eventually([&] {
    SessionIterator a, b;
    if (!a.FindByKey("0.2.1") || !b.FindByKey("0.2.2")) return false;
    first = a.Get()->GetId();
    second = b.Get()->GetId();
    return true;
  }));
  EXPECT_NE(first, second);
  const std::vector<std::string> lines = log_.Lines();
  for (const char* tid : {"0.2.1", "0.2.2"}) {
    int allocations = 0;
    for (size_t i = restart; i < lines.size(); ++i) {
      allocations +=
          LineText(lines[i]).find("TID = (" + std::string(tid) + ")") != std::string::npos;
    }
    EXPECT_EQ(allocations, 1) << tid;
  }
  ASSERT_EQ(Call(OP_STOP, nullptr), PLX_RESULT_OK);
  const size_t stoppedAgain = log_.Lines().size();

  // The machine's change ends the held request; the old thread returns.
  ASSERT_EQ(plx_lab_load_default(), PLX_LAB_OK);
  ASSERT_TRUE(Eventually([&] { return stuck.expired(); }));
  for (const auto& late :
       {LinesOf("usb", static_cast<size_t>(stopped), restart), LinesOf("usb", stoppedAgain)}) {
    EXPECT_TRUE(late.empty()) << late.front();
  }
}
#endif

}  // namespace
}  // namespace plx::test
