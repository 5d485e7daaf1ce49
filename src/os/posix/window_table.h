// The process-wide map from window handles to windows.
#pragma once

#include <memory>
#include <mutex>
#include <unordered_map>

#include "os/posix/window_record.h"

namespace plx::os::posix {

// Handles are small integers handed out in order and never reused, so a
// stale handle stays invalid for the life of the process.
class WindowTable {
 public:
  // Never destroyed: threads may still end (and destroy their windows) while
  // the process runs its exit handlers.
  static WindowTable& Instance();

  // Gives the record its handle and makes it findable.
  WindowHandle Insert(const std::shared_ptr<WindowRecord>& record);
  std::shared_ptr<WindowRecord> Find(WindowHandle handle) const;
  void Erase(WindowHandle handle);

 private:
  WindowTable() = default;

  mutable std::mutex mutex_;
  std::unordered_map<WindowHandle, std::shared_ptr<WindowRecord>> windows_;
  WindowHandle lastHandle_ = 0;
};

}  // namespace plx::os::posix
