// The waits of the network interface on its phone (connects, the service
// table's exchange), run on a thread of the interface's own so that none of
// them holds the "usb" thread, whose timers only hand them over, nor the
// session's lock under which those timers run. The thread starts when a job
// comes and ends when none is left; jobs run one at a time, in order.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace plx {

class LanWorker {
 public:
  using Job = std::function<void()>;

  LanWorker() = default;
  ~LanWorker() { Stop(); }
  LanWorker(const LanWorker&) = delete;
  LanWorker& operator=(const LanWorker&) = delete;

  // Queues `job`; false when the worker has stopped or no thread could be
  // started for it (the job is dropped).
  bool Post(Job job);
  // Drops the queued jobs and takes no more. Never waits: the running job
  // ends on its thread, which holds what the job needs (a job holds its
  // interface only while it runs).
  void Stop();

  // Waits up to `timeoutMs` until no worker of any interface has a thread
  // running; false when one still runs. A stop of the library waits so,
  // once it has retired the interfaces: a job that began a connect ends it
  // (within its bound) and does nothing more, and no thread is left to run
  // in a library that is unloaded.
  static bool AwaitAllEnded(uint32_t timeoutMs);

 private:
  struct Queue {
    std::mutex lock;  // guards the fields below
    std::deque<Job> jobs;
    bool running = false;  // a thread is taking jobs
    bool stopped = false;
  };

  static uint32_t Run(void* argument);

  std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
};

}  // namespace plx
