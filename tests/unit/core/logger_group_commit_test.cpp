#include "core/logger_group_commit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace plx {
namespace {

using std::chrono::seconds;
constexpr auto kDeadline = seconds(60);

// A sink that keeps what each write carried, and lets a test hold a write
// (as a slow disk would) or fail one.
class RecordingSink : public LineSink {
 public:
  void AppendAndFlush(const std::string& lines) override {
    if (writeSpin_.count() > 0) {
      const auto end = std::chrono::steady_clock::now() + writeSpin_;
      while (std::chrono::steady_clock::now() < end) {
      }
    }
    std::unique_lock<std::mutex> hold(lock_);
    ++inWrite_;
    changed_.notify_all();
    changed_.wait(hold, [&] { return !held_; });
    --inWrite_;
    if (++passed_ == throwOn_) {
      throw std::runtime_error("the disk went away");
    }
    writes_.push_back(lines);
    std::istringstream text(lines);
    for (std::string line; std::getline(text, line);) flushed_.insert(line);
  }

  // Set before the callers start: each write then takes about this long.
  void SetWriteSpin(std::chrono::microseconds spin) { writeSpin_ = spin; }
  void Hold() {
    std::lock_guard<std::mutex> hold(lock_);
    held_ = true;
  }
  void Release() {
    std::lock_guard<std::mutex> hold(lock_);
    held_ = false;
    changed_.notify_all();
  }
  void ThrowOnNextWrite() {
    std::lock_guard<std::mutex> hold(lock_);
    throwOn_ = passed_ + 1;
  }
  // Counted from the first write, held ones too.
  void ThrowOnWrite(int number) {
    std::lock_guard<std::mutex> hold(lock_);
    throwOn_ = number;
  }
  bool WaitUntilInWrite() {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, kDeadline, [&] { return inWrite_ > 0; });
  }
  bool Flushed(const std::string& line) const {
    std::lock_guard<std::mutex> hold(lock_);
    return flushed_.count(line) != 0;
  }
  std::vector<std::string> Writes() const {
    std::lock_guard<std::mutex> hold(lock_);
    return writes_;
  }

 private:
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::chrono::microseconds writeSpin_{0};
  bool held_ = false;
  int passed_ = 0;   // writes that went past the hold
  int throwOn_ = 0;  // the number of the write that throws
  int inWrite_ = 0;
  std::vector<std::string> writes_;
  std::set<std::string> flushed_;
};

bool WaitFor(const std::function<bool()>& condition) {
  const auto end = std::chrono::steady_clock::now() + kDeadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

std::string Line(int thread, int number) {
  return "t" + std::to_string(thread) + " n" + std::to_string(number);
}

// Commits `lines` lines on each of `threads` threads; each caller checks, as
// its call returns, that its line was flushed. Returns the lines found not
// flushed on return.
int CommitOnThreads(LoggerGroupCommit& commit, const RecordingSink& sink, int threads, int lines) {
  std::atomic<int> notFlushed{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int n = 0; n < lines; ++n) {
        EXPECT_TRUE(commit.Commit(Line(t, n) + "\n"));
        if (!sink.Flushed(Line(t, n))) ++notFlushed;
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  return notFlushed;
}

TEST(LoggerGroupCommitTest, CallersWaitingDuringAWriteShareTheNextWriteAndFlush) {
  RecordingSink sink;
  LoggerGroupCommit commit(sink, nullptr);
  sink.Hold();  // the first write waits for the disk
  std::thread first([&] { EXPECT_TRUE(commit.Commit("first\n")); });
  ASSERT_TRUE(sink.WaitUntilInWrite());

  constexpr int kWaiting = 8;
  std::atomic<int> returned{0}, notFlushed{0};
  std::vector<std::thread> waiting;
  for (int t = 0; t < kWaiting; ++t) {
    waiting.emplace_back([&, t] {
      EXPECT_TRUE(commit.Commit(Line(t, 0) + "\n"));
      if (!sink.Flushed(Line(t, 0))) ++notFlushed;
      ++returned;
    });
  }
  ASSERT_TRUE(WaitFor([&] { return commit.QueuedLines() == kWaiting; }));
  EXPECT_EQ(returned, 0);  // queued lines are not on disk: their calls wait
  sink.Release();
  first.join();
  for (std::thread& thread : waiting) thread.join();

  EXPECT_EQ(notFlushed, 0);
  const auto writes = sink.Writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0], "first\n");
  std::set<std::string> second;
  std::istringstream text(writes[1]);
  for (std::string line; std::getline(text, line);) second.insert(line);
  EXPECT_EQ(second.size(), static_cast<size_t>(kWaiting));
  for (int t = 0; t < kWaiting; ++t) EXPECT_EQ(second.count(Line(t, 0)), 1u) << t;
  EXPECT_EQ(commit.QueuedLines(), 0u);
}

