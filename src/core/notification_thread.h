#pragma once

#include "core/worker_thread.h"

namespace plx {

// "notification": keeps the host's client callbacks and calls them.
class NotificationThread : public WorkerThread {
 public:
  NotificationThread() : WorkerThread("notification") {}

 protected:
  std::unique_ptr<ThreadWindow> MakeWindow() override;
  std::vector<uint32_t> OwnedMessages() const override;
  void OnLoopEnd(ThreadWindow& window) override;
};

}  // namespace plx
