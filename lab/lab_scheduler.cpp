#include "lab_scheduler.h"

namespace plx::lab {

LabScheduler::~LabScheduler() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    actions_.clear();
  }
  changed_.notify_all();
  // The thread lets go of itself when it leaves; wait until it has.
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return !threadActive_; });
}

uint64_t LabScheduler::After(uint32_t delayMs, std::function<void()> action) {
  std::lock_guard lock(mutex_);
  if (stopping_) return 0;
  const uint64_t number = nextNumber_++;
  actions_.emplace(Clock::now() + std::chrono::milliseconds(delayMs),
                   Action{number, std::move(action)});
  if (!threadActive_) {
    thread_ = std::thread([this] { Run(); });
    threadActive_ = true;
  }
  changed_.notify_all();
  return number;
}

void LabScheduler::Cancel(uint64_t number) {
  std::lock_guard lock(mutex_);
  std::erase_if(actions_, [number](const auto& entry) { return entry.second.number == number; });
  changed_.notify_all();
}

bool LabScheduler::WaitIdle(uint32_t timeoutMs) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [this] { return actions_.empty() && !running_ && !threadActive_; });
}

void LabScheduler::Run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (actions_.empty()) break;
    auto due = actions_.begin()->first;
    if (Clock::now() < due) {
      changed_.wait_until(lock, due);
      continue;
    }
    std::function<void()> action = std::move(actions_.begin()->second.run);
    actions_.erase(actions_.begin());
    running_ = true;
    lock.unlock();
    action();
    lock.lock();
    running_ = false;
    changed_.notify_all();
  }
  // Nobody joins a thread that ends by itself; the lock keeps After from
  // starting the next one before this one is let go.
  threadActive_ = false;
  thread_.detach();
  changed_.notify_all();
}

}  // namespace plx::lab
