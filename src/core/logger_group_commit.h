#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace plx {

// Where the committed lines go: one append of them all, flushed to disk
// before it returns. A failure is the sink's to swallow; the lines are lost.
class LineSink {
 public:
  virtual void AppendAndFlush(const std::string& lines) = 0;

 protected:
  ~LineSink() = default;
};

// Group commit of whole lines. Every caller queues its line and waits until
// a write that carried it has been flushed; one caller at a time writes, and
// its one write and one flush carry every line queued at that moment, its
// own among them. A caller's call returns only once its line is on disk, and
// no line stays queued after its call has returned: the queue holds only
// lines whose callers still wait. Lines go out in the order they were
// queued, so each thread's lines keep their order, and whole.
//
// The queue's lock is a leaf: the sink is called outside it.
class LoggerGroupCommit {
 public:
  // Asked under the queue's lock for each line: true drops the caller's line.
  // So a line queued after the answer changed comes after every line that
  // was let in before.
  using DropCaller = bool (*)();

  LoggerGroupCommit(LineSink& sink, DropCaller dropCaller);
  LoggerGroupCommit(const LoggerGroupCommit&) = delete;
  LoggerGroupCommit& operator=(const LoggerGroupCommit&) = delete;

  // Queues `line` (with its line end) and returns once it is written and
  // flushed, by this thread or by another. False when the line was dropped.
  bool Commit(std::string line);

  // For benchmarks: one line per write and flush, the callers queueing one
  // at a time, as a logger without group commit writes. The baseline that
  // group commit is measured against in the same run.
  void SetOneLinePerWrite(bool oneLinePerWrite) { oneLinePerWrite_ = oneLinePerWrite; }

  // Lines queued and not yet taken by a writer (tests wait on it).
  size_t QueuedLines() const;

 private:
  // Takes every queued line, writes and flushes them outside the lock, and
  // wakes the callers whose lines went out. `hold` is locked on entry and
  // on return.
  void WriteQueued(std::unique_lock<std::mutex>& hold);
  // Waits, the lock let go, until the line `number` has gone out (true) or
  // is the first queued with no write under way (false: the caller takes
  // the turn). `written` is writtenUpTo_ as the caller last saw it.
  bool AwaitWrite(uint64_t number, uint64_t written);
  // Waits until writtenUpTo_ is no longer `seen`; returns what it is then.
  uint64_t AwaitChange(uint64_t seen);
  static constexpr int kLooksBeforeSleep = 16;

  LineSink& sink_;
  const DropCaller dropCaller_;
  std::atomic<bool> oneLinePerWrite_{false};
  std::mutex oneAtATime_;  // held across a whole commit in one-line mode only

  mutable std::mutex lock_;          // guards the fields below
  std::vector<std::string> queued_;  // in queue order; the first is line writtenUpTo_ + 1
  uint64_t queuedUpTo_ = 0;          // the number of the last line queued
  bool writing_ = false;             // a caller is writing; the next waits its turn
  // Every line up to this number has gone out. Changed under the lock (with
  // writing_), read and waited on without it.
  std::atomic<uint64_t> writtenUpTo_{0};
  // The waiters sleep on a condition of their own lock, not on the atomic's
  // wait: the MinGW C++ library's atomic wait looks at its counter outside
  // the mutex it sleeps under and notifies without it, so a wake-up between
  // the two is lost. Taken inside lock_, never the other way round.
  std::mutex writtenLock_;
  std::condition_variable writtenChanged_;

  // The writer's alone (writing_ set): the lines taken and their one buffer,
  // kept for their capacity.
  std::vector<std::string> taken_;
  std::string batch_;
};

}  // namespace plx
