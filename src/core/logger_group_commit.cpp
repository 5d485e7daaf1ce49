#include "core/logger_group_commit.h"

#include <thread>
#include <utility>

namespace plx {

LoggerGroupCommit::LoggerGroupCommit(LineSink& sink, DropCaller dropCaller)
    : sink_(sink), dropCaller_(dropCaller) {}

bool LoggerGroupCommit::Commit(std::string line) {
  std::unique_lock<std::mutex> oneAtATime(oneAtATime_, std::defer_lock);
  if (oneLinePerWrite_) oneAtATime.lock();
  std::unique_lock<std::mutex> hold(lock_);
  if (dropCaller_ != nullptr && dropCaller_()) return false;
  queued_.push_back(std::move(line));
  const uint64_t number = ++queuedUpTo_;
  // Either a write under way carries the line (or a later one will), or no
  // one writes and this caller writes what is queued.
  for (;;) {
    const uint64_t written = writtenUpTo_.load(std::memory_order_relaxed);
    if (written >= number) return true;
    if (!writing_) {
      WriteQueued(hold);
      continue;
    }
    hold.unlock();
    if (AwaitWrite(number, written)) return true;
    hold.lock();
  }
}

// Waits without the lock, so that the callers of a written group return
// without taking it in turn. Of those whose lines were queued during the
// write, the first in the queue takes the next turn; the others wait on.
bool LoggerGroupCommit::AwaitWrite(uint64_t number, uint64_t written) {
  for (;;) {
    written = AwaitChange(written);
    if (written >= number) return true;
    if (written + 1 == number) return false;
  }
}

// A write to a log on memory ends within microseconds: a few looks before
// sleeping spare most waiters the sleep and the wake-up.
uint64_t LoggerGroupCommit::AwaitChange(uint64_t seen) {
  for (int look = 0; look < kLooksBeforeSleep; ++look) {
    const uint64_t written = writtenUpTo_.load(std::memory_order_acquire);
    if (written != seen) return written;
    std::this_thread::yield();
  }
  std::unique_lock<std::mutex> waiting(writtenLock_);
  writtenChanged_.wait(waiting,
                       [&] { return writtenUpTo_.load(std::memory_order_acquire) != seen; });
  return writtenUpTo_.load(std::memory_order_acquire);
}

void LoggerGroupCommit::WriteQueued(std::unique_lock<std::mutex>& hold) {
  writing_ = true;
  taken_.swap(queued_);
  const uint64_t upTo = writtenUpTo_.load(std::memory_order_relaxed) + taken_.size();
  hold.unlock();
  // No failure of a write may leave writing_ set: every later caller would
  // wait for ever. Lines that cannot be written are lost, as a failed write
  // loses them.
  try {
    batch_.clear();
    for (const std::string& line : taken_) batch_ += line;
    sink_.AppendAndFlush(batch_);
  } catch (...) {
  }
  taken_.clear();
  hold.lock();
  writing_ = false;
  writtenUpTo_.store(upTo, std::memory_order_release);
  // Taken after the store: a waiter that looked before it is asleep by now.
  { std::lock_guard<std::mutex> announce(writtenLock_); }
  writtenChanged_.notify_all();
}

size_t LoggerGroupCommit::QueuedLines() const {
  std::lock_guard<std::mutex> hold(lock_);
  return queued_.size();
}

}  // namespace plx
