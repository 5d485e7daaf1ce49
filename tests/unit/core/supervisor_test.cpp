/*
 * Checks that starting and stopping the library leaves a known state, also when a step of the
 * start fails. The tests call Start and OP_STOP through the fixture, some with faults set in the
 * os layer, and judge by the result code, by the log and by the dispatcher's client counts. After
 * a failed start they clear the faults and start again, which shows that nothing of the failed
 * attempt is in the way.
 */
#include "core/supervisor.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "library_fixture.h"
#include "os/port.h"
#include "session/session_iterator.h"

namespace plx::test {
namespace {

// Thread IDs from the start's "%s - %#010x" lines, by name.
std::vector<std::string> StartedThreads(const LogTail& log, const std::string& name) {
  std::vector<std::string> ids;
  // The pattern must match the whole text, and its group holds the ID. The name goes in as it is,
  // so it must not contain characters that are special in a pattern. Each start adds one ID, in
  // the order of the log.
  const std::regex line("^" + name + " - (0x[0-9a-f]{8})$");
  for (const std::string& entry : log.Lines()) {
    std::smatch match;
    const std::string text = LineText(entry);
    if (std::regex_match(text, match, line)) ids.push_back(match[1]);
  }
  return ids;
}

void PLX_STDCALL IgnoreNotification(uintptr_t, const NotifyRecord*) {}

bool LoggedWithPrefix(const LogTail& log, const std::string& prefix) {
  for (const std::string& line : log.Lines()) {
    if (LineText(line).rfind(prefix, 0) == 0) return true;
  }
  return false;
}

class SupervisorTest : public LibraryTest {
 protected:
  void TearDown() override {
    // Faults hold for the whole process. They are cleared first, so that neither the clean-up of
    // the base class nor the next test meets them, even if a test ended early.
    os::SetFaults(os::Faults{});
    LibraryTest::TearDown();
  }
};

TEST_F(SupervisorTest, StartLogsTheThreeThreadsInOrderAndStopEndsThem) {
  ASSERT_EQ(Start(), PLX_RESULT_OK);
  ASSERT_EQ(Call(OP_STOP, nullptr), PLX_RESULT_OK);
  const char* const expected[] = {"MSGDispatcher cleaned up",       "(gc) exited normally",
                                  "(notification) exited normally", "(usb) exited normally",
                                  "ThreadMgr cleaned up",           "SessionMgr cleaned up",
                                  "CmdSupervisor cleaned up"};
  // Find gives a position in the log, negative if the text is missing. Starting at -1 and asking
  // for a larger value each time checks both that every text is there and that they come in this
  // order.
  int previous = -1;
  for (const char* text : expected) {
    const int at = log_.Find(text);
    EXPECT_GT(at, previous) << text;
    previous = at;
  }
  EXPECT_LT(log_.Find("gc - "), 0);  // the start lines carry the IDs
  ASSERT_EQ(StartedThreads(log_, "gc").size(), 1u);
  ASSERT_EQ(StartedThreads(log_, "notification").size(), 1u);
  ASSERT_EQ(StartedThreads(log_, "usb").size(), 1u);
}

TEST_F(SupervisorTest, SecondStartIsHarmlessAndStartsNothing) {
  ASSERT_EQ(Start(), PLX_RESULT_OK);
  ASSERT_EQ(Start(), PLX_RESULT_OK);
  // Still one ID for each name, so the second call gave success without starting another thread.
  EXPECT_EQ(StartedThreads(log_, "gc").size(), 1u);
  EXPECT_EQ(StartedThreads(log_, "usb").size(), 1u);
}

TEST_F(SupervisorTest, RestartMakesNewThreadsAndForgetsSessions) {
  ASSERT_EQ(Start(), PLX_RESULT_OK);
  // Stored before the stop and looked up after the next start, where device 2 must be unknown.
  InsertSession(2, 10);
  ASSERT_EQ(Call(OP_STOP, nullptr), PLX_RESULT_OK);
  ASSERT_EQ(Start(), PLX_RESULT_OK);

  for (const char* name : {"gc", "notification", "usb"}) {
    const auto ids = StartedThreads(log_, name);
    ASSERT_EQ(ids.size(), 2u) << name;
    EXPECT_NE(ids[0], ids[1]) << name;
  }
  SessionIterator sessions;
  EXPECT_FALSE(sessions.FindById(2));
}

TEST_F(SupervisorTest, CallbackIsRegisteredOnlyWithObjectAndFunction) {
  const ClientCallback callback = &IgnoreNotification;
  // Only the pair with both parts set may be registered; if either is zero, the start succeeds and
  // the callback is left out.
  const struct {
    uintptr_t object;
    ClientCallback function;
    bool registered;
  } cases[] = {{0x1234, callback, true}, {0x1234, nullptr, false}, {0, callback, false}};
  for (const auto& c : cases) {
    log_.Mark();
    ASSERT_EQ(Start(true, c.object, c.function), PLX_RESULT_OK);
    ASSERT_EQ(Call(OP_STOP, nullptr), PLX_RESULT_OK);  // the loop drains the queue first
    bool added = false;
    for (const auto& line : log_.Lines()) added |= LineText(line).rfind("Callback added", 0) == 0;
    EXPECT_EQ(added, c.registered);
  }
}

TEST_F(SupervisorTest, SocketFailureGives2AndUndoesTheThreads) {
  os::Faults faults;
  faults.socketStartupFails = true;
  os::SetFaults(faults);
  EXPECT_EQ(Start(), PLX_RESULT_SOCKETS_FAILED);
  EXPECT_FALSE(Supervisor::Instance().IsStarted());
  // The sockets fail after the threads were started, so all of that has to be taken down again
  // before the result is returned.
  EXPECT_GE(log_.Find("(usb) exited normally"), 0);
  EXPECT_GE(log_.Find("ThreadMgr cleaned up"), 0);
  EXPECT_GE(log_.Find("SessionMgr cleaned up"), 0);
  EXPECT_EQ(log_.Matching("opcode = (0000000000), (->), (2)").size(), 1u);

  os::SetFaults(os::Faults{});
  log_.Mark();
  EXPECT_EQ(Start(), PLX_RESULT_OK);
  // One gc line since the Mark: the threads of the failed start are gone, and this start made its
  // own.
  EXPECT_EQ(StartedThreads(log_, "gc").size(), 1u);
}

TEST_F(SupervisorTest, ThreadStartFailureGives5AndStopsTheStartedOnes) {
  os::Faults faults;
  // The threads start in the order gc, notification, usb, so allowing two makes the third fail.
  faults.threadStartsBeforeFailure = 2;  // gc and notification start, usb does not
  os::SetFaults(faults);
  EXPECT_EQ(Start(), PLX_RESULT_START_FAILED);
  EXPECT_FALSE(Supervisor::Instance().IsStarted());
  EXPECT_EQ(StartedThreads(log_, "notification").size(), 1u);
  EXPECT_TRUE(StartedThreads(log_, "usb").empty());
  EXPECT_GE(log_.Find("(gc) exited normally"), 0);
  EXPECT_GE(log_.Find("(notification) exited normally"), 0);
  EXPECT_LT(log_.Find("(usb) exited normally"), 0);  // never started: only destroyed
  EXPECT_GE(log_.Find("MSGDispatcher cleaned up"), 0);

  os::SetFaults(os::Faults{});
  EXPECT_EQ(Start(), PLX_RESULT_OK);
}

// Regression: a start whose callback registration never reached the
// notification window logged "Invalid thread window" and still gave 0.
TEST_F(SupervisorTest, CallbackThatCannotBeRegisteredFailsTheStartWith5AndUndoesIt) {
  os::Faults faults;
  faults.windowCreationFails = true;  // no worker window ever appears
  os::SetFaults(faults);
  // The threads can start without windows, but the registration has no window to go to, and that
  // is what fails the start.
  EXPECT_EQ(Start(false, 0x1234, &IgnoreNotification), PLX_RESULT_START_FAILED);
  EXPECT_FALSE(Supervisor::Instance().IsStarted());
  EXPECT_GE(log_.Find("Invalid thread window"), 0);
  EXPECT_FALSE(LoggedWithPrefix(log_, "Callback added"));
  // The same order of clean-up as for a normal stop, here run by the failed start itself.
  int previous = -1;
  for (const char* text : {"MSGDispatcher cleaned up", "ThreadMgr cleaned up",
                           "SessionMgr cleaned up", "CmdSupervisor cleaned up"}) {
    const int at = log_.Find(text);
    EXPECT_GT(at, previous) << text;
    previous = at;
  }
  EXPECT_EQ(Supervisor::Instance().GetDispatcher().ClientCount(MSGDispatcher::kInternal), 0u);

  os::SetFaults(os::Faults{});
  log_.Mark();
  // The same arguments as before, now without the fault, so the missing windows alone caused the
  // failure.
  EXPECT_EQ(Start(false, 0x1234, &IgnoreNotification), PLX_RESULT_OK);
  EXPECT_TRUE(LoggedWithPrefix(log_, "Callback added, obj = (0x00001234)"));
}

// Regression: every stop left the three worker windows in the dispatcher's
// internal set, so each later internal message went to dead windows too.
TEST_F(SupervisorTest, StopForgetsTheWorkerWindows) {
  MSGDispatcher& dispatcher = Supervisor::Instance().GetDispatcher();
  // One round would not show windows piling up: with the first three left behind, the second round
  // would count 6 after its start.
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(Start(), PLX_RESULT_OK);  // returns once the three windows exist
    EXPECT_EQ(dispatcher.ClientCount(MSGDispatcher::kInternal), 3u) << round;
    ASSERT_EQ(Call(OP_STOP, nullptr), PLX_RESULT_OK);
    EXPECT_EQ(dispatcher.ClientCount(MSGDispatcher::kInternal), 0u) << round;
  }
}

}  // namespace
}  // namespace plx::test
