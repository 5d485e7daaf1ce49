#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/log.h"
#include "core/module_directory.h"
#include "core/registered_messages.h"
#include "core/thread_mgr.h"
#include "core/thread_window.h"
#include "core/worker_thread.h"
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

// Windows gives the IDs of ended threads, whose names the log keeps, to new
// ones: a thread that must be new to the log says so first.
void LogAsNewThread(const char* text) {
  TheLogger().ForgetThreadName(os::CurrentThreadId());
  TheLogger().Info(0xFFFF, "t", 1, "%s", text);
}

// The threads made here forget their IDs' names first: the main thread and
// the IDs of ended threads may have names from earlier tests.
TEST_F(LoggerTest, ExternalThreadsAreNumberedOnceEach) {
  TheLogger().Info(0xFFFF, "t", 1, "main");
  std::thread([] { LogAsNewThread("first"); }).join();
  std::thread([] { LogAsNewThread("second"); }).join();
  TheLogger().Info(0xFFFF, "t", 4, "main again");
  const auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 4u);
  const std::string first = ThreadPart(lines[1]);
  ASSERT_EQ(first.rfind("ext-", 0), 0u);
  EXPECT_EQ(ThreadPart(lines[2]), "ext-" + std::to_string(std::stoi(first.substr(4)) + 1));
  EXPECT_EQ(ThreadPart(lines[3]), ThreadPart(lines[0]));
}

// A worker that the test lets log once from its setup, told when to by the
// test; known to no ThreadMgr, as an abandoned worker after the stop.
class OneLineWorker : public WorkerThread {
 public:
  OneLineWorker() : WorkerThread("one-line") {}
  void Go() { Set(go_, true); }
  bool WaitLogged() { return Await(logged_); }

 protected:
  class Window : public ThreadWindow {
    bool HandleMessage(uint32_t, os::WParam, os::LParam, os::LResult&) override { return false; }
  };
  std::unique_ptr<ThreadWindow> MakeWindow() override { return std::make_unique<Window>(); }
  void OnReady(ThreadWindow&) override {
    if (!Await(go_)) return;
    LogAsNewThread("abandoned");
    Set(logged_, true);
  }

 private:
  void Set(bool& flag, bool value) {
    std::lock_guard<std::mutex> hold(lock_);
    flag = value;
    changed_.notify_all();
  }
  bool Await(bool& flag) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, std::chrono::seconds(30), [&] { return flag; });
  }
  std::mutex lock_;
  std::condition_variable changed_;
  bool go_ = false;
  bool logged_ = false;
};

// Regression: an abandoned worker's dropped line took a number of the
// "ext-" numbering all the same (its name was looked up before the line was
// dropped), so the next new host thread skipped one.
TEST_F(LoggerTest, AbandonedWorkersDroppedLineTakesNoExternalNumber) {
  std::thread([] { LogAsNewThread("before"); }).join();
  auto worker = std::make_shared<OneLineWorker>();
  ASSERT_TRUE(worker->Start());
  worker->Abandon();
  worker->Go();
  ASSERT_TRUE(worker->WaitLogged());
  std::thread([] { LogAsNewThread("after"); }).join();
  worker->Stop();
  EXPECT_EQ(os::WaitForThread(worker->GetThreadHandle(), 30000), os::WaitResult::kSignaled);

  EXPECT_TRUE(log_.Matching("abandoned").empty());
  const auto before = log_.Matching("before"), after = log_.Matching("after");
  ASSERT_EQ(before.size(), 1u);
  ASSERT_EQ(after.size(), 1u);
  const std::string name = ThreadPart(before[0]);
  ASSERT_EQ(name.rfind("ext-", 0), 0u);
  EXPECT_EQ(ThreadPart(after[0]), "ext-" + std::to_string(std::stoi(name.substr(4)) + 1)) << [&] {
    std::string all;
    for (const std::string& line : log_.Lines()) all += line + "\n";
    return all;
  }();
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

// The thread names that a ThreadMgr would give, set by the test.
class NamedThreads : public ThreadNameSource {
 public:
  bool GetThreadName(uint32_t threadId, std::string& name) const override {
    const auto found = names.find(threadId);
    if (found == names.end()) return false;
    name = found->second;
    return true;
  }
  std::map<uint32_t, std::string> names;
};

// The other way round: a host thread that logged and ended leaves its ID to
// a later thread, and a worker made after it must be logged by its own name.
TEST_F(LoggerTest, WorkerGivenTheIdOfAnEndedHostThreadIsNamedAfterItself) {
  NamedThreads threads;
  Logger logger(threads);
  constexpr uint32_t kReusedId = 4242;
  ASSERT_EQ(logger.NameOfThread(kReusedId).rfind("ext-", 0), 0u);
  threads.names[kReusedId] = "usb";
  EXPECT_EQ(logger.NameOfThread(kReusedId), "usb");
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

std::string LogPath() { return TestDirectory() + "plx_core.log"; }

// Reads what is appended to a file, from where it stood when made. Each
// look opens the file afresh: a C library may not read past an end it met.
class FileFollower {
 public:
  explicit FileFollower(std::string path) : path_(std::move(path)) {
    std::error_code error;
    offset_ = std::filesystem::file_size(path_, error);
  }

  // Whether `text` is in the file after what the last call found.
  bool Appended(const std::string& text) {
    std::ifstream file(path_, std::ios::binary);
    file.seekg(static_cast<std::streamoff>(offset_));
    const std::string more((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    offset_ += more.size();
    seen_ += more;
    const size_t at = seen_.find(text);
    if (at == std::string::npos) return false;
    seen_.erase(0, at + text.size());
    return true;
  }

 private:
  const std::string path_;
  uintmax_t offset_ = 0;
  std::string seen_;
};

// Runs `body(thread)` on that many threads at once.
void OnThreads(int threads, const std::function<void(int)>& body) {
  std::atomic<bool> go{false};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      body(t);
    });
  }
  go = true;
  for (std::thread& worker : workers) worker.join();
}

// The promise under many threads: when a call returns its line is in the
// file (another reader sees it at once), and in the end every line is there
// once, whole, and each thread's lines in their order.
TEST_F(LoggerTest, ManyThreadsEveryLineInTheFileAsItsCallReturnsWholeAndInOrder) {
  TheLogger().Info(0xFFFF, "order", 1, "opens the file");
  log_.Mark();
  constexpr int kThreads = 16, kLines = 200;
  std::atomic<int> missing{0};
  OnThreads(kThreads, [&](int t) {
    FileFollower file(LogPath());
    for (int n = 0; n < kLines; ++n) {
      TheLogger().Info(0xFFFF, "order", t, "w%d %d", t, n);
      const std::string end = ": w" + std::to_string(t) + " " + std::to_string(n) + "\r\n";
      if (!file.Appended(end)) ++missing;
    }
  });
  EXPECT_EQ(missing, 0);

  const std::regex shape(R"(^\d\d:\d\d:\d\d \[(ext-\d+)\|\|I\] order\+(\d+): w(\d+) (\d+)$)");
  std::map<int, int> next;
  std::map<int, std::string> names;
  const auto lines = log_.Lines();
  for (const std::string& line : lines) {
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(line, parts, shape)) << line;
    const int thread = std::stoi(parts[3]);
    EXPECT_EQ(std::stoi(parts[2]), thread) << line;
    EXPECT_EQ(std::stoi(parts[4]), next[thread]++) << line;
    if (names.count(thread) == 0) names[thread] = parts[1];
    EXPECT_EQ(parts[1], names[thread]) << line;
  }
  EXPECT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines) << t;
}

