// The search by device ID: through the slots for the IDs they cover, under
// the list lock beyond them, with the same rules on both paths.
#include "session/session_slots.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/supervisor.h"
#include "library_fixture.h"
#include "session/session_iterator.h"
#include "session/session_mgr.h"

namespace plx::test {
namespace {

constexpr auto kGenerous = std::chrono::seconds(30);

class SessionSlotsTest : public LibraryTest {
 protected:
  bool WaitForLines(const std::string& text, size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + kGenerous;
    while (log_.Matching(text).size() < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
};

// The last slot, the first ID beyond the slots, and the highest ID that a
// configured or given mode can give.
class ByIdLookupTest : public SessionSlotsTest, public ::testing::WithParamInterface<uint16_t> {};

TEST_P(ByIdLookupTest, DeadSessionIsPassedByAndTheNewOneWithItsIdFound) {
  const uint16_t id = GetParam();
  TestSession* old = InsertSession(id, 1, "0.1");
  old->Release();  // not started: nothing reaps it meanwhile
  SessionIterator sessions;
  EXPECT_FALSE(sessions.FindById(id));
  TestSession* fresh = InsertSession(id, 2, "0.2");
  ASSERT_TRUE(sessions.FindById(id));
  EXPECT_EQ(sessions.Get(), fresh);
  sessions.Release();

  EXPECT_EQ(Supervisor::Instance().GetSessionMgr().Delete(id, 1), kOk);
  ASSERT_TRUE(sessions.FindById(id));
  EXPECT_EQ(sessions.Get(), fresh);
}

// A session whose device is leaving is found only while no other session
// has its ID, and never once its device's reference is gone.
TEST_P(ByIdLookupTest, LeavingSessionIsFoundOnlyWhenItIsTheLast) {
  const uint16_t id = GetParam();
  TestSession* leaving = InsertSession(id, 1, "0.1");
  leaving->MarkLeaving();
  SessionIterator sessions;
  ASSERT_TRUE(sessions.FindById(id));
  EXPECT_EQ(sessions.Get(), leaving);
  TestSession* fresh = InsertSession(id, 2, "0.1");
  ASSERT_TRUE(sessions.FindById(id));  // releases the pin on the leaving one
  EXPECT_EQ(sessions.Get(), fresh);
  sessions.Release();
  leaving->Leave();
  EXPECT_TRUE(leaving->IsDead());
  fresh->MarkLeaving();
  ASSERT_TRUE(sessions.FindById(id));
  EXPECT_EQ(sessions.Get(), fresh);
  sessions.Release();
  fresh->Leave();
  EXPECT_FALSE(sessions.FindById(id));
}

TEST_P(ByIdLookupTest, CleanupLeavesNothingToFind) {
  const uint16_t id = GetParam();
  InsertSession(id, 1);
  Supervisor::Instance().GetSessionMgr().Cleanup();
  SessionIterator sessions;
  EXPECT_FALSE(sessions.FindById(id));
}

INSTANTIATE_TEST_SUITE_P(Ids, ByIdLookupTest,
                         ::testing::Values(uint16_t{0}, uint16_t{SessionSlots::kSlotCount - 1},
                                           uint16_t{SessionSlots::kSlotCount}, uint16_t{0xFFFE}),
                         [](const auto& info) { return std::to_string(info.param); });

// A session whose device key is read only when the test lets it: its
// insertion holds the list lock until then.
class StallingKeySession : public TestSession {
 public:
  using TestSession::TestSession;
  std::string GetDeviceKey() override {
    std::unique_lock<std::mutex> hold(lock_);
    if (!stalled_) {
      stalled_ = true;
      changed_.notify_all();
      changed_.wait_for(hold, kGenerous, [this] { return released_; });
    }
    return TestSession::GetDeviceKey();
  }
  bool WaitStalled() {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, kGenerous, [this] { return stalled_; });
  }
  void Let() {
    std::lock_guard<std::mutex> hold(lock_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool stalled_ = false;
  bool released_ = false;
};

// A host call on one phone used to queue behind the list lock, which every
// phone's call took to find its session, and which the "usb" thread holds
// while it inserts a new phone's session.
TEST_F(SessionSlotsTest, TransferOnOnePhoneDoesNotWaitForTheListLock) {
  ASSERT_EQ(Start(), PLX_RESULT_OK);
  std::shared_ptr<MemoryInterface> target = InsertSession(3, 1)->AddInterface(23, "a");
  auto stalling = std::make_shared<StallingKeySession>(4, 2, "0.4");
  std::thread inserter(
      [&] { Supervisor::Instance().GetSessionMgr().Insert(std::shared_ptr<Session>(stalling)); });
  ASSERT_TRUE(stalling->WaitStalled());

  auto write = std::async(std::launch::async, [this] {
    uint8_t bytes[] = {'o', 'k'};
    InterfaceIORequest request = {3, {}, bytes, sizeof bytes, 100, 23};
    return Call(OP_WRITE_INTERFACE, &request);
  });
  const bool done = write.wait_for(kGenerous) == std::future_status::ready;
  stalling->Let();
  inserter.join();
  ASSERT_TRUE(done) << "the write waited for the list lock";
  EXPECT_EQ(write.get(), PLX_RESULT_OK);
  EXPECT_EQ(target->written, "ok");
}

// Host threads search while the sessions of their IDs die and are reaped,
// and new ones with the same IDs come: a pinned session is never dead (a
// pin neither takes a session whose reaping may have begun nor brings one
// back from a count of 0), and every session dies, is reaped and freed once.
TEST_F(SessionSlotsTest, PinsRacingRemovalAndReapingNeverHoldADeadSession) {
  ASSERT_EQ(Start(), PLX_RESULT_OK);
  const uint16_t ids[] = {1, 2, SessionSlots::kSlotCount, SessionSlots::kSlotCount + 1};
  constexpr int kRounds = 150;
  constexpr int kReaders = 8;
  std::atomic<bool> done{false};
  std::atomic<int> pinnedDead{0};
  std::atomic<long> pins{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      SessionIterator sessions;  // reused: each search lets go of the last pin
      for (int i = 0; !done; ++i) {
        const uint16_t id = ids[(i + r) % std::size(ids)];
        if (!sessions.FindById(id)) continue;
        ++pins;
        Session* session = sessions.Get();
        if (session->IsDead() || session->GetId() != id) ++pinnedDead;
        if (i % 2 == 0) sessions.Release();
      }
    });
  }
  uint32_t stamp = 100;
  std::vector<std::weak_ptr<Session>> all;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<TestSession*> made;
    for (uint16_t id : ids) {
      auto session = std::make_shared<TestSession>(id, ++stamp, "0." + std::to_string(id));
      made.push_back(session.get());
      all.push_back(session);
      ASSERT_EQ(Supervisor::Instance().GetSessionMgr().Insert(std::move(session)), kOk);
    }
    // Lets the readers pin some of them first (on a busy machine they may
    // not get there in time; the round goes on then).
    const long before = pins;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    while (pins == before && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    for (TestSession* session : made) {
      // The device lets go, as its last interface goes; the session may be
      // reaped from here on.
      if (round % 2 == 0) {
        session->MarkLeaving();
        session->Leave();
      } else {
        session->Release();
      }
    }
  }
  done = true;
  for (std::thread& reader : readers) reader.join();
  const size_t sessions = kRounds * std::size(ids);
  ASSERT_TRUE(WaitForLines("Session deleted", sessions));
  EXPECT_EQ(pinnedDead, 0);
  EXPECT_EQ(log_.Matching("rc = 0").size(), sessions);
  EXPECT_EQ(log_.Matching("Reap!").size(), sessions);
  SessionIterator after;
  for (uint16_t id : ids) EXPECT_FALSE(after.FindById(id)) << id;
  // Nothing keeps a reaped session: neither a slot nor an index.
  size_t kept = 0;
  for (const std::weak_ptr<Session>& session : all) kept += !session.expired();
  EXPECT_EQ(kept, 0u);
  RecordProperty("pins", std::to_string(pins.load()));
}

// Host calls keep pinning by ID while the list is emptied at stop and filled
// again: a pin is either refused or holds a session that lives until it is let
// go (the sanitizer builds see a session read after it was freed).
TEST_F(SessionSlotsTest, PinsRacingCleanupAndRefillReadOnlyLiveSessions) {
  ASSERT_EQ(Start(), PLX_RESULT_OK);
  SessionMgr& manager = Supervisor::Instance().GetSessionMgr();
  const uint16_t ids[] = {0, 3, SessionSlots::kSlotCount - 1, SessionSlots::kSlotCount};
  constexpr int kRounds = 200;
  constexpr int kReaders = 8;
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::atomic<long> pins{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      SessionIterator sessions;
      for (int i = 0; !done; ++i) {
        const uint16_t id = ids[(i + r) % std::size(ids)];
        if (!sessions.FindById(id)) continue;
        ++pins;
        Session* session = sessions.Get();
        if (session->GetId() != id || session->GetDeviceKey() != "0." + std::to_string(id)) ++wrong;
        if (i % 3 == 0) sessions.Release();
      }
    });
  }
  uint32_t stamp = 1000;
  for (int round = 0; round < kRounds; ++round) {
    for (uint16_t id : ids) {
      auto session = std::make_shared<TestSession>(id, ++stamp, "0." + std::to_string(id));
      ASSERT_EQ(manager.Insert(std::move(session)), kOk);
    }
    const long before = pins;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    while (pins == before && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    manager.Cleanup();  // as the stop does, whatever the counts
  }
  done = true;
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(wrong, 0);
  SessionIterator after;
  for (uint16_t id : ids) EXPECT_FALSE(after.FindById(id)) << id;
  RecordProperty("pins", std::to_string(pins.load()));
}

}  // namespace
}  // namespace plx::test
