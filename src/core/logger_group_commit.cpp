#include "core/logger_group_commit.h"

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
  while (writtenUpTo_ < number) {
    if (!writing_) {
      WriteQueued(hold);
    } else {
      written_.wait(hold);
    }
  }
  return true;
}

void LoggerGroupCommit::WriteQueued(std::unique_lock<std::mutex>& hold) {
  writing_ = true;
  taken_.swap(queued_);
  const uint64_t upTo = writtenUpTo_ + taken_.size();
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
  writtenUpTo_ = upTo;
  writing_ = false;
  // The callers of the lines just written return; of those queued meanwhile,
  // the first to wake writes them.
  written_.notify_all();
}

size_t LoggerGroupCommit::QueuedLines() const {
  std::lock_guard<std::mutex> hold(lock_);
  return queued_.size();
}

}  // namespace plx
