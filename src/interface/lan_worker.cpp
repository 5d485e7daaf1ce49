#include "interface/lan_worker.h"

#include <chrono>
#include <condition_variable>
#include <new>
#include <utility>

#include "os/port.h"

namespace plx {
namespace {

// The threads of every worker. Never destroyed: a thread that outlived the
// stop's wait still finds it at the process's exit.
struct LiveThreads {
  std::mutex lock;
  std::condition_variable ended;
  uint32_t count = 0;
};

LiveThreads& Live() {
  static LiveThreads* live = new LiveThreads;
  return *live;
}

void CountThread(int delta) {
  LiveThreads& live = Live();
  std::lock_guard<std::mutex> hold(live.lock);
  live.count += delta;
  if (live.count == 0) live.ended.notify_all();
}

}  // namespace

bool LanWorker::AwaitAllEnded(uint32_t timeoutMs) {
  LiveThreads& live = Live();
  std::unique_lock<std::mutex> hold(live.lock);
  return live.ended.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                             [&live] { return live.count == 0; });
}

bool LanWorker::Post(Job job) {
  std::lock_guard<std::mutex> hold(queue_->lock);
  if (queue_->stopped) return false;
  queue_->jobs.push_back(std::move(job));
  if (queue_->running) return true;
  // The thread's own reference keeps the queue alive after this object.
  auto* held = new (std::nothrow) std::shared_ptr<Queue>(queue_);
  CountThread(1);
  os::ThreadHandle thread =
      held == nullptr ? nullptr : os::StartThread(&LanWorker::Run, held, nullptr);
  if (thread == nullptr) {
    CountThread(-1);
    delete held;
    queue_->jobs.pop_back();
    return false;
  }
  // Nothing waits for the thread: it ends when the queue is empty.
  os::CloseThread(thread);
  queue_->running = true;
  return true;
}

void LanWorker::Stop() {
  std::deque<Job> dropped;
  std::lock_guard<std::mutex> hold(queue_->lock);
  queue_->stopped = true;
  dropped.swap(queue_->jobs);
}

uint32_t LanWorker::Run(void* argument) {
  std::unique_ptr<std::shared_ptr<Queue>> held(static_cast<std::shared_ptr<Queue>*>(argument));
  Queue& queue = **held;
  for (;;) {
    Job job;
    {
      std::lock_guard<std::mutex> hold(queue.lock);
      if (queue.stopped || queue.jobs.empty()) {
        queue.running = false;
        CountThread(-1);
        return 0;
      }
      job = std::move(queue.jobs.front());
      queue.jobs.pop_front();
    }
    job();
  }
}

}  // namespace plx