// Each thread's lines in its order, every line once and whole, and every
// line flushed when its call returns.
TEST(LoggerGroupCommitTest, ManyThreadsLinesWholeInOrderAndFlushedOnReturn) {
  const struct { bool oneLinePerWrite; } cases[] = {{false}, {true}};
  for (const auto& c : cases) {
    RecordingSink sink;
    LoggerGroupCommit commit(sink, nullptr);
    commit.SetOneLinePerWrite(c.oneLinePerWrite);
    constexpr int kThreads = 16, kLines = 300;
    EXPECT_EQ(CommitOnThreads(commit, sink, kThreads, kLines), 0) << c.oneLinePerWrite;

    std::map<int, int> next;  // thread -> its next line number
    size_t lines = 0;
    for (const std::string& write : sink.Writes()) {
      ASSERT_FALSE(write.empty());
      ASSERT_EQ(write.back(), '\n');
      std::istringstream text(write);
      size_t inWrite = 0;
      for (std::string line; std::getline(text, line); ++inWrite, ++lines) {
        int thread = -1, number = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "t%d n%d", &thread, &number), 2) << line;
        ASSERT_EQ(line, Line(thread, number));
        EXPECT_EQ(number, next[thread]++) << line;
      }
      if (c.oneLinePerWrite) {
        EXPECT_EQ(inWrite, 1u);
      }
    }
    EXPECT_EQ(lines, static_cast<size_t>(kThreads * kLines));
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines) << t;
  }
}

thread_local std::atomic<bool> tDropped{false};
const std::atomic<bool>* DropFlag() { return &tDropped; }

TEST(LoggerGroupCommitTest, DroppedCallerQueuesNothing) {
  RecordingSink sink;
  LoggerGroupCommit commit(sink, &DropFlag);
  std::thread([&] {
    tDropped = true;
    EXPECT_FALSE(commit.Commit("dropped\n"));
  }).join();
  EXPECT_TRUE(commit.Commit("kept\n"));
  EXPECT_EQ(sink.Writes(), std::vector<std::string>{"kept\n"});
}

// A caller dropped while its line waits (the stop gives up on a worker,
// then logs so): the line does not go out after the stop's line.
TEST(LoggerGroupCommitTest, LineOfACallerDroppedWhileQueuedDoesNotFollowALaterLine) {
  RecordingSink sink;
  LoggerGroupCommit commit(sink, &DropFlag);
  sink.Hold();
  std::thread first([&] { EXPECT_TRUE(commit.Commit("first\n")); });
  ASSERT_TRUE(sink.WaitUntilInWrite());
  std::atomic<std::atomic<bool>*> workerFlag{nullptr};
  std::thread worker([&] {
    workerFlag = &tDropped;
    EXPECT_FALSE(commit.Commit("worker\n"));
  });
  ASSERT_TRUE(WaitFor([&] { return commit.QueuedLines() == 1; }));
  workerFlag.load()->store(true);
  std::thread stop([&] { EXPECT_TRUE(commit.Commit("gave up\n")); });
  ASSERT_TRUE(WaitFor([&] { return commit.QueuedLines() == 2; }));
  sink.Release();
  for (std::thread* thread : {&first, &worker, &stop}) thread->join();
  EXPECT_EQ(sink.Writes(), (std::vector<std::string>{"first\n", "gave up\n"}));
}

