// Overlapped requests that a driver keeps: their results, and their ends by
// cancel, close, removal or the driver letting them go.
#include <algorithm>
#include <chrono>

#include "lab/stack/handle_tokens.h"
#include "lab/stack/lab_device_stack.h"
#include "lab/stack/overlapped_record.h"
#include "os/port.h"

namespace plx::lab {

uint32_t LabDeviceStack::HeldRequests(const std::string& port, int usbInterface) {
  std::lock_guard lock(mutex_);
  uint32_t count = 0;
  for (const auto& file : AllFiles()) {
    const LabDriver& driver = *file->driver;
    if (driver.OwnerPort() != port) continue;
    if (usbInterface != LabFaults::kAnyInterface && driver.OwnerInterface() != usbInterface)
      continue;
    std::lock_guard hold(file->Lock().mutex);
    count += static_cast<uint32_t>(file->pending.size()) + file->waiters;
  }
  return count;
}

// The driver keeps the request (its lock held). One whose device went or
// whose handle was closed while it started ends as the removal or the close
// would have ended it, had it been kept before.
bool LabDeviceStack::KeepPending(OpenFile& file, os::Overlapped* overlapped,
                                 std::optional<AwaitedRequest> awaited) {
  if (file.driver->Gone()) {
    Finish(IoOutcome::Fail(os::kErrorDeviceNotConnected), nullptr, overlapped);
  } else if (file.closed && !HoldsRequests(file)) {
    Finish(IoOutcome::Fail(os::kErrorOperationAborted), nullptr, overlapped);
  } else {
    file.pending.push_back(PendingIo{overlapped, std::this_thread::get_id(), std::move(awaited)});
  }
  return Fail(os::kErrorIoPending);
}

// A request that outlived its handle is read without a lock: its record's
// words are atomic.
bool LabDeviceStack::GetOverlappedResult(os::DeviceHandle handle, os::Overlapped* overlapped,
                                         uint32_t* transferred, bool wait) {
  if (overlapped == nullptr) return Fail(os::kErrorInvalidParameter);
  std::shared_ptr<OpenFile> file = FindFile(handle);
  if (file == nullptr && StatusOf(overlapped) == kStatusPending)
    return Fail(os::kErrorInvalidHandle);
  if (file != nullptr) {
    std::unique_lock lock(file->Lock().mutex);
    while (StatusOf(overlapped) == kStatusPending) {
      if (!wait) return Fail(os::kErrorIoIncomplete);
      file->Lock().changed.wait(lock);
    }
  }
  if (transferred != nullptr) *transferred = static_cast<uint32_t>(BytesOf(overlapped));
  auto error = static_cast<uint32_t>(StatusOf(overlapped));
  return error == 0 || Fail(error);
}

// With the driver's lock held; the caller notifies its condition.
void LabDeviceStack::CompletePending(OpenFile& file, uint32_t error, bool callerOnly) {
  auto self = std::this_thread::get_id();
  for (auto it = file.pending.begin(); it != file.pending.end();) {
    if (callerOnly && it->thread != self) {
      ++it;
      continue;
    }
    Finish(IoOutcome::Fail(error), nullptr, it->overlapped);
    it = file.pending.erase(it);
  }
}

bool LabDeviceStack::HoldsRequests(const OpenFile& file) const {
  return faults_.IgnoresCancel(file.driver->OwnerPort(), file.driver->OwnerInterface());
}

// Cancels the file's requests (the caller's only, or all), with the driver's
// lock held. A driver that holds them is given kCancelWaitMs to let them go;
// what it still holds then stays running and ends later into its caller's
// Overlapped.
void LabDeviceStack::EndPending(OpenFile& file, bool callerOnly,
                                std::unique_lock<std::mutex>& lock) {
  std::condition_variable& changed = file.Lock().changed;
  if (!HoldsRequests(file)) {
    CompletePending(file, os::kErrorOperationAborted, callerOnly);
    changed.notify_all();
    return;
  }
  const auto self = std::this_thread::get_id();
  auto running = [&] {
    return std::any_of(file.pending.begin(), file.pending.end(),
                       [&](const PendingIo& io) { return !callerOnly || io.thread == self; });
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCancelWaitMs);
  while (running() && changed.wait_until(lock, deadline) != std::cv_status::timeout) {
  }
}

bool LabDeviceStack::CancelIo(os::DeviceHandle handle) {
  std::shared_ptr<OpenFile> file = FindFile(handle);
  if (file == nullptr) return Fail(os::kErrorInvalidHandle);
  std::unique_lock lock(file->Lock().mutex);
  EndPending(*file, true, lock);
  return true;
}

// As Windows' CancelIoEx: every thread's requests on the handle, or the one
// on `overlapped`, are marked and the call returns without waiting. A call
// waiting in its driver ends as its wait sees the mark; a kept request ends
// here, unless its driver holds it (it ends when let go).
bool LabDeviceStack::CancelIoEx(os::DeviceHandle handle, os::Overlapped* overlapped) {
  std::shared_ptr<OpenFile> file = FindFile(handle);
  if (file == nullptr) return Fail(os::kErrorInvalidHandle);
  bool pipeTransfers = false;
  {
    std::lock_guard tree(mutex_);  // WinUSB's transfers run under the tree's lock
    pipeTransfers = winUsb_.CancelTransfers(FileNumber(handle), overlapped);
    changed_.notify_all();
  }
  std::lock_guard lock(file->Lock().mutex);
  const bool marked = MarkCancelled(*file, overlapped);
  file->Lock().changed.notify_all();
  return marked || pipeTransfers || Fail(os::kErrorNotFound);
}

bool LabDeviceStack::MarkCancelled(OpenFile& file, const os::Overlapped* overlapped) {
  auto named = [overlapped](const os::Overlapped* other) {
    return overlapped == nullptr || other == overlapped;
  };
  bool found = false;
  for (RunningCall* call : file.calls) {
    if (!named(call->overlapped)) continue;
    call->cancelled = true;
    found = true;
  }
  const bool held = HoldsRequests(file);
  for (auto it = file.pending.begin(); it != file.pending.end();) {
    if (!named(it->overlapped)) {
      ++it;
      continue;
    }
    found = true;
    if (held) {
      ++it;
      continue;
    }
    Finish(IoOutcome::Fail(os::kErrorOperationAborted), nullptr, it->overlapped);
    it = file.pending.erase(it);
  }
  return found;
}

bool LabDeviceStack::Release(const std::string& port, int usbInterface) {
  std::lock_guard lock(mutex_);
  bool held = false;
  for (const auto& file : AllFiles()) {
    const LabDriver& driver = *file->driver;
    if (driver.OwnerPort() != port) continue;
    if (usbInterface != LabFaults::kAnyInterface && driver.OwnerInterface() != usbInterface)
      continue;
    std::lock_guard hold(file->Lock().mutex);
    held = held || !file->pending.empty() || file->waiters > 0;
    CompletePending(*file, os::kErrorOperationAborted, false);
    ++file->releases;
    file->Lock().changed.notify_all();
  }
  DropSettledOrphans();
  changed_.notify_all();
  return held;
}

}  // namespace plx::lab
