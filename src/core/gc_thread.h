#pragma once

#include "core/worker_thread.h"

namespace plx {

// "gc": destroys sessions whose last reference is gone.
class GCThread : public WorkerThread {
 public:
  GCThread() : WorkerThread("gc") {}

 protected:
  std::unique_ptr<ThreadWindow> MakeWindow() override;
  std::vector<uint32_t> OwnedMessages() const override;
};

}  // namespace plx
