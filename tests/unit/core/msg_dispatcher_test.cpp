/*
 * Checks which windows a posted message reaches and what is logged on the way. Post takes a
 * message number, two values and two flags, which the log prints as b and i: with b set the call
 * waits for the receiver, and i chooses the internal windows instead of the host's. Tests read the
 * result from the queue of hostWindow_, from the log, or from a recording window of their own. The
 * dispatcher belongs to the one Supervisor of the process and keeps host windows over a stop, so
 * clients of earlier tests can still be there.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/registered_messages.h"
#include "core/supervisor.h"
#include "library_fixture.h"
#include "os/port.h"
#include "session/device_event.h"

namespace plx::test {
namespace {

class MSGDispatcherTest : public LibraryTest {
 protected:
  MSGDispatcher& dispatcher() { return Supervisor::Instance().GetDispatcher(); }
  const RegisteredMessages& messages() { return RegisteredMessages::Get(); }

  // The next message of the host window, or a message of number 0.
  os::Message NextHostMessage(uint32_t timeoutMs = 2000) {
    os::Message message;
    // A timeout or an error may leave anything in the message, so it is reset. Number 0 cannot be
    // mistaken for a registered message, as those start at kFirstRegisteredMessage.
    if (os::WaitMessage(&message, hostWindow_, timeoutMs) != 1) message = os::Message{};
    return message;
  }
};

TEST_F(MSGDispatcherTest, HostDeliveryIsLoggedByNameAndReachesTheHostWindow) {
  ASSERT_EQ(Start(), PLX_RESULT_OK);
  log_.Mark();
  dispatcher().Post(messages().interfaceArrival, 3, 1000, false, false);
  EXPECT_EQ(log_.Matching("WM_HVXPLX_INTERFACE_ARRIVAL [3, 1000], (0, 0)").size(), 1u);
  const os::Message got = NextHostMessage();
  EXPECT_EQ(got.message, messages().interfaceArrival);
  EXPECT_EQ(got.wParam, 3u);
  EXPECT_EQ(got.lParam, 1000);
}

TEST_F(MSGDispatcherTest, InternalDeliveriesAreNotLogged) {
  ASSERT_EQ(Start(), PLX_RESULT_OK);
  log_.Mark();
  // The single line must come from the gc worker itself; a line by the dispatcher about the
  // delivery would make it two.
  dispatcher().Post(messages().gc, 9, 1, true, true);
  const auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(LineText(lines[0]), "Reap!");
}

TEST_F(MSGDispatcherTest, WithoutHostWindowArrivalsAreDiscardedWithAWarning) {
  ASSERT_EQ(Start(false), PLX_RESULT_OK);
  // Host windows of earlier tests in this process stay in the set.
  if (dispatcher().ClientCount(MSGDispatcher::kHost) != 0) GTEST_SKIP() << "run it on its own";
  log_.Mark();
  dispatcher().Post(messages().interfaceRemoval, 1, 2, false, false);
  EXPECT_GE(log_.Find("WM_HVXPLX_INTERFACE_REMOVAL [1, 2], (0, 0)"), 0);
  EXPECT_GE(log_.Find("No client registered, message discarded"), 0);
}

TEST_F(MSGDispatcherTest, MessagesAfterStopAreUnknownButStillDelivered) {
  ASSERT_EQ(Start(), PLX_RESULT_OK);
  ASSERT_EQ(Call(OP_STOP, nullptr), PLX_RESULT_OK);
  log_.Mark();
  // The stop takes away the name, so the log shows the plain number, but the host window is still
  // a client and gets the message.
  dispatcher().Post(messages().interfaceArrival, 3, 1000, false, false);
  const std::string unknown = "UNKNOWN MSG = " + std::to_string(messages().interfaceArrival) +
                              " (w = 3, l = 1000), [b = 0, i = 0]";
  EXPECT_EQ(log_.Matching(unknown).size(), 1u);
  EXPECT_EQ(NextHostMessage().message, messages().interfaceArrival);
}

TEST_F(MSGDispatcherTest, TheSameHostWindowIsHeldOnce) {
  ASSERT_EQ(Start(), PLX_RESULT_OK);
  ASSERT_EQ(Call(OP_STOP, nullptr), PLX_RESULT_OK);
  ASSERT_EQ(Start(), PLX_RESULT_OK);
  dispatcher().Post(messages().interfaceArrival, 1, 18, false, false);
  // The first wait takes the one expected copy. If the second start had added the window again,
  // another copy would be found within the 200 ms below instead of number 0.
  EXPECT_EQ(NextHostMessage().message, messages().interfaceArrival);
  EXPECT_EQ(NextHostMessage(200).message, 0u);
}

TEST_F(MSGDispatcherTest, RefusesTheNullAndInvalidHandles) {
  // Neither call needs a started library: the handle value alone decides.
  EXPECT_EQ(dispatcher().AddClient(0, MSGDispatcher::kHost), kRefused);
  EXPECT_EQ(dispatcher().AddClient(0xFFFF, MSGDispatcher::kInternal), kRefused);
}

TEST_F(MSGDispatcherTest, ProgressAndStatusAreRegisteredButUnnamed) {
  const RegisteredMessages& m = messages();
  const uint32_t all[] = {m.interfaceArrival, m.interfaceRemoval, m.progress, m.status,
                          m.notification,     m.regCallback,      m.postpone, m.gc};
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_GE(all[i], os::kFirstRegisteredMessage);
    // Comparing each number only with those before it covers every pair once, 28 for the eight
    // messages.
    for (size_t j = 0; j < i; ++j) EXPECT_NE(all[i], all[j]);
  }
  // Registering the name again in lower case must give the same number, so case does not matter
  // and a second registration makes no new message.
  EXPECT_EQ(os::RegisterWindowMessage("wm_hvxplx_progress"), m.progress);
  ASSERT_EQ(Start(), PLX_RESULT_OK);
  log_.Mark();
  // Goes to the internal windows without waiting, hence b = 0 and i = 1 in the expected text.
  dispatcher().Post(m.progress, 1, 2, false, true);
  EXPECT_EQ(log_.Matching("UNKNOWN MSG = " + std::to_string(m.progress) +
                          " (w = 1, l = 2), [b = 0, i = 1]")
                .size(),
            1u);
}

// An internal client of the test thread that records what reaches it; a
// message sent to it from this thread is handled at once.
class RecordingWindow : public os::WindowProcedure {
 public:
  RecordingWindow() : handle_(os::CreateHiddenWindow(this)) {}
  ~RecordingWindow() { os::DestroyWindow(handle_); }
  os::LResult OnMessage(os::WindowHandle, uint32_t message, os::WParam, os::LParam) override {
    // Runs on the test thread during Post, so got_ needs no lock and can be read as soon as Post
    // returns.
    got_.push_back(message);
    return 0;
  }
  os::WindowHandle Handle() const { return handle_; }
  bool Got(uint32_t message) const {
    for (uint32_t seen : got_)
      if (seen == message) return true;
    return false;
  }

 private:
  os::WindowHandle handle_;
  std::vector<uint32_t> got_;
};

// The notification and gc messages have one handler each: a worker that
// ignores them must not be woken for them (a send would wait for a hand-off
// to that thread and back). A message without an owner still reaches every
// internal window, and so does an owned one once its owner was given up.
TEST_F(MSGDispatcherTest, OwnedInternalMessagesReachTheirOwnerAlone) {
  ASSERT_EQ(Start(), PLX_RESULT_OK);
  RecordingWindow other;
  ASSERT_EQ(dispatcher().AddClient(other.Handle(), MSGDispatcher::kInternal), kOk);
  // Passed by address in wParam. It can be a local because the posts below wait until the receiver
  // is done with it.
  DeviceEvent event;
  const struct {
    uint32_t message;
    os::WParam wParam;
    bool reachesOthers;
  } cases[] = {
      {messages().notification, reinterpret_cast<os::WParam>(&event), false},
      {messages().gc, 9, false},
      {messages().progress, 1, true},
  };
  for (const auto& c : cases) {
    dispatcher().Post(c.message, c.wParam, 1, true, true);
    EXPECT_EQ(other.Got(c.message), c.reachesOthers) << c.message;
  }
  log_.Mark();
  // The loop only showed that the other window is left out; this shows that the owner still gets
  // the message.
  dispatcher().Post(messages().gc, 9, 1, true, true);
  EXPECT_TRUE(log_.Contains("Reap!"));

  std::shared_ptr<WorkerThread> gc = Supervisor::Instance().GetThreadMgr().Find("gc");
  ASSERT_TRUE(gc);
  // Taking the window of the gc worker out of the internal set also ends its ownership of the gc
  // message, which from then on goes to all internal windows.
  dispatcher().RemoveClient(gc->GetWindow(), MSGDispatcher::kInternal);
  dispatcher().Post(messages().gc, 9, 1, true, true);
  // got_ is not cleared between posts, but the loop above found no gc message in it, so this one
  // came after the owner was removed.
  EXPECT_TRUE(other.Got(messages().gc));
  // Must come before the window is destroyed at the end of the test, or the shared dispatcher
  // would keep a dead handle.
  dispatcher().RemoveClient(other.Handle(), MSGDispatcher::kInternal);
}

}  // namespace
}  // namespace plx::test