// A write that fails (an exception from the sink) loses its lines, but must
// not leave the writer's turn taken: every later caller would wait for ever.
TEST(LoggerGroupCommitTest, FailedWriteLeavesNoCallerWaiting) {
  RecordingSink sink;
  LoggerGroupCommit commit(sink, nullptr);
  sink.ThrowOnNextWrite();
  EXPECT_FALSE(commit.Commit("lost\n"));
  EXPECT_FALSE(sink.Flushed("lost"));
  EXPECT_EQ(CommitOnThreads(commit, sink, 4, 20), 0);
}

// The callers of a write that threw are told their lines were lost, however
// the callers fell into groups: each call is true exactly when its line is
// on disk.
TEST(LoggerGroupCommitTest, LinesLostToAThrowingWriteAreNotReportedWritten) {
  RecordingSink sink;
  LoggerGroupCommit commit(sink, nullptr);
  sink.ThrowOnWrite(2);  // the write of the group queued behind the first
  sink.Hold();
  std::thread first([&] { EXPECT_TRUE(commit.Commit("first\n")); });
  ASSERT_TRUE(sink.WaitUntilInWrite());
  constexpr int kWaiting = 6;
  std::atomic<int> reportedLost{0};
  std::vector<std::thread> waiting;
  for (int t = 0; t < kWaiting; ++t) {
    waiting.emplace_back([&, t] {
      const bool written = commit.Commit(Line(t, 0) + "\n");
      EXPECT_EQ(written, sink.Flushed(Line(t, 0))) << t;
      if (!written) ++reportedLost;
    });
  }
  ASSERT_TRUE(WaitFor([&] { return commit.QueuedLines() > 0; }));
  sink.Release();
  first.join();
  for (std::thread& thread : waiting) thread.join();
  EXPECT_GE(reportedLost, 1);
}

// A sink whose every write lets the next caller in and ends only once that
// caller's line is queued: lines keep coming while the turn is held.
class ChainSink : public LineSink {
 public:
  void AppendAndFlush(const std::string& lines) override {
    writers_.push_back(std::this_thread::get_id());
    writes_.push_back(lines);
    if (writes_.size() >= kCallers) return;
    {
      std::lock_guard<std::mutex> hold(lock_);
      ++admitted_;
    }
    admit_.notify_all();
    while (commit_->QueuedLines() == 0) std::this_thread::yield();
  }
  void AwaitAdmission(size_t number) {
    std::unique_lock<std::mutex> hold(lock_);
    admit_.wait(hold, [&] { return admitted_ >= number; });
  }
  static constexpr size_t kCallers = 40;
  LoggerGroupCommit* commit_ = nullptr;
  std::vector<std::thread::id> writers_;  // the turn's holders write one at a time
  std::vector<std::string> writes_;

 private:
  std::mutex lock_;
  std::condition_variable admit_;
  size_t admitted_ = 0;
};

// Under a steady stream of lines the holder of the turn does not write for
// the others for ever: its own call returns after a few groups, and the
// caller of the next group writes on.
TEST(LoggerGroupCommitTest, TurnPassesOnUnderAStreamOfLines) {
  ChainSink sink;
  LoggerGroupCommit commit(sink, nullptr);
  sink.commit_ = &commit;
  std::vector<std::thread> callers;
  std::vector<std::thread::id> ids(ChainSink::kCallers);
  for (size_t n = 0; n < ChainSink::kCallers; ++n) {
    callers.emplace_back([&, n] {
      ids[n] = std::this_thread::get_id();
      if (n > 0) sink.AwaitAdmission(n);
      EXPECT_TRUE(commit.Commit("line " + std::to_string(n) + "\n"));
    });
  }
  for (std::thread& caller : callers) caller.join();
  ASSERT_EQ(sink.writes_.size(), ChainSink::kCallers);
  for (size_t n = 0; n < ChainSink::kCallers; ++n) {
    EXPECT_EQ(sink.writes_[n], "line " + std::to_string(n) + "\n");
  }
  EXPECT_EQ(sink.writers_.front(), ids.front());
  EXPECT_NE(sink.writers_.back(), ids.front()) << "the first caller wrote every group";
}

