// The lab's own timeline: actions that a phone does a while after it was
// asked (leave the bus, come back in a new mode), run in order on one thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace plx::lab {

class LabScheduler {
 public:
  LabScheduler() = default;
  LabScheduler(const LabScheduler&) = delete;
  LabScheduler& operator=(const LabScheduler&) = delete;
  // Drops the actions not yet due and waits for the running one.
  ~LabScheduler();

  // Runs `action` on the lab's thread `delayMs` from now; actions due at the
  // same time run in the order they were scheduled. Returns the action's
  // number for Cancel. Any thread.
  uint64_t After(uint32_t delayMs, std::function<void()> action);

  // Drops the action if it has not started yet. Any thread.
  void Cancel(uint64_t number);

  // Waits until no action is due or running; false after `timeoutMs`.
  bool WaitIdle(uint32_t timeoutMs);

 private:
  using Clock = std::chrono::steady_clock;
  void Run();

  std::mutex mutex_;
  std::condition_variable changed_;
  struct Action {
    uint64_t number = 0;
    std::function<void()> run;
  };
  std::multimap<Clock::time_point, Action> actions_;
  uint64_t nextNumber_ = 1;
  bool running_ = false;  // an action is being run
  bool stopping_ = false;
  // Runs only while actions are queued, so that no thread of the lab is left
  // inside a library that the host unloads.
  bool threadActive_ = false;
  std::thread thread_;
};

}  // namespace plx::lab
