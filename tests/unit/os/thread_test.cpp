#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "os/device_stack.h"
#include "os/port.h"
#include "window_test_support.h"

namespace plx::os {
namespace {

using testing::EventuallyTrue;
using testing::kInfinite;
using testing::RecordingProcedure;

struct Gate {
  UniqueEvent open{CreateEvent(true, false)};
  uint32_t seenId = 0;
  uint32_t code = 0;
};

uint32_t WaitAtGate(void* argument) {
  auto* gate = static_cast<Gate*>(argument);
  gate->seenId = CurrentThreadId();
  WaitForEvent(gate->open.get(), kInfinite);
  return gate->code;
}

TEST(ThreadTest, ExitCodeAndWait) {
  Gate gate;
  gate.code = 42;
  uint32_t id = 0;
  UniqueThread thread(StartThread(WaitAtGate, &gate, &id));
  ASSERT_TRUE(thread);
  EXPECT_NE(id, 0u);
  EXPECT_NE(id, CurrentThreadId());

  uint32_t code = 0;
  ASSERT_TRUE(GetThreadExitCode(thread.get(), &code));
  EXPECT_EQ(code, kStillActive);
  EXPECT_EQ(WaitForThread(thread.get(), 10), WaitResult::kTimeout);

  SetEvent(gate.open.get());
  EXPECT_EQ(WaitForThread(thread.get(), kInfinite), WaitResult::kSignaled);
  EXPECT_EQ(gate.seenId, id);
  ASSERT_TRUE(GetThreadExitCode(thread.get(), &code));
  EXPECT_EQ(code, 42u);
  EXPECT_EQ(WaitForThread(thread.get(), 0), WaitResult::kSignaled);  // stays signalled
}

TEST(ThreadTest, HandleOutlivesTheThread) {
  Gate gate;
  gate.code = 3;
  SetEvent(gate.open.get());
  ThreadHandle thread = StartThread(WaitAtGate, &gate, nullptr);
  ASSERT_NE(thread, nullptr);
  ASSERT_EQ(WaitForThread(thread, kInfinite), WaitResult::kSignaled);
  Sleep(20);  // the thread has let go of its reference by now, or soon
  uint32_t code = 0;
  EXPECT_TRUE(GetThreadExitCode(thread, &code));
  EXPECT_EQ(code, 3u);
  CloseThread(thread);
}

TEST(ThreadTest, StartFaultCountsDown) {
  Faults faults;
  faults.threadStartsBeforeFailure = 1;
  SetFaults(faults);
  Gate gate;
  SetEvent(gate.open.get());
  UniqueThread first(StartThread(WaitAtGate, &gate, nullptr));
  UniqueThread second(StartThread(WaitAtGate, &gate, nullptr));
  EXPECT_EQ(CurrentFaults().threadStartsBeforeFailure, 0);
  SetFaults(Faults{});
  EXPECT_TRUE(first);
  EXPECT_FALSE(second);
  WaitForThread(first.get(), kInfinite);
}

TEST(ThreadTest, NullHandlesFail) {
  uint32_t code = 0;
  EXPECT_EQ(WaitForThread(nullptr, 0), WaitResult::kFailed);
  EXPECT_FALSE(GetThreadExitCode(nullptr, &code));
  EXPECT_FALSE(TerminateThread(nullptr, 1));
}

TEST(LastErrorTest, IsPerThread) {
  // Only the port's events between the threads: thread-library calls may
  // reset the last error themselves.
  UniqueEvent set(CreateEvent(true, false));
  UniqueEvent done(CreateEvent(true, false));
  uint32_t seen = 1;
  std::thread other([&] {
    SetLastError(9);
    SetEvent(set.get());
    WaitForEvent(done.get(), 5000);
    seen = LastError();
  });
  ASSERT_EQ(WaitForEvent(set.get(), 5000), WaitResult::kSignaled);
  SetLastError(7);
  const uint32_t mine = LastError();
  SetEvent(done.get());
  other.join();
  EXPECT_EQ(mine, 7u);
  EXPECT_EQ(seen, 9u);
}

#ifndef _WIN32
// A worker whose window handler hangs, the way a host callback can.
struct HungWorker {
  UniqueEvent entered{CreateEvent(true, false)};
  UniqueEvent release{CreateEvent(true, false)};
  RecordingProcedure procedure{[this](const Message&) {
    SetEvent(entered.get());
    WaitForEvent(release.get(), kInfinite);
    return LResult{5};
  }};
  std::atomic<WindowHandle> window{0};
  std::atomic<int> lastGetMessage{1};
  std::atomic<bool> abandoned{false};
  std::atomic<int> drained{0};  // posted messages it emptied after its loop
};

uint32_t RunHungWorker(void* argument) {
  auto* worker = static_cast<HungWorker*>(argument);
  worker->window = CreateHiddenWindow(&worker->procedure);
  Message msg;
  int got = 0;
  while ((got = GetMessage(&msg, worker->window)) > 0) DispatchMessage(msg);
  worker->lastGetMessage = got;
  worker->abandoned = ThreadAbandoned();
  // As a worker frees the records posted to it before its window goes.
  while (WaitMessage(&msg, worker->window, 0) == 1) ++worker->drained;
  return 1;
}

TEST(ThreadTest, TerminateAbandonsTheThread) {
  HungWorker worker;
  UniqueThread thread(StartThread(RunHungWorker, &worker, nullptr));
  ASSERT_TRUE(thread);
  ASSERT_TRUE(EventuallyTrue([&] { return worker.window != 0; }));
  const WindowHandle window = worker.window;

  LResult inProgress = -1;
  uint32_t inProgressError = 0;
  std::thread firstSender([&] {
    inProgress = SendMessage(window, kWmUser, 0, 0);
    inProgressError = LastError();
  });
  ASSERT_EQ(WaitForEvent(worker.entered.get(), kInfinite), WaitResult::kSignaled);
  LResult queued = -1;
  std::thread secondSender([&] { queued = SendMessage(window, kWmUser, 1, 0); });

  EXPECT_FALSE(ThreadAbandoned());
  ASSERT_TRUE(TerminateThread(thread.get(), 77));
  EXPECT_EQ(WaitForThread(thread.get(), 0), WaitResult::kSignaled);
  firstSender.join();
  secondSender.join();
  EXPECT_EQ(inProgress, 0);
  EXPECT_EQ(inProgressError, kErrorInvalidWindowHandle);
  EXPECT_EQ(queued, 0);
  EXPECT_EQ(SendMessage(window, kWmUser, 2, 0), 0);  // nobody will handle it now

  SetEvent(worker.release.get());  // the thread gets control back and leaves
  EXPECT_TRUE(EventuallyTrue([&] { return !IsWindow(window); }));
  EXPECT_EQ(worker.lastGetMessage, -1);
  EXPECT_TRUE(worker.abandoned);
  uint32_t code = 0;
  GetThreadExitCode(thread.get(), &code);
  EXPECT_EQ(code, 77u);
  EXPECT_EQ(worker.procedure.Received().size(), 1u);
}

// A worker the stop gave up on still empties its queue when it gets control
// back: the records posted to it are freed, never lost with the window.
TEST(ThreadTest, AbandonedThreadStillEmptiesWhatWasPostedToIt) {
  HungWorker worker;
  UniqueThread thread(StartThread(RunHungWorker, &worker, nullptr));
  ASSERT_TRUE(thread);
  ASSERT_TRUE(EventuallyTrue([&] { return worker.window != 0; }));
  const WindowHandle window = worker.window;
  ASSERT_TRUE(PostMessage(window, kWmUser, 0, 0));
  ASSERT_EQ(WaitForEvent(worker.entered.get(), kInfinite), WaitResult::kSignaled);
  ASSERT_TRUE(PostMessage(window, kWmUser, 1, 0));
  ASSERT_TRUE(PostMessage(window, kWmUser, 2, 0));

  ASSERT_TRUE(TerminateThread(thread.get(), 77));
  SetEvent(worker.release.get());
  EXPECT_TRUE(EventuallyTrue([&] { return !IsWindow(window); }));
  EXPECT_EQ(worker.lastGetMessage, -1);
  EXPECT_EQ(worker.drained, 2);
}

// The system gives each receiver of a device-change broadcast its own copy
// of the record: a sender released by the abandon frees its record at once,
// and the held handler still reads what was sent.
TEST(ThreadTest, AbandonedHandlerStillReadsTheBroadcastItWasSent) {
  constexpr char kPath[] = "\\\\?\\usb#vid_f1a0&pid_61fe#1#{86e0d1e0}";
  UniqueEvent entered{CreateEvent(true, false)};
  UniqueEvent release{CreateEvent(true, false)};
  std::string seen;
  RecordingProcedure procedure{[&](const Message& message) {
    SetEvent(entered.get());
    WaitForEvent(release.get(), kInfinite);
    seen = reinterpret_cast<const DeviceBroadcastInterface*>(message.lParam)->name;
    return LResult{1};
  }};
  struct Owner {
    RecordingProcedure* procedure;
    std::atomic<WindowHandle> window{0};
  } owner{&procedure};
  UniqueThread thread(StartThread(
      [](void* argument) -> uint32_t {
        auto* self = static_cast<Owner*>(argument);
        self->window = CreateHiddenWindow(self->procedure);
        Message msg;
        while (GetMessage(&msg, self->window) > 0) DispatchMessage(msg);
        return 0;
      },
      &owner, nullptr));
  ASSERT_TRUE(thread);
  ASSERT_TRUE(EventuallyTrue([&] { return owner.window != 0; }));

  std::thread sender([&] {
    auto record = std::make_unique<std::vector<uint32_t>>(64, 0);
    auto* broadcast = reinterpret_cast<DeviceBroadcastInterface*>(record->data());
    broadcast->size = static_cast<uint32_t>(sizeof(DeviceBroadcastInterface) + sizeof kPath);
    broadcast->deviceType = kDbtDevtypDeviceInterface;
    std::memcpy(broadcast->name, kPath, sizeof kPath);
    SendMessage(owner.window, kWmDeviceChange, 0x8000, reinterpret_cast<LParam>(broadcast));
    // Released: the record is the sender's to overwrite and free.
    std::fill(record->begin(), record->end(), 0x58585858u);
    record.reset();
  });
  ASSERT_EQ(WaitForEvent(entered.get(), kInfinite), WaitResult::kSignaled);
  ASSERT_TRUE(AbandonThread(thread.get(), 3));
  sender.join();
  SetEvent(release.get());
  ASSERT_TRUE(EventuallyTrue([&] { return !IsWindow(owner.window); }));
  EXPECT_EQ(seen, kPath);
}

// Stop as the worker threads do it: quit, wait, and the window is gone.
TEST(ThreadTest, QuitThenWaitLeavesNoWindow) {
  HungWorker worker;
  SetEvent(worker.release.get());
  UniqueThread thread(StartThread(RunHungWorker, &worker, nullptr));
  ASSERT_TRUE(EventuallyTrue([&] { return worker.window != 0; }));
  PostMessage(worker.window, kWmQuit, 0, 0);
  ASSERT_EQ(WaitForThread(thread.get(), kInfinite), WaitResult::kSignaled);
  EXPECT_FALSE(IsWindow(worker.window));
  EXPECT_EQ(worker.lastGetMessage, 0);
  EXPECT_FALSE(worker.abandoned);
}
#endif

}  // namespace
}  // namespace plx::os
