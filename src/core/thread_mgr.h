#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/logger.h"
#include "core/result_codes.h"
#include "core/worker_thread.h"

namespace plx {

// Makes, starts, names and stops the worker threads "gc", "notification"
// and "usb". Never logs while holding its lock: the logger asks it for
// thread names from inside the logger's line lock.
class ThreadMgr : public ThreadNameSource {
 public:
  static constexpr uint32_t kStopWaitMs = 1000;
  static constexpr uint32_t kForcedExitCode = WorkerThread::kExitAbandoned;

  Result Init();
  void Cleanup();
  bool GetThreadName(uint32_t threadId, std::string& name) const override;
  // The thread of that name, or null (for the start's callback registration).
  std::shared_ptr<WorkerThread> Find(const std::string& name) const;

 private:
  bool MakeThreads();
  bool StartThreads();
  void StopThread(WorkerThread& thread);
  void Abandon(WorkerThread& thread);

  mutable std::recursive_mutex lock_;  // guards threads_
  std::vector<std::shared_ptr<WorkerThread>> threads_;
};

}  // namespace plx
