// The transfers that one interface object has running on host threads, so
// that a stop of the library can end them from its own thread: a command
// waiting for a silent phone would otherwise wait out its whole time-out on
// an object that the stop lets go.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "os/device_stack.h"

namespace plx {

class RunningTransfers {
 public:
  // How often AwaitLeft cancels again: a synchronous request that had not
  // reached its driver at the first cancel is caught by a later one.
  static constexpr uint32_t kRecancelMs = 10;

  // Holds one transfer's place from its first request to its last wait.
  class Entry {
   public:
    Entry(RunningTransfers& transfers, os::DeviceHandle device)
        : transfers_(transfers), device_(device), entered_(transfers.Enter(device)) {}
    ~Entry() {
      if (entered_) transfers_.Leave(device_);
    }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    // False once the object is retired: the transfer must not start.
    explicit operator bool() const { return entered_; }

   private:
    RunningTransfers& transfers_;
    os::DeviceHandle device_;
    bool entered_;
  };

  // `device` is the handle the transfer's requests go to; null for one
  // that waits on something else and looks at Retired() as it waits.
  bool Enter(os::DeviceHandle device);
  void Leave(os::DeviceHandle device);

  // No transfer starts from now on, and the running ones are cancelled.
  // Returns at once.
  void Retire();
  bool Retired();
  // Waits until the running transfers have left, at the latest until the
  // tick count `deadline`: a driver may hold a request past its cancel.
  void AwaitLeft(uint32_t deadline);

 private:
  void CancelRunning();  // lock_ held

  std::mutex lock_;
  std::condition_variable left_;
  // One entry per running transfer. A handle listed here stays open: its
  // owner closes it only under its own lock, after the transfer's Leave.
  std::vector<os::DeviceHandle> running_;
  bool retired_ = false;
};

}  // namespace plx
