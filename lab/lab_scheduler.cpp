#include "lab_scheduler.h"

namespace plx::lab {

LabScheduler::~LabScheduler() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    actions_.clear();
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void LabScheduler::After(uint32_t delayMs, std::function<void()> action) {
  std::lock_guard lock(mutex_);
  if (stopping_) return;
  actions_.emplace(Clock::now() + std::chrono::milliseconds(delayMs), std::move(action));
  if (!threadActive_) {
    if (thread_.joinable()) thread_.join();  // ended, or about to: it holds no lock
    thread_ = std::thread([this] { Run(); });
    threadActive_ = true;
  }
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
    std::function<void()> action = std::move(actions_.begin()->second);
    actions_.erase(actions_.begin());
    running_ = true;
    lock.unlock();
    action();
    lock.lock();
    running_ = false;
    changed_.notify_all();
  }
  threadActive_ = false;
  changed_.notify_all();
}

}  // namespace plx::lab