// A barrier of mutex and condition (std::barrier waits on an atomic too).
class Rounds {
 public:
  explicit Rounds(int threads) : threads_(threads) {}
  void Arrive() {
    std::unique_lock<std::mutex> hold(lock_);
    const long round = round_;
    if (++arrived_ == threads_) {
      arrived_ = 0;
      ++round_;
      next_.notify_all();
      return;
    }
    next_.wait(hold, [&] { return round_ != round; });
  }

 private:
  const int threads_;
  std::mutex lock_;
  std::condition_variable next_;
  int arrived_ = 0;
  long round_ = 0;
};

// Rounds of one line per thread, all queued at once behind a short write,
// with no caller after them: the callers of a round are woken by the writes
// of their round alone. A wake-up lost between a waiter's look at the written
// count and its sleep leaves the first queued caller asleep while the others
// wait for its turn, and every logging thread hangs. A hang is reported, not
// waited out.
TEST(LoggerGroupCommitTest, NoWakeUpIsLostAtTheEndOfAGroup) {
  constexpr int kThreads = 8, kRounds = 1500;
  RecordingSink sink;
  // Long enough that the waiters stop spinning and sleep.
  sink.SetWriteSpin(std::chrono::microseconds(20));
  LoggerGroupCommit commit(sink, nullptr);
  Rounds rounds(kThreads);
  std::atomic<int> finished{0}, notFlushed{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      for (int n = 0; n < kRounds; ++n) {
        rounds.Arrive();
        commit.Commit(Line(t, n) + "\n");
        if (!sink.Flushed(Line(t, n))) ++notFlushed;
      }
      ++finished;
    });
  }
  if (!WaitFor([&] { return finished == kThreads; })) {
    std::fprintf(stderr, "callers still waiting after %lld s: a wake-up was lost\n",
                 static_cast<long long>(kDeadline.count()));
    std::fflush(stderr);
    std::_Exit(1);
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(notFlushed, 0);
}

// A sink whose every few writes fail: what each write carried, and the lines
// of the writes that failed.
class FlakySink : public LineSink {
 public:
  explicit FlakySink(int failEvery) : failEvery_(failEvery) {}
  void AppendAndFlush(const std::string& lines) override {
    std::lock_guard<std::mutex> hold(lock_);
    std::istringstream text(lines);
    const bool fail = ++writes_ % failEvery_ == 0;
    for (std::string line; std::getline(text, line);) (fail ? lost_ : flushed_).insert(line);
    if (fail) throw std::runtime_error("the disk is full");
    file_ += lines;
  }
  bool Lost(const std::string& line) const {
    std::lock_guard<std::mutex> hold(lock_);
    return lost_.count(line) != 0;
  }
  bool Flushed(const std::string& line) const {
    std::lock_guard<std::mutex> hold(lock_);
    return flushed_.count(line) != 0;
  }
  std::string File() const {
    std::lock_guard<std::mutex> hold(lock_);
    return file_;
  }

 private:
  const int failEvery_;
  mutable std::mutex lock_;
  int writes_ = 0;
  std::string file_;
  std::set<std::string> flushed_, lost_;
};

thread_local std::atomic<bool> tGivenUp{false};
const std::atomic<bool>* GivenUpFlag() { return &tGivenUp; }

