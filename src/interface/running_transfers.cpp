#include "interface/running_transfers.h"

#include <algorithm>
#include <chrono>

#include "os/port.h"

namespace plx {

bool RunningTransfers::Enter(os::DeviceHandle device) {
  std::lock_guard<std::mutex> hold(lock_);
  if (retired_) return false;
  running_.push_back(device);
  return true;
}

void RunningTransfers::Leave(os::DeviceHandle device) {
  std::lock_guard<std::mutex> hold(lock_);
  const auto entry = std::find(running_.begin(), running_.end(), device);
  if (entry != running_.end()) running_.erase(entry);
  left_.notify_all();
}

void RunningTransfers::Retire() {
  std::lock_guard<std::mutex> hold(lock_);
  retired_ = true;
  CancelRunning();
}

bool RunningTransfers::Retired() {
  std::lock_guard<std::mutex> hold(lock_);
  return retired_;
}

void RunningTransfers::AwaitLeft(uint32_t deadline) {
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    const auto remaining = static_cast<int32_t>(deadline - os::TickCount());
    if (running_.empty() || remaining <= 0) return;
    const auto slice = std::min<uint32_t>(static_cast<uint32_t>(remaining), kRecancelMs);
    left_.wait_for(hold, std::chrono::milliseconds(slice));
    CancelRunning();
  }
}

// CancelIoEx, not CancelIo: the requests are the host threads' own.
void RunningTransfers::CancelRunning() {
  for (os::DeviceHandle device : running_) {
    if (device != nullptr) os::Devices().CancelIoEx(device, nullptr);
  }
}

}  // namespace plx
