#include "interface/lan_worker.h"

#include <new>
#include <utility>

#include "os/port.h"

namespace plx {

bool LanWorker::Post(Job job) {
  std::lock_guard<std::mutex> hold(queue_->lock);
  if (queue_->stopped) return false;
  queue_->jobs.push_back(std::move(job));
  if (queue_->running) return true;
  // The thread's own reference keeps the queue alive after this object.
  auto* held = new (std::nothrow) std::shared_ptr<Queue>(queue_);
  os::ThreadHandle thread =
      held == nullptr ? nullptr : os::StartThread(&LanWorker::Run, held, nullptr);
  if (thread == nullptr) {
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
        return 0;
      }
      job = std::move(queue.jobs.front());
      queue.jobs.pop_front();
    }
    job();
  }
}

}  // namespace plx