// Waves of short-lived threads, more than there are cores, some of them
// workers that a stop gives up on in the middle of their lines and then
// logs so, with a write that fails now and then. A call that returns true
// has its line flushed; one that returns false, a line lost to a failed
// write or of a worker given up on; no line of such a worker follows the
// stop's line about it.
TEST(LoggerGroupCommitTest, WavesOfShortLivedThreadsKeepEveryPromise) {
  constexpr int kWaves = 6, kThreads = 96, kLines = 12, kWorkersPerWave = 8;
  FlakySink sink(97);
  LoggerGroupCommit commit(sink, &GivenUpFlag);
  std::atomic<int> notOnDisk{0}, droppedWrongly{0}, hung{0};
  std::atomic<bool> wavesDone{false};
  std::thread waves([&] {
    for (int wave = 0; wave < kWaves; ++wave) {
      std::vector<std::atomic<bool>*> flags(kWorkersPerWave, nullptr);
      std::mutex flagsLock;
      std::condition_variable flagsSet;
      bool stopDone = false;
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        const int id = wave * kThreads + t;
        threads.emplace_back([&, t, id] {
          const bool worker = t < kWorkersPerWave;
          if (worker) {
            std::lock_guard<std::mutex> hold(flagsLock);
            flags[t] = &tGivenUp;
            flagsSet.notify_all();
          }
          for (int n = 0; n < kLines; ++n) {
            const std::string line =
                (worker ? "w" : "t") + std::to_string(id) + " n" + std::to_string(n);
            if (commit.Commit(line + "\n")) {
              if (!sink.Flushed(line)) ++notOnDisk;
            } else if (sink.Flushed(line) || !(tGivenUp || sink.Lost(line))) {
              ++droppedWrongly;
            }
          }
          // The stop may still set this worker's flag: the thread, and its
          // flag with it, stays until the stop is done.
          std::unique_lock<std::mutex> hold(flagsLock);
          if (worker) flagsSet.wait(hold, [&] { return stopDone; });
        });
      }
      // The stop gives up on each worker of the wave and logs so.
      std::thread stop([&] {
        for (int w = 0; w < kWorkersPerWave; ++w) {
          std::atomic<bool>* flag = nullptr;
          {
            std::unique_lock<std::mutex> hold(flagsLock);
            if (!flagsSet.wait_for(hold, kDeadline, [&] { return flags[w] != nullptr; })) {
              ++hung;
              return;
            }
            flag = flags[w];
          }
          flag->store(true);
          commit.Commit("gave up w" + std::to_string(wave * kThreads + w) + "\n");
        }
      });
      stop.join();
      {
        std::lock_guard<std::mutex> hold(flagsLock);
        stopDone = true;
        flagsSet.notify_all();
      }
      for (std::thread& thread : threads) thread.join();
    }
    wavesDone = true;
  });
  if (!WaitFor([&] { return wavesDone.load(); })) {
    std::fprintf(stderr, "callers still waiting after %lld s: a turn or a wake-up was lost\n",
                 static_cast<long long>(kDeadline.count()));
    std::fflush(stderr);
    std::_Exit(1);
  }
  waves.join();
  EXPECT_EQ(hung, 0);
  EXPECT_EQ(notOnDisk, 0);
  EXPECT_EQ(droppedWrongly, 0);
  EXPECT_EQ(commit.QueuedLines(), 0u);

  // Each thread's lines in order and whole; no worker's line after the
  // stop's line about it.
  std::map<std::string, int> next;
  std::set<std::string> givenUp;
  std::istringstream text(sink.File());
  for (std::string line; std::getline(text, line);) {
    if (line.rfind("gave up ", 0) == 0) {
      givenUp.insert(line.substr(8));
      continue;
    }
    const size_t space = line.find(' ');
    ASSERT_NE(space, std::string::npos) << line;
    const std::string thread = line.substr(0, space);
    int number = -1;
    ASSERT_EQ(std::sscanf(line.c_str() + space, " n%d", &number), 1) << line;
    EXPECT_EQ(givenUp.count(thread), 0u) << line << " after the stop gave up on it";
    EXPECT_GT(number, next.count(thread) != 0 ? next[thread] - 1 : -1) << line;
    next[thread] = number + 1;
  }
}

}  // namespace
}  // namespace plx
