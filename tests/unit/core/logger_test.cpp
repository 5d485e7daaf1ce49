/*
 * Checks the text of log lines: time, thread, device, kind, tag with number, and message. The
 * tests log through the Supervisor's logger, either directly or by posting a message that makes a
 * worker thread log, and read the result back through the fixture's log_. Small helpers cut the
 * bracket out of a line, so thread, device and kind can be compared without the changing time. The
 * number in an outside thread's name is not known beforehand, so tests that need it read it from a
 * first line and compare the later ones with it.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <thread>

#include "core/log.h"
#include "core/registered_messages.h"
#include "core/thread_mgr.h"
#include "library_fixture.h"
#include "os/port.h"

namespace plx::test {
namespace {

Logger& TheLogger() { return Supervisor::Instance().GetLogger(); }

// The bracket of a line: "name|device|kind".
std::string Bracket(const std::string& line) {
  // Only the first '[' and the first ']' count, so brackets in the message text do no harm. For
  // "10:00:00 [ext-3||I] t+1: a" the result is "ext-3||I".
  const size_t open = line.find('['), close = line.find(']');
  return line.substr(open + 1, close - open - 1);
}

std::string ThreadPart(const std::string& line) {
  return Bracket(line).substr(0, Bracket(line).find('|'));
}

std::string Hex(ClientCallback callback) {
  // The width of 10 includes the "0x", so 0x1234 gives "0x00001234", which fits the buffer with
  // its end mark. The cast keeps the low 32 bits of the address.
  char text[16];
  std::snprintf(text, sizeof text, "%#010x",
                static_cast<unsigned>(reinterpret_cast<uintptr_t>(callback)));
  return text;
}

class LoggerTest : public LibraryTest {};

TEST_F(LoggerTest, LinesHaveTimeThreadDeviceKindTagAndText) {
  TheLogger().Info(0xFFFF, "api", 12, "hello %s %d", "world", 5);
  const auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(R"(^\d\d:\d\d:\d\d \[ext-\d+\|\|I\] api\+12: hello world 5$)")))
      << lines[0];
}

TEST_F(LoggerTest, KindsAndDevicesAreShownInTheBracket) {
  TheLogger().Info(12, "t", 1, "a");
  // 0x1FFFF cut to 16 bits is 0xFFFF, the value for no device, so the middle part of the bracket
  // stays empty. Device 0 below is a real number and is shown.
  TheLogger().Warning(0x1FFFF, "t", 2, "b");  // only the low 16 bits count
  TheLogger().Error(0, "t", 3, "c");
  os::SetLastError(5);
  TheLogger().ErrorWithLastError(65535, "t", 4, "d");
  EXPECT_EQ(os::LastError(), 5u);  // logging leaves it as it was
  TheLogger().Assert("iterator", 84);
  const auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 5u);
  const std::string name = ThreadPart(lines[0]);
  EXPECT_EQ(Bracket(lines[0]), name + "|12|I");
  EXPECT_EQ(Bracket(lines[1]), name + "||W");
  EXPECT_EQ(Bracket(lines[2]), name + "|0|E");
  EXPECT_EQ(Bracket(lines[3]), name + "||E");
  EXPECT_NE(lines[3].find("t+4: d LastError = (5)"), std::string::npos) << lines[3];
  EXPECT_EQ(Bracket(lines[4]), name + "||A");
  EXPECT_NE(lines[4].find("iterator+84: Assertion failed!!!"), std::string::npos) << lines[4];
}

TEST_F(LoggerTest, ExternalThreadsAreNumberedOnceEach) {
  TheLogger().Info(0xFFFF, "t", 1, "main");
  // Each thread is joined before the next one starts, which fixes the order of the lines. The
  // second may get the system ID of the first and still has to be given a new number.
  std::thread([] { TheLogger().Info(0xFFFF, "t", 2, "first"); }).join();
  std::thread([] { TheLogger().Info(0xFFFF, "t", 3, "second"); }).join();
  TheLogger().Info(0xFFFF, "t", 4, "main again");
  const auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 4u);
  const std::string main = ThreadPart(lines[0]);
  ASSERT_EQ(main.rfind("ext-", 0), 0u);
  // Skips the four characters of "ext-": if the main thread is "ext-7", the two others must be
  // "ext-8" and "ext-9".
  const int number = std::stoi(main.substr(4));
  EXPECT_EQ(ThreadPart(lines[1]), "ext-" + std::to_string(number + 1));
  EXPECT_EQ(ThreadPart(lines[2]), "ext-" + std::to_string(number + 2));
  EXPECT_EQ(ThreadPart(lines[3]), main);
}

TEST_F(LoggerTest, WorkerThreadsLogUnderTheirNames) {
  ASSERT_EQ(Start(), PLX_RESULT_OK);
  // A GC message for a stamp that no session has only logs "Reap!".
  Supervisor::Instance().GetDispatcher().Post(RegisteredMessages::Get().gc, 7, 12345, true, true);
  const auto reaped = log_.Matching("Reap!");
  ASSERT_EQ(reaped.size(), 1u);
  EXPECT_EQ(Bracket(reaped[0]), "gc|7|I");
  EXPECT_NE(reaped[0].find("] thread+"), std::string::npos);
  EXPECT_LT(log_.Find("Session deleted"), 0);
}

void PLX_STDCALL IgnoreNotification(uintptr_t, const NotifyRecord*) {}

// Windows gives the ID of an ended thread to a later one, which must then
// not be logged as the worker that had it.
TEST_F(LoggerTest, ThreadIdReusedAfterStopIsNotNamedAfterTheEndedWorker) {
  ASSERT_EQ(Start(true, 1, &IgnoreNotification), PLX_RESULT_OK);
  const ThreadMgr& threads = Supervisor::Instance().GetThreadMgr();
  // The IDs have to be taken while the workers run, because the check after the stop needs them as
  // plain numbers.
  const uint32_t gc = threads.Find("gc")->GetThreadId();
  const uint32_t notification = threads.Find("notification")->GetThreadId();
  // Both log under their names while they run.
  Supervisor::Instance().GetDispatcher().Post(RegisteredMessages::Get().gc, 7, 12345, true, true);
  // The notification thread may handle the registration after Start has returned, so this polls
  // for up to 500 * 10 ms = 5 seconds.
  for (int i = 0; i < 500 && log_.Matching("Callback added, obj = (0x00000001), f = (" +
                                           Hex(&IgnoreNotification) + ")")
                                 .empty();
       ++i) {
    os::Sleep(10);
  }
  ASSERT_EQ(ThreadPart(log_.Matching("Reap!").at(0)), "gc");
  // Shows that the name was known before the stop; without this the check after it could pass for
  // a thread that had no name at all.
  ASSERT_EQ(TheLogger().NameOfThread(notification), "notification");

  ASSERT_EQ(Call(OP_STOP, nullptr), PLX_RESULT_OK);
  for (uint32_t reused : {gc, notification}) {
    EXPECT_EQ(TheLogger().NameOfThread(reused).rfind("ext-", 0), 0u) << reused;
  }
}

TEST_F(LoggerTest, EveryLineEndsWithCarriageReturnAndNewline) {
  TheLogger().Info(1, "t", 1, "x");
  TheLogger().Info(2, "t", 2, "y");
  EXPECT_EQ(log_.Lines().size(), 2u);  // the tail splits on "\r\n" only
}

// Regression: outside text with CR or LF in it wrote lines of its own that
// read like the library's.
TEST_F(LoggerTest, OutsideTextCannotForgeLogLines) {
  // Control characters must come out as visible escapes, while backslashes already in the text and
  // bytes from 0x80 up stay as they are.
  const struct {
    const char* text;
    const char* logged;
  } cases[] = {
      {"P1\r\n10:00:00 [gc|1|E] gc+1: Session deleted",
       "P1\\r\\n10:00:00 [gc|1|E] gc+1: Session deleted"},
      {"a\tb\x1b[2Jc\x7f", "a\\tb\\x1b[2Jc\\x7f"},
      {"\\\\?\\usb#vid_f1a0&pid_61fe#5&1#{guid}", "\\\\?\\usb#vid_f1a0&pid_61fe#5&1#{guid}"},
      {"caf\xe9 \x01", "caf\xe9 \\x01"},
  };
  for (const auto& c : cases) {
    log_.Mark();
    TheLogger().Info(3, "t", 1, "(%s)", c.text);
    const auto lines = log_.Lines();
    ASSERT_EQ(lines.size(), 1u) << c.logged;
    EXPECT_EQ(LineText(lines[0]), std::string("(") + c.logged + ")");
  }
}

}  // namespace
}  // namespace plx::test