// Sets the port's fault switches for one scope.
class FaultScope {
 public:
  explicit FaultScope(const os::Faults& faults) { os::SetFaults(faults); }
  ~FaultScope() { os::SetFaults(os::Faults{}); }
};

// A write or flush that fails is not reported: every call returns, with the
// caller's last error as it was (the writer's failure sets it), and the lines
// after the failure are written.
TEST_F(LoggerTest, FailingWriteOrFlushReturnsEveryCallAndTheNextLinesGoOn) {
  const struct {
    const char* name;
    bool writeFails, flushFails;
    size_t linesKept;
  } cases[] = {
      {"write fails", true, false, 0},
      {"flush fails", false, true, 8 * 25},
  };
  for (const auto& c : cases) {
    TheLogger().Info(0xFFFF, "t", 1, "file open");
    log_.Mark();
    std::atomic<int> lastErrorChanged{0};
    {
      os::Faults faults;
      faults.fileWriteFails = c.writeFails;
      faults.fileFlushFails = c.flushFails;
      FaultScope scope(faults);
      OnThreads(8, [&](int t) {
        for (int n = 0; n < 25; ++n) {
          os::SetLastError(1000 + t);
          TheLogger().Info(0xFFFF, "t", 2, "during %d %d", t, n);
          if (os::LastError() != static_cast<uint32_t>(1000 + t)) ++lastErrorChanged;
        }
      });
    }
    EXPECT_EQ(lastErrorChanged, 0) << c.name;
    EXPECT_EQ(log_.Lines().size(), c.linesKept) << c.name;
    TheLogger().Info(0xFFFF, "t", 3, "after");
    EXPECT_EQ(log_.Matching("after").size(), 1u) << c.name;
    EXPECT_EQ(log_.Lines().size(), c.linesKept + 1) << c.name;
  }
}

// Points the library's directory elsewhere for one scope.
class DirectoryScope {
 public:
  explicit DirectoryScope(const std::string& directory) { SetModuleDirectoryForTesting(directory); }
  ~DirectoryScope() { SetModuleDirectoryForTesting(TestDirectory()); }
};

// Lines of a log that cannot be opened are lost, every call returns, and the
// next line tries again: once the directory is there it opens the file.
TEST_F(LoggerTest, LogThatCannotBeOpenedLosesLinesAndTheNextLineOpensIt) {
  namespace fs = std::filesystem;
  NamedThreads names;
  Logger logger(names);
  static int run = 0;  // a directory of its own each time the test runs
  const std::string directory = TestDirectory() + "not_yet_" + std::to_string(run++) +
                                static_cast<char>(fs::path::preferred_separator);
  const fs::path path = fs::path(directory) / "plx_core.log";
  DirectoryScope scope(directory);
  OnThreads(8, [&](int t) {
    for (int n = 0; n < 10; ++n) logger.Info(0xFFFF, "t", 1, "lost %d %d", t, n);
  });
  EXPECT_FALSE(fs::exists(path));

  ASSERT_TRUE(fs::create_directory(directory));
  logger.Info(0xFFFF, "t", 2, "opened");
  logger.CloseFile();
  std::ifstream file(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(
      std::regex_match(text, std::regex(R"(^\d\d:\d\d:\d\d \[ext-\d+\|\|I\] t\+2: opened\r\n$)")))
      << text;
}

}  // namespace
}  // namespace plx::test
