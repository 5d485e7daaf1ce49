#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/supervisor.h"
#include "library_fixture.h"
#include "session/c_usb_session.h"
#include "session/session_iterator.h"
#include "session/session_mgr.h"

namespace plx::test {
namespace {

class SessionTest : public LibraryTest {
 protected:
  // Waits for the "gc" thread to have handled the messages posted so far.
  bool WaitForLine(const std::string& text, size_t count = 1) {
    for (int i = 0; i < 200; ++i) {
      if (log_.Matching(text).size() >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

TEST_F(SessionTest, LastReleaseMarksDeadPostsGcAndTheGcThreadReaps) {
  ASSERT_EQ(Start(), PLX_RESULT_OK);
  TestSession* session = InsertSession(7, 4242);
  EXPECT_EQ(log_.Matching("Session inserted").size(), 1u);
  session->Release();  // the device's own reference
  ASSERT_TRUE(WaitForLine("Session deleted"));
  const auto rc = log_.Matching("rc = 0");
  ASSERT_EQ(rc.size(), 1u);
  EXPECT_NE(rc[0].find("|7|I] session+"), std::string::npos) << rc[0];
  const auto reap = log_.Matching("Reap!");
  ASSERT_EQ(reap.size(), 1u);
  EXPECT_NE(reap[0].find("[gc|7|I]"), std::string::npos) << reap[0];
  EXPECT_LT(log_.Find("rc = 0"), log_.Find("Reap!"));
  SessionIterator sessions;
  EXPECT_FALSE(sessions.FindById(7));
}

TEST_F(SessionTest, PinnedSessionOutlivesTheDevicesReference) {
  ASSERT_EQ(Start(), PLX_RESULT_OK);
  TestSession* session = InsertSession(3, 1);
  SessionIterator pinned;
  ASSERT_TRUE(pinned.FindById(3));
  session->Release();
  EXPECT_FALSE(session->IsDead());
  EXPECT_TRUE(log_.Matching("rc = 0").empty());
  pinned.Release();  // the session may be reaped from here on: no more use of it
  EXPECT_TRUE(WaitForLine("Session deleted"));
  EXPECT_EQ(log_.Matching("rc = 0").size(), 1u);
}

TEST_F(SessionTest, DeadSessionIsInvisibleBeforeItIsReaped) {
  // Not started: the GC message finds no gc window, so the session waits.
  TestSession* old = InsertSession(5, 1, "0.1");
  old->Release();
  EXPECT_TRUE(old->IsDead());
  EXPECT_FALSE(old->AddRef());
  SessionIterator sessions;
  EXPECT_FALSE(sessions.FindById(5));
  EXPECT_FALSE(sessions.FindByKey("0.1"));

  TestSession* fresh = InsertSession(5, 2, "0.1");
  ASSERT_TRUE(sessions.FindById(5));
  EXPECT_EQ(sessions.Get(), fresh);
  ASSERT_TRUE(sessions.FindByKey("0.1"));
  EXPECT_EQ(sessions.Get(), fresh);
  EXPECT_FALSE(sessions.FindByKey("0.1.2"));
}

TEST_F(SessionTest, SearchingAgainReleasesTheFirstSession) {
  TestSession* first = InsertSession(1, 1);
  InsertSession(2, 2);
  SessionIterator sessions;
  ASSERT_TRUE(sessions.FindById(1));
  ASSERT_TRUE(sessions.FindById(2));
  first->Release();  // only the device's reference was left on the first
  EXPECT_TRUE(first->IsDead());
}

TEST_F(SessionTest, FindByInterfaceAsksEverySession) {
  InsertSession(1, 1)->AddInterface(21, "\\\\?\\usb#vid_1&pid_1&mi_00#a#{g}");
  TestSession* second = InsertSession(2, 2);
  second->AddInterface(23, "\\\\?\\usb#vid_1&pid_1&mi_01#b#{g}");
  SessionIterator sessions;
  ASSERT_TRUE(sessions.FindByInterface("\\\\?\\usb#vid_1&pid_1&mi_01#b#{g}"));
  EXPECT_EQ(sessions.Get(), second);
  EXPECT_FALSE(sessions.FindByInterface("\\\\?\\USB#VID_1&PID_1&MI_01#B#{G}"));  // exact match
}

TEST_F(SessionTest, GcMessagesDeleteOnlyTheirOwnStamp) {
  ASSERT_EQ(Start(), PLX_RESULT_OK);
  TestSession* a = InsertSession(9, 100);
  TestSession* b = InsertSession(9, 200);
  log_.Mark();
  a->Release();
  ASSERT_TRUE(WaitForLine("Session deleted"));
  SessionIterator sessions;
  ASSERT_TRUE(sessions.FindById(9));
  EXPECT_EQ(sessions.Get(), b);
  sessions.Release();
  b->Release();
  EXPECT_TRUE(WaitForLine("Session deleted", 2));
}

// Phones handled back to back share a tick; their sessions must not share
// the stamp that the reaping goes by.
TEST_F(SessionTest, SessionsMadeWithinOneTickGetDistinctStamps) {
  DeviceEvent event;
  event.deviceId = 1;
  event.tick = 5;
  event.deviceKey = "0.1";
  const DeviceBlock block;
  const CUSBSession first(event, block);
  const CUSBSession second(event, block);
  EXPECT_NE(first.GetStamp(), second.GetStamp());
}

struct ReapCase {
  const char* name;
  struct Made {
    uint16_t deviceId;
    uint32_t stamp;
    bool dead;
  } first, second;
  uint16_t deleteId;
  uint32_t deleteStamp;
  std::vector<uint16_t> stillFound;
  size_t deleted;
};

void PrintTo(const ReapCase& c, std::ostream* out) { *out << c.name; }

class ReapingTest : public SessionTest, public ::testing::WithParamInterface<ReapCase> {};

// The reaping deletes only a dead session whose device ID and stamp are the
// message's; a live session is never deleted under its phone.
TEST_P(ReapingTest, DeletesOnlyTheDeadSessionOfItsMessage) {
  const ReapCase& c = GetParam();
  for (const ReapCase::Made& made : {c.first, c.second}) {
    TestSession* session =
        InsertSession(made.deviceId, made.stamp, "0." + std::to_string(made.deviceId));
    if (made.dead) session->Release();  // not started: nothing reaps it meanwhile
  }
  log_.Mark();
  EXPECT_EQ(Supervisor::Instance().GetSessionMgr().Delete(c.deleteId, c.deleteStamp), kOk);
  EXPECT_EQ(log_.Matching("Session deleted").size(), c.deleted);
  for (uint16_t deviceId : c.stillFound) {
    SessionIterator sessions;
    EXPECT_TRUE(sessions.FindById(deviceId)) << deviceId;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReapingTest,
    ::testing::Values(ReapCase{"OtherIdSameStamp", {1, 77, false}, {2, 77, true}, 2, 77, {1}, 1},
                      ReapCase{"SameIdSameStamp", {5, 9, false}, {5, 9, true}, 5, 9, {5}, 1},
                      ReapCase{"LiveOnly", {3, 4, false}, {6, 8, false}, 3, 4, {3, 6}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionTest, ManagerEdgeCases) {
  SessionMgr& sessions = Supervisor::Instance().GetSessionMgr();
  sessions.Cleanup();
  log_.Mark();
  EXPECT_EQ(sessions.Insert(nullptr), kRefused);
  EXPECT_EQ(log_.Matching("Assertion failed!!!").size(), 1u);
  EXPECT_EQ(sessions.Delete(1, 12345), kOk);
  sessions.Cleanup();
  const auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(LineText(lines[1]), "SessionMgr cleaned up");

  SessionIterator empty;
  log_.Mark();
  EXPECT_EQ(empty.Get(), nullptr);
  const auto asserted = log_.Matching("Assertion failed!!!");
  ASSERT_EQ(asserted.size(), 1u);
  EXPECT_NE(asserted[0].find("] iterator+"), std::string::npos);
}

TEST_F(SessionTest, StopWhileAHostCallPinsASessionDoesNotFreeItUnderTheCall) {
  InsertSession(4, 1)->SetTexts("kept", "pid_0004", "");
  SessionIterator pinned;
  ASSERT_TRUE(pinned.FindById(4));
  Supervisor::Instance().GetSessionMgr().Cleanup();
  SessionIterator fresh;
  EXPECT_FALSE(fresh.FindById(4));                    // gone from the list
  EXPECT_EQ(pinned.Get()->GetProductText(), "kept");  // still whole for its user
  pinned.Release();
}

}  // namespace
}  // namespace plx::test
