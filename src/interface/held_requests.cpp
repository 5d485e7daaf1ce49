#include "interface/held_requests.h"

#include <algorithm>

namespace plx {

HeldRequests& HeldRequests::Instance() {
  static HeldRequests* keeper = new HeldRequests();
  return *keeper;
}

bool HeldRequests::StillRunning(os::DeviceHandle device, RequestRecord& record) {
  uint32_t transferred = 0;
  if (os::Devices().GetOverlappedResult(device, &record.overlapped, &transferred, false)) {
    return false;
  }
  return os::LastError() == os::kErrorIoIncomplete;
}

void HeldRequests::Keep(std::unique_ptr<RequestRecord> record) {
  std::lock_guard<std::mutex> hold(lock_);
  FreeEnded();
  records_.push_back(std::move(record));
}

size_t HeldRequests::Count() {
  std::lock_guard<std::mutex> hold(lock_);
  FreeEnded();
  return records_.size();
}

void HeldRequests::FreeEnded() {
  std::erase_if(records_, [](const std::unique_ptr<RequestRecord>& record) {
    return os::WaitForEvent(record->done.get(), 0) == os::WaitResult::kSignaled;
  });
}

}  // namespace plx
