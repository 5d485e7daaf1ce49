#pragma once

#include "os/win32/windows_api.h"

namespace plx::os::win32 {

// Holds the writers' lock of a shared file for one append: an exclusive
// byte-range lock on a single byte far past any real end of file, so that it
// serialises the writers of every process without blocking readers of the
// data. Waits for the lock; released on destruction.
class AppendLock {
 public:
  explicit AppendLock(HANDLE file);
  AppendLock(const AppendLock&) = delete;
  AppendLock& operator=(const AppendLock&) = delete;
  ~AppendLock();

  bool held() const { return held_; }

 private:
  HANDLE file_;
  bool held_ = false;
};

}  // namespace plx::os::win32
